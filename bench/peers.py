"""sumform beside its peers, OpenMS's mass decomposer and ChemCalc's
mf-finder, on the workloads of bench/workloads.py, in one run.

    python bench/peers.py --build DIR [--python PY] [--before PY] [--repeats N] [--time-limit S]

`./dev bench --peers` installs the peers and calls this. DIR holds what is
built here: the OpenMS driver (bench/openms_driver.cpp, built once) and
mf-finder from npm. --before: an interpreter with another sumform build, for
a before/after table. Times are medians of repeats; each peer run has a time
limit, past which it "did not finish".
"""

import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads as W  # noqa: E402

MF_FINDER = "mf-finder@3.4.26"
# OpenMS scales masses to integers by a step (u): finer tables cost more to
# build and answer a narrow window with fewer false candidates. Each is run;
# the faster counts.
OPENMS_PRECISIONS = (1e-4, 1e-5)
LARGEST_BEFORE_ROWS = 3_000_000


# ---------------------------------------------------------------- peers


def openms_driver(build):
    """The driver, compiled when missing or older than its source."""
    source = os.path.join(HERE, "openms_driver.cpp")
    binary = os.path.join(build, "openms_driver")
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return binary
    # Debian ships OpenMS's generated config headers inside its build tree;
    # they are linked into an OpenMS/ folder of our own.
    configs = glob.glob("/usr/include/OpenMS/build/*/*/*/src/openms/config.h")
    if not configs:
        print("OpenMS headers not found (Debian: libopenms-dev)", file=sys.stderr)
        return None
    shim = os.path.join(build, "openms-include", "OpenMS")
    os.makedirs(shim, exist_ok=True)
    for header in glob.glob(os.path.join(os.path.dirname(configs[0]), "*.h")):
        target = os.path.join(shim, os.path.basename(header))
        if not os.path.exists(target):
            os.symlink(header, target)
    command = ["g++", "-std=c++17", "-O2", "-I", os.path.dirname(shim), source, "-o", binary, "-lOpenMS"]
    print("building the OpenMS driver", flush=True)
    if subprocess.run(command).returncode != 0:
        return None
    return binary


def mf_finder_modules(build):
    """node_modules holding mf-finder, installed from npm when missing."""
    prefix = os.path.join(build, "npm")
    modules = os.path.join(prefix, "node_modules")
    if os.path.isdir(os.path.join(modules, "mf-finder")):
        return modules
    if shutil.which("npm") is None:
        print("npm not found: mf-finder skipped", file=sys.stderr)
        return None
    print(f"installing {MF_FINDER} from npm", flush=True)
    os.makedirs(prefix, exist_ok=True)
    done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", prefix, MF_FINDER])
    return modules if done.returncode == 0 else None


def run_driver(command, make_input, repeats, limit):
    """(median seconds, formulas) of a driver's "run" lines, or None when it
    did not finish within `limit` seconds. One run first; the others only if
    they fit the limit too."""
    def once(count, timeout):
        try:
            done = subprocess.run(command, input=make_input(count), capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if done.returncode != 0:
            print(done.stderr[-2000:], file=sys.stderr)
            return None
        return [(float(f[1]), int(f[2])) for f in (line.split() for line in done.stdout.splitlines()) if f[0] == "run"]

    first = once(1, limit)
    if not first:
        return None
    runs = first
    seconds = first[0][0]
    more = min(repeats - 1, int(limit / max(seconds, 1e-9)) - 1)
    if more > 0:
        runs += once(more, limit + seconds * more * 2 + 10) or []
    return statistics.median(t for t, _ in runs), runs[0][1]


def alphabet_of(elements):
    import sumform

    entries = []
    for part in elements.split():
        symbol = part.rstrip("0123456789-")
        low, high = part[len(symbol):].split("-")
        entries.append((symbol, sumform.MASSES[symbol], int(low), int(high)))
    return entries


def openms_input(w, precision):
    def make(repeats):
        entries = alphabet_of(w["elements"])
        lines = [f"{len(entries)} {precision!r} {repeats}"]
        lines += [f"{s} {m!r} {lo} {hi}" for s, m, lo, hi in entries]
        lines += [f"{m!r} {W.half_window(w, m)!r}" for m in w["masses"]]
        return "\n".join(lines) + "\n"

    return make


def mf_finder_input(w):
    def make(repeats):
        # mf-finder takes its window in ppm of the measured mass.
        queries = [[m, W.half_window(w, m) / m * 1e6] for m in w["masses"]]
        return json.dumps(dict(ranges=w["elements"], queries=queries, repeats=repeats))

    return make


# ---------------------------------------------------------------- table


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds == "dnf":
        return "did not finish"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def ratio(a, b):
    """How many times faster a is than b."""
    if a is None or b is None:
        return "-"
    if b == "dnf":
        return "> limit"
    return f"{b / a:.1f}x"


def sumform_records(python, repeats, only):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "sumform.json")
        command = [python, "-P", os.path.join(HERE, "workloads.py"), "--json", out, "--repeats", str(repeats)]
        if only:
            command += ["--only"] + only
        subprocess.run(command, check=True)
        with open(out) as f:
            return {r["index"]: r for r in json.load(f)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="folder for the peers' builds")
    parser.add_argument("--python", default=sys.executable, help="interpreter with sumform installed")
    parser.add_argument("--before", help="interpreter with an earlier sumform, for a before column")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--time-limit", type=float, default=60.0, help="seconds per peer run")
    parser.add_argument("--only", nargs="*", help="workload indices")
    options = parser.parse_args()
    os.makedirs(options.build, exist_ok=True)

    driver = openms_driver(options.build)
    modules = mf_finder_modules(options.build)
    print("sumform", flush=True)
    after = sumform_records(options.python, options.repeats, options.only)
    before = {}
    if options.before:
        # An earlier build makes a full object per row: the largest results
        # would not fit in memory.
        small = [str(i) for i, r in after.items() if r["find_rows"] <= LARGEST_BEFORE_ROWS]
        print("sumform before", flush=True)
        before = sumform_records(options.before, options.repeats, small) if small else {}

    rows, misses = [], []
    for index, w in enumerate(W.workloads()):
        if index not in after:
            continue
        s = after[index]
        peers = {}
        if driver:
            print(f"  OpenMS: {w['name']}", flush=True)
            runs = [run_driver([driver], openms_input(w, p), options.repeats, options.time_limit)
                    for p in OPENMS_PRECISIONS]
            finished = [r for r in runs if r is not None]
            peers["OpenMS"] = min(finished) if finished else None
        if modules:
            print(f"  mf-finder: {w['name']}", flush=True)
            command = ["node", os.path.join(HERE, "mf_finder_driver.cjs"), modules]
            peers["mf-finder"] = run_driver(command, mf_finder_input(w), options.repeats, options.time_limit)
        rows.append((index, w, s, before.get(index), peers))
    print()
    print_table(rows)
    check_targets(rows, misses)
    print()
    if misses:
        print("Targets missed:")
        for m in misses:
            print("  " + m)
    else:
        print("Every target met.")
    return 0


