"""Arrays against candidate objects on small results: find() in a loop at
300.1, 500.25 and 1000.5 Da (CHNOPS 0-10000, 5 ppm, rule="none",
max_candidates=None, sorted by error), each call's time as objects and as
arrays, the call alone and the call with its result read; and the ns per
formula of both at 2001 Da (2.27 M formulas, the call alone).

A result of candidate objects makes each object and field when first read,
so its call alone leaves work to the reader that the arrays' call has done:
"call and read" reads what a user reads of every candidate, for objects
each one's formula, mass and error, for arrays the counts, the masses and
the errors (the measured value less the m/z column, one NumPy operation).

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
        calls["objects read"] = lambda: read_objects(sumform.find(mass, **OPTIONS))
        calls["arrays read"] = lambda: read_arrays(mass, sumform.find(mass, as_array=True, **OPTIONS))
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
    best = dict.fromkeys(("objects", "arrays"), float("inf"))
    for _ in range(3):
        for kind in best:
            best[kind] = min(best[kind], timeit.timeit(
                lambda: sumform.find(LARGE_MASS, as_array=kind == "arrays", **OPTIONS), number=1))
    for kind, seconds in best.items():
        figures[f"{LARGE_MASS} {kind} ns/formula"] = seconds / rows * 1e9
    return figures


def read_objects(result):
    """What a user reads of each candidate."""
    for candidate in result:
        candidate.formula, candidate.mass, candidate.error


def read_arrays(measured, result):
    """The same of every row at once."""
    result.counts, result.mass, measured - result.mz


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
    print(f"{'':<57} {'call alone':^33} {'call and read':^33}")
    print(f"{'python':<40} {'mass':>8} {'rows':>7}" + f" {'objects us':>11} {'arrays us':>10} {'ratio':>10}" * 2)
    for python, figures in runs.items():
        def median(key):
            return statistics.median(f[key] for f in figures)
        for mass in MASSES:
            line = f"{python:<40} {mass:>8} {int(median(f'{mass} rows')):>7}"
            for suffix in ("", " read"):
                objects, arrays = median(f"{mass} objects{suffix} us"), median(f"{mass} arrays{suffix} us")
                line += f" {objects:>11.2f} {arrays:>10.2f} {arrays / objects:>10.2f}"
            print(line)
        objects, arrays = median(f"{LARGE_MASS} objects ns/formula"), median(f"{LARGE_MASS} arrays ns/formula")
        print(f"{python:<40} {LARGE_MASS:>8} ns per formula, call alone: objects {objects:.1f}, arrays {arrays:.1f} "
              f"({arrays / objects:.2f})")


if __name__ == "__main__":
    main()
