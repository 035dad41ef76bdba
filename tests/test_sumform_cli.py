"""The sumform command line, run as a separate process: formats, batches from
files, bad input and exit statuses."""

import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import sumform as package

# Child processes start here, where no source folder of the package can shadow
# the installed one (`python -m` and `-c` put the working folder first).
HERE = Path(__file__).resolve().parent
CHO = ["-e", "C0-12 H0-24 O0-12"]
GLUCOSE_AND_SUCROSE = ["180.0634", "342.1162"]


def sumform(*args, cwd=None, stdin=None):
    return subprocess.run(
        [sys.executable, "-m", "sumform", *args], capture_output=True, text=True, cwd=cwd or HERE, input=stdin,
        timeout=120,
    )


def test_readme_example_prints_an_aligned_table():
    result = sumform("180.0634", "--ppm", "5", "-e", "C0-10 H0-20 O0-10")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["formula", "mass", "ppm", "mDa", "dbe"]
    # Errors are measured minus theoretical.
    assert lines[1].split() == ["C6H12O6", "180.063388", "0.07", "0.012", "1.0"]
    # Right-aligned numbers: every line as long as the header.
    assert len({len(line) for line in lines}) == 1


def test_table_with_an_adduct_shows_mz():
    result = sumform("203.0526", "--adduct", "[M+Na]+", "--ppm", "5", *CHO)
    assert result.returncode == 0
    header, row = result.stdout.splitlines()
    assert header.split() == ["formula", "mass", "m/z", "ppm", "mDa", "dbe"]
    assert row.split()[:3] == ["C6H12O6", "180.063388", "203.052609"]


def test_several_adducts_show_which_each_candidate_is():
    result = sumform("203.0526", "--adduct", "[M+H]+,[M+Na]+", "--ppm", "5", *CHO, "--rule", "none")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["formula", "adduct", "mass", "m/z", "ppm", "mDa", "dbe"]
    assert ["C6H12O6", "[M+Na]+"] in [line.split()[:2] for line in lines[1:]]
    csv_rows = list(csv.DictReader(io.StringIO(sumform("203.0526", "--adduct", "[M+H]+,[M+Na]+", "--ppm", "5",
                                                        *CHO, "--rule", "none", "-f", "csv").stdout)))
    assert {row["adduct"] for row in csv_rows} <= {"[M+H]+", "[M+Na]+"} and len(csv_rows) == len(lines) - 1


def test_any_element_and_valence_overrides():
    result = sumform("316.0080", "--adduct", "[M+H]+", "--ppm", "5", "-e", "C0-30 H0-50 N0-5 O0-5 Br0-2",
                     "--dbe", "0:", "-f", "csv")
    assert result.returncode == 0
    assert next(csv.DictReader(io.StringIO(result.stdout)))["formula"] == "C14H10BrN3O"
    sulfone = ["94.0089", "--tolerance", "0.001", "-e", "C2 H6 O2 S1", "-f", "csv"]
    dbe = [float(next(csv.DictReader(io.StringIO(sumform(*sulfone, *extra).stdout)))["dbe"])
           for extra in ([], ["--valence", "S=6"])]
    assert dbe == [0.0, 2.0]


def parse(form, text):
    """(query, formula) pairs of an output."""
    if form in ("csv", "tsv"):
        rows = list(csv.DictReader(io.StringIO(text), delimiter="," if form == "csv" else "\t"))
        return [(row["query"], row["formula"]) for row in rows]
    if form == "json":
        return [(record["query"], c["formula"]) for record in map(json.loads, text.splitlines())
                for c in record["candidates"]]
    pairs, query = [], None
    for line in text.splitlines():
        if line.startswith("# "):
            query = line[2:]
        elif line and not line.startswith("formula") and line != "no candidates":
            pairs.append((query, line.split()[0]))
    return pairs


@pytest.mark.parametrize("form", ["table", "csv", "tsv", "json"])
def test_formats_hold_the_same_results(form):
    result = sumform(*GLUCOSE_AND_SUCROSE, "--tolerance", "0.01", "-e", "C0-12 H0-24 O0-12 N0-4", "--format", form)
    assert (result.returncode, result.stderr) == (0, "")
    library = [(q, c.formula) for q in GLUCOSE_AND_SUCROSE for c in package.find(float(q), tolerance=0.01,
                                                                         elements="C0-12 H0-24 O0-12 N0-4")]
    assert len(library) > 2
    assert parse(form, result.stdout) == library


