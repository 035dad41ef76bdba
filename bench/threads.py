"""find_many on one thread beside many: the speed-up of candidate objects and
of arrays on the halogen batch of bench/workloads.py.

    python bench/threads.py [--python PY ...] [--threads 1 2 4 8 15] [--repeats 5] [--rounds 1]

Each --python is an interpreter with a sumform installed (default: this
one); with several, their runs alternate, a round of each at a time, so
that a load that comes and goes falls on every build alike. Times are
medians of `repeats` calls after a warm-up, in one process per interpreter
and round; the speed-up is the one thread's median over the others'.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(thread_counts, repeats, workload_index):
    """{'objects'|'arrays': {threads: median seconds}} in this process."""
    sys.path.insert(0, HERE)
    import workloads as W

    import sumform

    w = W.workloads()[workload_index]
    options = dict(elements=w["elements"], ppm=w["ppm"], adduct=w["adduct"], rule="none", max_candidates=None)
    figures = {}
    for kind, as_array in (("objects", False), ("arrays", True)):
        figures[kind] = {}
        for threads in thread_counts:
            def call():
                return sumform.find_many(w["masses"], threads=threads, as_array=as_array, **options)

            seconds, rows = W.median_time(call, lambda result: sum(len(r) for r in result), repeats)
            figures[kind][threads] = {"seconds": seconds, "rows": rows}
    return figures


def load():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", help="interpreter with sumform installed (repeatable)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 15])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1, help="alternating rounds per interpreter")
    parser.add_argument("--workload", type=int, default=9, help="index in bench/workloads.py (9: halogen batch)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        json.dump(measure(options.threads, options.repeats, options.workload), sys.stdout)
        return 0
    pythons = options.python or [sys.executable]
    threads = [str(t) for t in options.threads]
    print(f"{os.cpu_count()} processors; medians of {options.repeats} after a warm-up; s, and speed-up over "
          f"{threads[0]} thread(s)", flush=True)
    for round_ in range(options.rounds):
        for python in pythons:
            before = load()
            done = subprocess.run([python, "-P", os.path.abspath(__file__), "--child", "--repeats",
                                   str(options.repeats), "--workload", str(options.workload), "--threads", *threads],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                print(done.stderr, file=sys.stderr)
                return 1
            figures = json.loads(done.stdout)
            for kind, by_threads in figures.items():
                first = by_threads[threads[0]]["seconds"]
                cells = "  ".join(f"{t}: {by_threads[t]['seconds']:.4f} ({first / by_threads[t]['seconds']:.2f}x)"
                                  for t in threads)
                rows = {by_threads[t]["rows"] for t in threads}
                print(f"round {round_} {python} {kind:8} load {before:.1f}/{load():.1f} rows {sorted(rows)}  {cells}",
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
