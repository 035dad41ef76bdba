"""find_many on one thread beside many: the speed-up of candidate objects and
of arrays on the halogen batch of bench/workloads.py.

    python bench/threads.py [--python PY ...] [--threads 1 2 4 8 15] [--repeats 5] [--rounds 1]
    python bench/threads.py --timeline objects|arrays [--threads 15] [--repeats 5]

Each --python is an interpreter with a sumform installed (default: this
one); with several, their runs alternate, a round of each at a time, so
that a load that comes and goes falls on every build alike. Within a
round (one process per interpreter) every repeat calls each thread count
in turn, after an untimed call of each: the one-thread time of this
machine varies twofold from minute to minute (other processes' use of the
shared cache and cores), and a ratio of times taken minutes apart measures
that rather than the threads. Each round prints its medians; the summary
is, per interpreter and kind, the median of the rounds' medians and the
speed-up as the ratio of those medians.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = (("objects", False), ("arrays", True))


def measure(thread_counts, repeats, workload_index):
    """{'objects'|'arrays': {threads: {'seconds': median, 'rows': rows}}} in this process."""
    sys.path.insert(0, HERE)
    import workloads as W

    import sumform

    w = W.workloads()[workload_index]
    options = dict(elements=w["elements"], ppm=w["ppm"], adduct=w["adduct"], rule="none", max_candidates=None)
    figures = {}
    for kind, as_array in KINDS:
        def call(threads):
            return sumform.find_many(w["masses"], threads=threads, as_array=as_array, **options)

        times = {threads: [] for threads in thread_counts}
        rows = {}
        for threads in thread_counts:
            result = call(threads)
            rows[threads] = sum(len(r) for r in result)
            del result
        for _ in range(repeats):
            for threads in thread_counts:
                start = time.perf_counter()
                result = call(threads)
                times[threads].append(time.perf_counter() - start)
                del result
        figures[kind] = {threads: {"seconds": statistics.median(times[threads]), "rows": rows[threads]}
                         for threads in thread_counts}
    return figures


def timeline(threads, repeats, workload_index, as_array):
    """Where a batch's time goes on `threads` threads, in this process: per
    call, its time, the workers' time in chunks against their processor
    time in them (the rest they waited: for the interpreter lock, for a
    processor), the consumer's processor time, and how many workers were
    in a chunk in each millisecond (a ramp at the start, a tail at the end,
    dips where the consumer did not keep up)."""
    sys.path.insert(0, HERE)
    import threading

    import workloads as W

    import sumform
    from sumform import batch

    w = W.workloads()[workload_index]
    options = dict(elements=w["elements"], ppm=w["ppm"], adduct=w["adduct"], rule="none", max_candidates=None)
    spans = []  # (start, end, processor seconds) of each chunk's search
    run = batch.Chunk.run

    def timed(chunk, stop, maker):
        start, processor = time.perf_counter(), time.thread_time()
        made = run(chunk, stop, maker)
        spans.append((start, time.perf_counter(), time.thread_time() - processor))
        return made

    batch.Chunk.run = timed
    sumform.find_many(w["masses"], threads=threads, as_array=as_array, **options)
    for _ in range(repeats):
        spans.clear()
        start, consumer = time.perf_counter(), time.thread_time()
        result = sumform.find_many(w["masses"], threads=threads, as_array=as_array, **options)
        seconds, consumer = time.perf_counter() - start, time.thread_time() - consumer
        del result
        busy = []
        for ms in range(int(seconds * 1e3) + 1):
            low, high = start + ms / 1e3, start + (ms + 1) / 1e3
            busy.append(round(sum(max(0.0, min(high, end) - max(low, begin)) for begin, end, _ in spans) * 1e3))
        print(f"{seconds * 1e3:.1f} ms, {len(spans)} chunks; workers in chunks "
              f"{sum(end - begin for begin, end, _ in spans) * 1e3:.0f} ms, on a processor "
              f"{sum(cpu for _, _, cpu in spans) * 1e3:.0f} ms; consumer {consumer * 1e3:.1f} ms "
              f"({'this thread' if threads == 1 or threading.active_count() == 1 else 'beside the workers'})")
        print("  workers in a chunk, per ms:", " ".join(map(str, busy)), flush=True)


def load():
    return os.getloadavg()[0]


def cells(seconds_by_threads, threads):
    first = seconds_by_threads[threads[0]]
    return "  ".join(f"{t}: {seconds_by_threads[t]:.4f} ({first / seconds_by_threads[t]:.2f}x)" for t in threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", help="interpreter with sumform installed (repeatable)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 15])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1, help="alternating rounds per interpreter")
    parser.add_argument("--workload", type=int, default=9, help="index in bench/workloads.py (9: halogen batch)")
    parser.add_argument("--timeline", choices=[kind for kind, _ in KINDS],
                        help="instead: where the time of each call goes, on the last --threads count")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.timeline:
        timeline(options.threads[-1], options.repeats, options.workload, options.timeline == "arrays")
        return 0
    if options.child:
        json.dump(measure(options.threads, options.repeats, options.workload), sys.stdout)
        return 0
    pythons = options.python or [sys.executable]
    threads = [str(t) for t in options.threads]
    print(f"{os.cpu_count()} processors; per round medians of {options.repeats} after a warm-up, the thread counts "
          f"alternating; s, and speed-up over {threads[0]} thread(s)", flush=True)
    # {python: {kind: {threads: [seconds of each round]}}}
    rounds = {python: {kind: {t: [] for t in threads} for kind, _ in KINDS} for python in pythons}
    loads = []
    for round_ in range(options.rounds):
        for python in pythons:
            before = load()
            done = subprocess.run([python, "-P", os.path.abspath(__file__), "--child", "--repeats",
                                   str(options.repeats), "--workload", str(options.workload), "--threads", *threads],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                print(done.stderr, file=sys.stderr)
                return 1
            loads += [before, load()]
            figures = json.loads(done.stdout)
            for kind, by_threads in figures.items():
                seconds = {t: by_threads[t]["seconds"] for t in threads}
                for t in threads:
                    rounds[python][kind][t].append(seconds[t])
                rows = {by_threads[t]["rows"] for t in threads}
                print(f"round {round_} {python} {kind:8} load {before:.1f}/{load():.1f} rows {sorted(rows)}  "
                      f"{cells(seconds, threads)}", flush=True)
    print(f"summary over {options.rounds} round(s), load {min(loads):.1f}-{max(loads):.1f}: median of the rounds' "
          "medians, the speed-up their ratio")
    for python in pythons:
        for kind, _ in KINDS:
            medians = {t: statistics.median(rounds[python][kind][t]) for t in threads}
            print(f"  {python} {kind:8} {cells(medians, threads)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