def test_json_keeps_full_precision_and_csv_fixed_decimals():
    (record,) = map(json.loads, sumform("180.0634", "--ppm", "5", *CHO, "--format", "json").stdout.splitlines())
    assert record["query"] == "180.0634" and record["measured"] == 180.0634 and record["adducts"] is None
    (c,) = record["candidates"]
    assert c["mass"] == package.mass("C6H12O6")
    assert c["counts"] == {"C": 6, "H": 12, "O": 6}
    (row,) = csv.DictReader(io.StringIO(sumform("180.0634", "--ppm", "5", *CHO, "--format", "csv").stdout))
    assert row == {"query": "180.0634", "formula": "C6H12O6", "mass": f"{c['mass']:.6f}", "ppm": f"{c['ppm']:.3f}",
                   "error_mDa": f"{c['error'] * 1e3:.3f}", "dbe": "1.0"}


def test_sort_limit_dbe_and_rule_reach_the_search():
    base = ["400.2", "--tolerance", "0.03", "-e", "C0-40 H0-80 N0-5 O0-10 S0-2", "--format", "csv"]
    options = {"sort": "formula", "limit": 5, "dbe": (2, 10), "rule": "seven"}
    result = sumform(*base, "--sort", "formula", "--limit", "5", "--dbe", "2:10", "--rule", "seven")
    assert result.returncode == 0
    expected = package.find(400.2, tolerance=0.03, elements="C0-40 H0-80 N0-5 O0-10 S0-2", **options)
    assert len(expected) == 5
    assert [f for _, f in parse("csv", result.stdout)] == [c.formula for c in expected]
    open_high = sumform(*base, "--dbe", "12:")
    assert all(float(row["dbe"]) >= 12 for row in csv.DictReader(io.StringIO(open_high.stdout)))


def test_threads_give_the_same_output():
    masses = [f"{400.2 + 0.3 * k:.4f}" for k in range(12)]
    runs = [sumform(*masses, "--ppm", "10", "--threads", n, "--format", "csv").stdout for n in ("1", "4")]
    assert runs[0] == runs[1] and runs[0].count("\n") > 12


def test_input_file_skips_and_reports_bad_lines(tmp_path):
    (tmp_path / "masses.txt").write_text("180.0634\nabc\n\n# a comment\n342.1162\n-5\nnan\n")
    result = sumform("--input", "masses.txt", "--ppm", "3", *CHO, "--format", "csv", cwd=tmp_path)
    assert result.returncode == 2
    assert parse("csv", result.stdout) == [("180.0634", "C6H12O6"), ("342.1162", "C12H22O11")]
    assert result.stderr.splitlines() == [
        "sumform: masses.txt line 2: not a number: 'abc'",
        "sumform: masses.txt line 6: mass must be positive, not -5.0",
        "sumform: masses.txt line 7: mass must be finite, not nan",
    ]


def test_csv_input_column(tmp_path):
    (tmp_path / "peaks.csv").write_text("name,mz\nglucose,203.0526\nblank,\nsucrose,365.1054\nbad,x1\n")
    args = ["--input", "peaks.csv", "--column", "mz", "--adduct", "[M+Na]+", "--ppm", "5", *CHO, "--format", "json"]
    result = sumform(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert parse("json", result.stdout) == [("203.0526", "C6H12O6"), ("365.1054", "C12H22O11")]
    assert result.stderr.splitlines() == [
        "sumform: peaks.csv line 3: no value in column 'mz'",
        "sumform: peaks.csv line 5: not a number: 'x1'",
    ]
    (tmp_path / "peaks.tsv").write_text("mz\tname\n203.0526\tglucose\n")
    tsv = sumform("--input", "peaks.tsv", "--column", "mz", *args[4:], cwd=tmp_path)
    assert (tsv.returncode, parse("json", tsv.stdout)) == (0, [("203.0526", "C6H12O6")])


def test_masses_from_stdin_and_arguments_together():
    result = sumform("180.0634", "--input", "-", "--ppm", "3", *CHO, "--format", "csv", stdin="342.1162\n")
    assert result.returncode == 0
    assert [q for q, _ in parse("csv", result.stdout)] == GLUCOSE_AND_SUCROSE


def test_bad_argument_mass_is_skipped_the_others_kept():
    result = sumform("180.0634", "oops", "342.1162", "--ppm", "3", *CHO)
    assert result.returncode == 2
    assert [f for _, f in parse("table", result.stdout)] == ["C6H12O6", "C12H22O11"]
    assert result.stderr == "sumform: argument 2: not a number: 'oops'\n"


USAGE_ERRORS = [
    ("unknown element", ["180", "--ppm", "5", "-e", "C0-5 Xx0-2"], "unknown element 'Xx'"),
    ("inverted range", ["180", "--ppm", "5", "-e", "C9-5"], "inverted range for C"),
    ("ppm not a number", ["180", "--ppm", "five"], "argument --ppm: invalid float value: 'five'"),
    ("no window", ["180"], "give the window with --ppm or --tolerance"),
    ("bad valence", ["180", "--ppm", "5", "--valence", "S=six"], "--valence: expected EL=V"),
    ("zero valence", ["180", "--ppm", "5", "--valence", "S=0"], "valence of S must be a positive integer"),
    ("unknown isotope", ["180", "--ppm", "5", "-e", "C0-5 [99C]0-1"], "unknown isotope '[99C]'"),
    ("zero tolerance", ["180", "--tolerance", "0"], "tolerance must be positive"),
    ("no masses", ["--ppm", "5"], "no masses given"),
    ("bad dbe", ["180", "--ppm", "5", "--dbe", "5"], "--dbe: expected LO:HI"),
    ("inverted dbe", ["180", "--ppm", "5", "--dbe", "5:1"], "inverted dbe range"),
    ("bad adduct", ["180", "--ppm", "5", "--adduct", "[M+H]"], "malformed adduct"),
    ("bad rule", ["180", "--ppm", "5", "--rule", "golden"], "argument --rule: invalid choice"),
    ("no threads", ["180", "--ppm", "5", "--threads", "0"], "--threads must be at least 1"),
    ("negative limit", ["180", "--ppm", "5", "--limit", "-1"], "limit must not be negative"),
    ("column without file", ["180", "--ppm", "5", "--column", "mz"], "--column needs --input FILE"),
    ("missing file", ["--input", "missing.txt", "--ppm", "5"], "cannot read missing.txt: No such file or directory"),
    ("unknown option", ["180", "--ppm", "5", "--colour"], "unrecognized arguments: --colour"),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in USAGE_ERRORS], ids=[c[0] for c in USAGE_ERRORS])
