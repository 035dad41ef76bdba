"""Times the full calls from Python on the benchmark queries: argument parsing,
the search and the building of the result list.

    python bench/python_calls.py            prints a table
    python bench/python_calls.py --json F   also writes the figures as JSON

The queries are those of core/searches_benchmark.cpp; bench/run.py checks that
both find the same number of rows.
"""

import argparse
import json
import statistics
import sys
import time

KEYS = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15", "F", "dbeShift")


def make_query(mass, tolerance, charge=0, **ranges):
    """Absolute tolerance, dbe -10..100; rows not named are 0..0."""
    unknown = set(ranges) - set(KEYS)
    assert not unknown, unknown
    return dict(mass=mass, tolerance=tolerance, dbe=(-10.0, 100.0), charge=charge, ranges=ranges)


QUERIES = {
    "Q1": (make_query(180.0634, 0.001, C=(0, 10), H=(0, 20), O=(0, 10)), ("totalelcomp", "elcomp")),
    "Q2": (
        make_query(500.2, 0.001, C=(0, 40), H=(0, 80), O=(0, 20), N=(0, 10), P=(0, 3), S=(0, 3)),
        ("totalelcomp", "elcomp", "elcompSevenRules"),
    ),
    "Q3": (
        make_query(900.5, 0.005, C=(0, 80), H=(0, 160), O=(0, 40), N=(0, 20), P=(0, 5), S=(0, 5)),
        ("totalelcomp", "elcomp", "elcompSevenRules"),
    ),
    "Q4": (
        make_query(
            1500.7, 0.002, charge=1,
            C=(0, 120), H=(0, 250), O=(0, 60), N=(0, 30), P=(0, 5), S=(0, 5), Na=(0, 2), Cl=(0, 4), C13=(0, 2),
        ),
        ("totalelcomp", "elcomp"),
    ),
    "Q5": (
        make_query(
            400.1, 0.002,
            C=(0, 30), H=(0, 60), O=(0, 15), N=(0, 8), P=(0, 2), S=(0, 2), Na=(0, 1), D=(0, 2), C13=(0, 1),
            Cl=(0, 2), Li=(0, 1), N15=(0, 1), F=(0, 6), dbeShift=(0, 2),
        ),
        ("elcomp",),
    ),
}

ROWS_OF_CALL = {"totalelcomp": 12, "elcomp": 14, "elcompSevenRules": 7}


def arguments(query, rows):
    items = []
    for key in KEYS[:rows]:
        items.extend(query["ranges"].get(key, (0, 0)))
    return items + [query["mass"], query["tolerance"], query["dbe"][0], query["dbe"][1], query["charge"]]


def callable_for(name):
    """The call as a user writes it, with its arguments bound beforehand."""
    if name == "elcomp":
        import elcomp

        return lambda args: (lambda: elcomp.elcomp(args)), tuple
    import elcomp26

    function = getattr(elcomp26, name)
    return lambda args: (lambda: function(*args)), list


def time_call(call, budget=0.25, min_runs=5, max_runs=100000, once=0.5):
    """Best and median of repeated calls; a first call over `once` seconds is
    not repeated. The result is dropped outside the timed span."""
    call()  # untimed: first-use costs of the allocator
    times = []
    rows = None
    start_all = time.perf_counter()
    while True:
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        rows = len(result)
        del result
        if len(times) == 1 and times[0] > once:
            break
        if len(times) >= max_runs:
            break
        if len(times) >= min_runs and time.perf_counter() - start_all >= budget:
            break
    return dict(median=statistics.median(times), best=min(times), runs=len(times), rows=rows)


def warm_up(seconds=0.3):
    """Untimed calls first: the first fraction of a second of a process runs
    slower (clock ramp-up, first page faults), which would fall on Q1."""
    query, _ = QUERIES["Q1"]
    bind, pack = callable_for("totalelcomp")
    call = bind(pack(arguments(query, ROWS_OF_CALL["totalelcomp"])))
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        call()


def measure(names=None):
    warm_up()
    records = []
    for name, (query, calls) in QUERIES.items():
        if names and name not in names:
            continue
        for call_name in calls:
            try:
                bind, pack = callable_for(call_name)
            except ImportError as error:  # elcomp exists only where Boost.Python does
                print(f"{name} {call_name}: skipped ({error})", file=sys.stderr)
                continue
            call = bind(pack(arguments(query, ROWS_OF_CALL[call_name])))
            t = time_call(call)
            records.append(dict(query=name, call=call_name, rows=t["rows"], python=t["best"], python_median=t["median"]))
    return records


def format_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("queries", nargs="*", help="only these queries (Q1..Q5)")
    options = parser.parse_args()
    records = measure(options.queries)
    print(f"{'':4} {'call':17} {'rows':>7} {'python call':>12}")
    for r in records:
        print(f"{r['query']:4} {r['call']:17} {r['rows']:7} {format_time(r['python']):>12}")
    if options.json:
        with open(options.json, "w") as f:
            json.dump(records, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
