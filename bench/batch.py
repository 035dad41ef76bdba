"""Batches as people run them: peak memory, time and Ctrl-C latency of the
sumform command line and of find_many, with one thread and with the default.

    python bench/batch.py [--python PYTHON] [--quick] [--json FILE]

`./dev bench --batch` runs this. Every figure comes from a child process:
peak RSS from wait4 (the largest of --repeat runs), time from the wall clock
(the best), Ctrl-C latency from the SIGINT to the child's exit and, for the
API, to the moment the caller has its KeyboardInterrupt. --quick runs smaller
inputs (a smoke run, not the measurement).
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
CDK_ELEMENTS = "C0-10000 H0-10000 N0-10000 O0-10000 P0-10000 S0-10000"
SMALL_ELEMENTS = "C0-10 H0-20 O0-10"
# Ctrl-C is sent this long after the child started, well inside its search.
INTERRUPT_AFTER = 1.5


def default_sigint():
    # A shell starts background jobs with SIGINT ignored, and Python keeps an
    # ignored SIGINT ignored: the child gets the default back.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def measure(command):
    """(seconds, peak RSS in MB, exit status) of one child process; the
    seconds it prints itself, when it prints a number."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    printed = b""
    for chunk in iter(lambda: child.stdout.read(1 << 20), b""):
        printed = (printed + chunk)[-64:]
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    try:
        elapsed = float(printed.strip())
    except ValueError:
        pass
    return elapsed, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def interrupt_latency(command):
    """Seconds from SIGINT to the child's exit, to the moment the child says
    it caught the KeyboardInterrupt (the wall-clock time it prints; None if
    it prints none), and its exit status."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=default_sigint)
    time.sleep(INTERRUPT_AFTER)
    if child.poll() is not None:
        return None, None, child.returncode
    sent = time.time()
    child.send_signal(signal.SIGINT)
    try:
        printed, _ = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return float("inf"), None, child.returncode
    exited = time.time() - sent
    try:
        caught = float(printed.strip()) - sent
    except ValueError:
        caught = None
    return exited, caught, child.returncode


def write_lines(path, values):
    with open(path, "w") as f:
        f.writelines(f"{v}\n" for v in values)


def write_feature_table(path, megabytes):
    """A feature table of about `megabytes` MB: id, mz, intensity, a note."""
    rng = random.Random(7)
    note = "x" * 400
    with open(path, "w") as f:
        f.write("id,mz,intensity,note\n")
        row = 0
        while f.tell() < megabytes * 1e6:
            f.write(f"F{row},{rng.uniform(100.0, 300.0):.5f},{rng.uniform(1e3, 1e7):.0f},{note}\n")
            row += 1


def cdk_masses(count):
    # The first 1000 small masses of the CDK formula generator benchmark
    # (cdk/cdk-paper-3, formula_generator_benchmark).
    with open(os.path.join(DATA, "cdk-small-masses.txt")) as f:
        return [line.strip() for line in f if line.strip()][:count]


def cases(python, tmp, quick):
    sumform = [python, "-P", "-m", "sumform"]
    rng = random.Random(1)
    wide = os.path.join(tmp, "wide.txt")
    write_lines(wide, [f"{rng.uniform(300.0, 900.0):.4f}" for _ in range(8 if quick else 30)])
    small = os.path.join(tmp, "small.txt")
    write_lines(small, [f"{rng.uniform(100.0, 300.0):.5f}" for _ in range(20_000 if quick else 200_000)])
    table = os.path.join(tmp, "features.csv")
    write_feature_table(table, 10 if quick else 100)
    cdk = os.path.join(tmp, "cdk.txt")
    write_lines(cdk, cdk_masses(200 if quick else 1000))
    # The same masses ten times over, each copy moved by a few mDa: long
    # enough that start-up and the tables' growth, which no thread shares,
    # are a small part of it.
    cdk_long = os.path.join(tmp, "cdk-long.txt")
    write_lines(cdk_long, [f"{float(m) + 0.003 * copy:.6f}" for copy in range(10)
                           for m in cdk_masses(200 if quick else 1000)])
    # Timed inside the process: the figure is the batch, not the start-up.
    array_script = (
        "import sys, time, numpy, sumform\n"
        "masses = [float(line) for line in open(sys.argv[1])]\n"
        "threads = None if sys.argv[2] == 'default' else int(sys.argv[2])\n"
        "start = time.perf_counter()\n"
        "sumform.find_many(masses, tolerance=0.01, elements=sys.argv[3], rule='none', sort='none', as_array=True,"
        " threads=threads, max_candidates=None)\n"
        "print(time.perf_counter() - start)\n"
    )
    yield "30 masses +-0.5 u, csv", sumform + ["-i", wide, "--tolerance", "0.5", "-f", "csv"]
    yield "100 MB csv --column mz", sumform + ["-i", table, "--column", "mz", "--ppm", "5", "-e", SMALL_ELEMENTS,
                                               "-f", "csv"]
    yield "900.4 +-5 u --limit 5", sumform + ["900.4", "--tolerance", "5", "--limit", "5", "-f", "csv"]
    yield "900.4 +-5 u --sort none --limit 5", sumform + ["900.4", "--tolerance", "5", "--sort", "none", "--limit",
                                                          "5", "-f", "csv"]
    yield "200k small masses, csv", sumform + ["-i", small, "--ppm", "5", "-e", SMALL_ELEMENTS, "-f", "csv"]
    yield "CDK 1000 masses +-0.01 Da, csv", sumform + ["-i", cdk, "--tolerance", "0.01", "-e", CDK_ELEMENTS,
                                                       "--rule", "none", "--sort", "none", "-f", "csv"]
    yield "CDK find_many as_array", [python, "-P", "-c", array_script, cdk, "THREADS", CDK_ELEMENTS]
    yield "CDK x10 masses +-0.01 Da, csv", sumform + ["-i", cdk_long, "--tolerance", "0.01", "-e", CDK_ELEMENTS,
                                                      "--rule", "none", "--sort", "none", "-f", "csv"]
    yield "CDK x10 find_many as_array", [python, "-P", "-c", array_script, cdk_long, "THREADS", CDK_ELEMENTS]


def with_threads(command, threads):
    if "THREADS" in command:
        return [threads if part == "THREADS" else part for part in command]
    return command + ([] if threads == "default" else ["--threads", threads])


def interrupt_cases(python, tmp):
    sumform = [python, "-P", "-m", "sumform"]
    heavy = os.path.join(tmp, "heavy.txt")
    write_lines(heavy, [f"{900.0 + i * 0.37:.4f}" for i in range(200)])
    yield "Ctrl-C, CLI batch", sumform + ["-i", heavy, "--tolerance", "0.5", "-f", "csv"]
    # The caller has the KeyboardInterrupt at once; the process then frees
    # the candidates found so far, which takes a while of its own. One batch
    # now ends well before the signal, so the child runs them back to back.
    script = (
        "import sys, time, sumform\n"
        "masses = [900.0 + i * 0.37 for i in range(200)]\n"
        "threads = None if sys.argv[1] == 'default' else int(sys.argv[1])\n"
        "try:\n"
        "    while True:\n"
        "        sumform.find_many(masses, tolerance=0.5, threads=threads, max_candidates=None)\n"
        "except KeyboardInterrupt:\n"
        "    print(time.time(), flush=True)\n"
        "    raise\n"
    )
    yield "Ctrl-C, find_many", [python, "-P", "-c", script, "THREADS"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter with sumform installed")
    parser.add_argument("--quick", action="store_true", help="smaller inputs: a smoke run")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--interrupts", action="store_true", help="only the Ctrl-C latencies")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each batch: the best time, the largest RSS")
    options = parser.parse_args()
    figures = []
    print(f"{os.cpu_count()} processors; times in s, peak RSS in MB", flush=True)
    print(f"{'batch':36} {'threads':>7} {'time':>8} {'RSS':>8} {'exit':>4}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, command in [] if options.interrupts else cases(options.python, tmp, options.quick):
            for threads in ("1", "default"):
                runs = [measure(with_threads(command, threads)) for _ in range(options.repeat)]
                seconds, rss, status = min(r[0] for r in runs), max(r[1] for r in runs), runs[-1][2]
                figures.append({"batch": name, "threads": threads, "seconds": seconds, "rss_mb": rss, "exit": status})
                print(f"{name:36} {threads:>7} {seconds:8.2f} {rss:8.0f} {status:4}", flush=True)
        print(flush=True)
        print(f"{'interrupt':36} {'threads':>7} {'exited':>8} {'caught':>8} {'exit':>4}", flush=True)
        for name, command in interrupt_cases(options.python, tmp):
            for threads in ("1", "4", "default"):
                latency, caught, status = interrupt_latency(with_threads(command, threads))
                figures.append({"batch": name, "threads": threads, "latency": latency, "caught": caught,
                                "exit": status})
                shown = "done" if latency is None else f"{latency:.3f}"
                held = "" if caught is None else f"{caught:.3f}"
                print(f"{name:36} {threads:>7} {shown:>8} {held:>8} {status:4}", flush=True)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