def peer_time(peers, name):
    result = peers.get(name)
    if name not in peers:
        return None
    return "dnf" if result is None else result[0]


def print_table(rows):
    header = ["query", "formulas", "find", "find(as_array)", "core alone", "OpenMS", "mf-finder",
              "find vs OpenMS", "find vs mf-finder", "find before", "peak RSS"]
    table = [header]
    for _, w, s, b, peers in rows:
        counts = [str(s["find_rows"])] + [str(p[1]) for p in peers.values() if p is not None]
        peak = s.get("find_peak_bytes")
        table.append([
            w["name"], " / ".join(counts), fmt_time(s["find"]), fmt_time(s["find_array"]), fmt_time(s["core"]),
            fmt_time(peer_time(peers, "OpenMS")), fmt_time(peer_time(peers, "mf-finder")),
            ratio(s["find"], peer_time(peers, "OpenMS")), ratio(s["find"], peer_time(peers, "mf-finder")),
            fmt_time(b["find"]) if b else "-", f"{peak / 2**20:.0f} MB" if peak else "-",
        ])
    print("| " + " | ".join(table[0]) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
    for line in table[1:]:
        print("| " + " | ".join(line) + " |")
    print()
    print("formulas: sumform / OpenMS / mf-finder (those that finished); times: medians; "
          "\"x\": how many times faster find is")


def faster(s, peer, factor):
    return peer == "dnf" or (peer is not None and peer >= factor * s)


def check_targets(rows, misses):
    for index, w, s, _, peers in rows:
        openms, mf = peer_time(peers, "OpenMS"), peer_time(peers, "mf-finder")
        for name, p in peers.items():
            if p is not None and abs(p[1] - s["find_rows"]) > 0.005 * max(p[1], 1):
                misses.append(f"{w['name']}: {name} counts {p[1]} formulas, sumform {s['find_rows']}")
        if index == 0:
            if not faster(s["find"], mf, 10):
                misses.append(f"{w['name']}: find not 10x faster than mf-finder")
            if not faster(s["find"], openms, 2):
                misses.append(f"{w['name']}: find not 2x faster than OpenMS")
        elif index in (1, 2, 4):
            if not faster(s["find"], openms, 1):
                misses.append(f"{w['name']}: find slower than OpenMS")
        elif index in (6, 7):
            for name, p in (("OpenMS", openms), ("mf-finder", mf)):
                if not faster(s["find"], p, 1):
                    misses.append(f"{w['name']}: find slower than {name}")
        peak = s.get("find_peak_bytes")
        if index == 4 and peak is not None and peak >= 2**30:
            misses.append(f"{w['name']}: find peaks at {peak / 2**20:.0f} MB (target under 1 GB)")
        if 100_000 <= s["find_rows"] <= 1_000_000 and s["find"] > 2 * s["core"]:
            misses.append(f"{w['name']}: find {s['find'] / s['core']:.1f}x the core alone (target at 10^5 rows: "
                          "within 2x)")


if __name__ == "__main__":
    sys.exit(main())
