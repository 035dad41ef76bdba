"""Arrays against candidate objects on small results: find() in a loop at
300.1, 500.25 and 1000.5 Da (CHNOPS 0-10000, 5 ppm, rule="none",
max_candidates=None, sorted by error), each call's time as objects and as
arrays, and the arrays' ns per formula at 2001 Da (2.27 M formulas).

    python bench/small_arrays.py [--rounds N] [PYTHON ...]

Each interpreter given (default: this one) runs the figures in a process of
its own, round after round in turn, so that builds compare side by side on
a shared machine; a figure is the median over the rounds of each round's
fastest repeat (objects and arrays alternating within a repeat).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit

MASSES = (300.1, 500.25, 1000.5)
LARGE_MASS = 2001.0
OPTIONS = dict(ppm=5, elements="C0-10000 H0-10000 N0-10000 O0-10000 P0-10000 S0-10000", rule="none",
               max_candidates=None)


def measure(repeats):
    """{figure: value} of this interpreter's sumform."""
    import sumform

    figures = {}
    for mass in MASSES:
        rows = len(sumform.find(mass, **OPTIONS))
        number = max(3, int(800 / (1 + rows / 100)))
        calls = {kind: (lambda as_array=as_array: sumform.find(mass, as_array=as_array, **OPTIONS))
                 for kind, as_array in (("objects", False), ("arrays", True))}
        best = dict.fromkeys(calls, float("inf"))
        for call in calls.values():
            call()
        for _ in range(repeats):
            for kind, call in calls.items():
                best[kind] = min(best[kind], timeit.timeit(call, number=number) / number)
        figures[f"{mass} rows"] = rows
        for kind, seconds in best.items():
            figures[f"{mass} {kind} us"] = seconds * 1e6
    rows = len(sumform.find(LARGE_MASS, as_array=True, **OPTIONS))
    seconds = min(timeit.repeat(lambda: sumform.find(LARGE_MASS, as_array=True, **OPTIONS), number=1, repeat=3))
    figures[f"{LARGE_MASS} arrays ns/formula"] = seconds / rows * 1e9
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.repeats)))
        return
    runs = {python: [] for python in args.pythons}
    for _ in range(args.rounds):
        for python in args.pythons:
            out = subprocess.run([python, "-P", os.path.abspath(__file__), "--child", "--repeats", str(args.repeats)],
                                 check=True, capture_output=True, text=True).stdout
            runs[python].append(json.loads(out))
    print(f"load average {os.getloadavg()[0]:.1f}; medians of {args.rounds} rounds")
    print(f"{'python':<40} {'mass':>8} {'rows':>7} {'objects us':>11} {'arrays us':>10} {'arrays/objects':>15}")
    for python, figures in runs.items():
        def median(key):
            return statistics.median(f[key] for f in figures)
        for mass in MASSES:
            objects, arrays = median(f"{mass} objects us"), median(f"{mass} arrays us")
            print(f"{python:<40} {mass:>8} {int(median(f'{mass} rows')):>7} {objects:>11.2f} {arrays:>10.2f} "
                  f"{arrays / objects:>15.2f}")
        print(f"{python:<40} {LARGE_MASS:>8} arrays {median(f'{LARGE_MASS} arrays ns/formula'):.1f} ns per formula")


if __name__ == "__main__":
    main()