def test_bad_arguments_print_one_line_and_exit_2(args, message, tmp_path):
    result = sumform(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("sumform: ") and message in result.stderr


def test_missing_column_is_a_usage_error(tmp_path):
    (tmp_path / "peaks.csv").write_text("name,mass\nglucose,180.0634\n")
    result = sumform("--input", "peaks.csv", "--column", "mz", "--ppm", "5", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "sumform: peaks.csv has no column 'mz' (columns: name, mass) (see sumform --help)\n"


def test_help_shows_examples():
    result = sumform("--help")
    assert result.returncode == 0
    assert "examples:" in result.stdout
    assert 'sumform 180.0634 --ppm 5 -e "C0-10 H0-20 O0-10"' in result.stdout


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "sumform"
    if sys.prefix == sys.base_prefix:
        pytest.skip("not running in a virtual environment")
    result = subprocess.run([str(script), "180.0634", "--ppm", "5", *CHO], capture_output=True, text=True)
    assert (result.returncode, result.stdout.split()[5]) == (0, "C6H12O6")


def test_progress_bar_only_on_a_terminal_and_never_on_stdout():
    pytest.importorskip("tqdm")
    pty = pytest.importorskip("pty")
    masses = [f"{400.2 + 0.3 * k:.4f}" for k in range(20)]
    args = [sys.executable, "-m", "sumform", *masses, "--ppm", "5", "--format", "csv"]
    piped = subprocess.run(args, capture_output=True, text=True, cwd=HERE)
    assert (piped.returncode, piped.stderr) == (0, "")
    controller, terminal = pty.openpty()
    try:
        with_bar = subprocess.run(args, stdout=subprocess.PIPE, stderr=terminal, text=True, cwd=HERE)
        os.close(terminal)
        terminal = None
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert with_bar.returncode == 0
    assert with_bar.stdout == piped.stdout
    assert b"mass/s" in shown and b"/20" in shown


def test_closed_output_pipe_ends_quietly():
    masses = [f"{400.2 + 0.1 * k:.4f}" for k in range(200)]
    process = subprocess.Popen([sys.executable, "-m", "sumform", *masses, "--ppm", "5", "--threads", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=HERE)
    process.stdout.readline()
    process.stdout.close()
    stderr = process.stderr.read()
    process.wait(timeout=120)
    assert b"Traceback" not in stderr


@pytest.mark.parametrize("threads", ["1", "2"])
def test_ctrl_c_stops_running_searches(threads):
    """Each of these searches runs for minutes; Ctrl-C must not wait for them."""
    import signal
    import time

    huge = "C0-1000 H0-2000 N0-100 O0-200 P0-20 S0-20 Cl0-10 F0-10 Na0-5"
    argv = ["8000", "8001", "8002", "8003", "--tolerance", "1e-4", "-e", huge, "--rule", "none", "--threads", threads]
    code = f"import sys, sumform.cli; print('ready', file=sys.stderr, flush=True); sys.exit(sumform.cli.main({argv!r}))"
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               cwd=HERE)
    try:
        assert process.stderr.readline() == "ready\n"
        time.sleep(0.5)  # into the searches
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, stdout, stderr) == (130, "", "sumform: interrupted\n")
