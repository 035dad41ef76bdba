"""Runs the core benchmark and the Python call timings and prints them side by
side, with the ratios the targets are stated in.

    python bench/run.py --core PATH/core_benchmark [--python PYTHON]

`./dev bench` builds the core benchmark and calls this.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def format_time(seconds, estimated=False):
    if seconds is None:
        return "-"
    if seconds < 1e-3:
        text = f"{seconds * 1e6:.1f} us"
    elif seconds < 1.0:
        text = f"{seconds * 1e3:.2f} ms"
    else:
        text = f"{seconds:.2f} s"
    return "~" + text if estimated else text


def format_ratio(ratio):
    if ratio is None:
        return "-"
    return f"{ratio:.0f}x" if ratio >= 100 else f"{ratio:.2f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core", required=True, help="the core_benchmark executable")
    parser.add_argument("--python", default=sys.executable, help="interpreter with elcomp and elcomp26 installed")
    parser.add_argument("--no-literal", action="store_true", help="skip the literal nest (quick runs)")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        core_json = os.path.join(tmp, "core.json")
        python_json = os.path.join(tmp, "python.json")
        core_command = [options.core, "--json", core_json] + (["--no-literal"] if options.no_literal else [])
        subprocess.run(core_command, check=True)
        print("Full calls from Python", flush=True)
        print(flush=True)
        # -P: the installed modules, never a source folder on the path.
        subprocess.run(
            [options.python, "-P", os.path.join(HERE, "python_calls.py"), "--json", python_json], check=True
        )
        print()
        with open(core_json) as f:
            core = json.load(f)
        with open(python_json) as f:
            python = {(r["query"], r["call"]): r for r in json.load(f)}

    print("Side by side (best of repeated runs; literal ~ = estimated from its visit rate)")
    print()
    header = (
        f"{'':4} {'call':17} {'rows':>7} {'literal':>11} {'pruned':>10} {'no pair':>10} {'python':>10} "
        f"{'lit/pruned':>10} {'py/core':>8}  check"
    )
    print(header)
    misses = []
    for r in core["queries"]:
        p = python.get((r["query"], r["call"]))
        py_time = p["python"] if p else None
        literal = r["literal"]
        ratio_literal = literal / r["pruned"] if literal is not None else None
        ratio_python = py_time / r["pruned"] if py_time is not None else None
        check = r["check"]
        if p is None:
            check += "; no Python figure"
        elif p["rows"] != r["rows"]:
            check += f"; PYTHON ROWS {p['rows']}"
        print(
            f"{r['query']:4} {r['call']:17} {int(r['rows']):7} {format_time(literal, r['literal_estimated']):>11} "
            f"{format_time(r['pruned']):>10} {format_time(r['no_pair']):>10} {format_time(py_time):>10} "
            f"{format_ratio(ratio_literal):>10} {format_ratio(ratio_python):>8}  {check}"
        )
        if ratio_python is not None and ratio_python > 1.5:
            misses.append(f"{r['query']} {r['call']}: Python call {ratio_python:.2f}x the core search (target <= 1.5x)")
        if ratio_literal is not None:
            if r["query"] == "Q3" and ratio_literal < 300:
                misses.append(f"Q3 {r['call']}: {ratio_literal:.0f}x faster than the literal nest (target >= 300x)")
            if r["query"] == "Q4" and ratio_literal < 1000:
                misses.append(f"Q4 {r['call']}: {ratio_literal:.0f}x faster than the estimate (target >= 1000x)")
        if "DIFFER" in check or "PYTHON ROWS" in check:
            misses.append(f"{r['query']} {r['call']}: {check}")
    for w in core["wide_ranges"]:
        ratio = w["max_1000"] / w["pruned"]
        if not 0.9 < ratio < 1.1:
            misses.append(
                f"Q3 {w['call']} with maxima 1000: {ratio:.2f}x the time of Q3 (target within 10%); "
                f"{w['max_1000'] / w['mass_cap']:.2f}x the time of Q3 capped at floor(mass / m), which has the same rows"
            )
    print()
    wrong_rows = any("DIFFER" in m or "PYTHON ROWS" in m for m in misses)
    if misses:
        print("Targets missed:")
        for m in misses:
            print("  " + m)
    else:
        print("Every target met.")
    return 1 if wrong_rows else 0


if __name__ == "__main__":
    sys.exit(main())
