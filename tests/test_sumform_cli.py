"""The sumform command line, run as a separate process: formats, batches from
files, bad input and exit statuses."""

import csv
import importlib.metadata
import io
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

import sumform as package
import sumform_queries

CHO = ["-e", sumform_queries.CHO]
HERE = sumform_queries.HERE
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
    """(query, formula) pairs of an output, its rows without candidates left out."""
    if form in ("csv", "tsv"):
        rows = list(csv.DictReader(io.StringIO(text), delimiter="," if form == "csv" else "\t"))
        return [(row["query"], row["formula"]) for row in rows if row["formula"]]
    if form == "json":
        return [(record["query"], c["formula"]) for record in map(json.loads, text.splitlines())
                for c in record["candidates"]]
    pairs, query = [], None
    for line in text.splitlines():
        if line.startswith("# "):
            query = line[2:]
        elif line and not line.startswith(("formula", "failure: ")) and line != "no candidates":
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


def fixed(value, decimals):
    """A number as the CSV writes it: fixed decimals, no minus sign on a zero."""
    text = f"{value:.{decimals}f}"
    return text[1:] if text.startswith("-") and set(text[1:]) <= {"0", "."} else text


def test_json_keeps_full_precision_and_csv_fixed_decimals():
    (record,) = map(json.loads, sumform("180.0634", "--ppm", "5", *CHO, "--format", "json").stdout.splitlines())
    assert record["query"] == "180.0634" and record["measured"] == 180.0634 and record["adducts"] is None
    (c,) = record["candidates"]
    assert c["mass"] == package.mass("C6H12O6")
    assert c["counts"] == {"C": 6, "H": 12, "O": 6}
    (row,) = csv.DictReader(io.StringIO(sumform("180.0634", "--ppm", "5", *CHO, "--format", "csv").stdout))
    assert row == {"query": "180.0634", "failure": "", "rank": "1", "formula": "C6H12O6", "mass": f"{c['mass']:.6f}",
                   "error": fixed(c["error"], 6), "error_mDa": f"{c['error_mDa']:.3f}", "ppm": f"{c['ppm']:.3f}",
                   "dbe": "1.0"}


OUTPUT_COLUMNS = ["formula", "adduct", "mass", "mz", "error", "error_mDa", "ppm", "dbe", "isotope_score", "score",
                  "explained", "poor_fit"]


def test_every_output_names_the_same_columns_in_the_same_units():
    """CSV, TSV, JSON and pandas: error in u, error_mDa and ppm; a candidate
    the pre-score left out is empty in CSV, TSV and the table (once '-'),
    null in JSON and NaN in pandas (once -inf)."""
    pandas = pytest.importorskip("pandas")
    from sumform.cli.inputs import Job
    from sumform.cli.writers import Layout, writer
    from sumform.plan import Plan

    peaks = package.isotope_pattern("C9H10Cl2N2O", "[M+H]+")[:4]
    # A shortlist of one leaves the other candidates unscored.
    options = dict(ppm=5, adduct="[M+H]+", elements="C0-20 H0-40 N0-6 O0-6 S0-2 Cl0-3", peaks=peaks,
                   score_settings={"fine_structure_candidates": 1})
    plan = Plan(**options)
    candidates = package.find(peaks[0][0], **options)
    unscored = [math.isinf(c.score) for c in candidates]
    assert any(unscored) and not all(unscored)
    job, layout = Job("argument 1", "233.0243", peaks[0][0], (), plan), Layout.of(plan, False, [])
    record = json.loads(writer(layout, "json", False).block(job, candidates))
    frame = package.to_frame(candidates)
    table = writer(layout, "table", False).block(job, candidates).splitlines()
    assert list(frame.columns) == OUTPUT_COLUMNS
    assert list(record["candidates"][0]) == ["rank", "formula", "counts"] + OUTPUT_COLUMNS[1:]
    for form, delimiter in (("csv", ","), ("tsv", "\t")):
        written = writer(layout, form, False)
        rows = list(csv.DictReader(io.StringIO(written.begin() + written.block(job, candidates)), delimiter=delimiter))
        assert list(rows[0]) == ["query", "failure", "rank"] + OUTPUT_COLUMNS
        for c, left_out, row, item, line, (_, cells) in zip(candidates, unscored, rows, record["candidates"],
                                                            table[1:], frame.iterrows()):
            assert item["error"] == cells["error"] == c.error and row["error"] == fixed(c.error, 6)
            assert item["error_mDa"] == cells["error_mDa"] == c.error * 1e3 and row["error_mDa"] == fixed(c.mda, 3)
            assert item["ppm"] == cells["ppm"] == c.ppm and row["ppm"] == fixed(c.ppm, 3)
            for name in ("isotope_score", "score", "explained"):
                assert (row[name] == "", item[name] is None, math.isnan(cells[name])) == (left_out,) * 3
            assert (row["poor_fit"] == "", item["poor_fit"] is None, cells["poor_fit"] is pandas.NA) == (left_out,) * 3
            if not left_out:
                assert item["explained"] == cells["explained"] == c.explained and row["explained"] == fixed(c.explained, 3)
                assert item["poor_fit"] == cells["poor_fit"] == c.poor_fit
                assert row["poor_fit"] == ("true" if c.poor_fit else "false")
            # The table's score cells are blank: its line ends at dbe.
            assert (line.split()[-1] == fixed(c.dbe, 1)) == left_out


def test_sort_limit_dbe_and_rule_reach_the_search():
    base = ["400.2", "--tolerance", "0.03", "-e", "C0-40 H0-80 N0-5 O0-10 S0-2", "--format", "csv"]
    options = {"sort": "formula", "limit": 5, "dbe": (2, 10), "rule": "golden,legacy-seven"}
    result = sumform(*base, "--sort", "formula", "--limit", "5", "--dbe", "2:10", "--rule", "golden,legacy-seven")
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
    ("negative valence", ["180", "--ppm", "5", "--valence", "S=-1"], "--valence: expected EL=V"),
    ("valence of one element twice", ["180", "--ppm", "5", "--valence", "S=6,S=2"], "valence of S given twice"),
    ("valence twice over two options", ["180", "--ppm", "5", "--valence", "S=6", "--valence", "N=5,S=2"],
     "valence of S given twice"),
    ("IsoSpec's electron as an element", ["180", "--ppm", "5", "-e", "C0-10 H0-20 O0-10 E0-1"], "unknown element 'E'"),
    ("IsoSpec's missing electron", ["180", "--ppm", "5", "-e", "C0-10 Me0-1"], "unknown element 'Me'"),
    ("IsoSpec's proton in an adduct", ["180", "--ppm", "5", "--adduct", "[M+Pn]+"], "unknown element 'Pn'"),
    ("adduct charge against its parts", ["180", "--ppm", "5", "--adduct", "[2M+3Na-H]4+"],
     "its charge +4 disagrees with its parts, which carry +2"),
    ("[12C] beside C", ["180", "--ppm", "5", "-e", "[12C]0-6 C0-6 H12 O6"], "element C given twice"),
    ("unknown isotope", ["180", "--ppm", "5", "-e", "C0-5 [99C]0-1"], "unknown isotope '[99C]'"),
    ("zero tolerance", ["180", "--tolerance", "0"], "tolerance must be positive"),
    ("no masses", ["--ppm", "5"], "no masses given"),
    ("bad dbe", ["180", "--ppm", "5", "--dbe", "5"], "--dbe: expected LO:HI"),
    ("inverted dbe", ["180", "--ppm", "5", "--dbe", "5:1"], "inverted dbe range"),
    ("bad adduct", ["180", "--ppm", "5", "--adduct", "[M+H]"], "malformed adduct"),
    ("bad rule", ["180", "--ppm", "5", "--rule", "golden,platinum"], "argument --rule: unknown rule 'platinum'"),
    ("no threads", ["180", "--ppm", "5", "--threads", "0"], "--threads must be at least 1"),
    ("negative limit", ["180", "--ppm", "5", "--limit", "-1"], "limit must not be negative"),
    ("column without file", ["180", "--ppm", "5", "--column", "mz"], "--column needs --input FILE"),
    ("missing file", ["--input", "missing.txt", "--ppm", "5"], "cannot read missing.txt: No such file or directory"),
    ("unknown option", ["180", "--ppm", "5", "--colour"], "unrecognized arguments: --colour"),
    ("a picture of too many", ["180", "--ppm", "5", "--plot", "p.png", "--plot-top", "100000"],
     "--plot-top must be from 1 to 10"),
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


@pytest.mark.parametrize("text, columns, example", [
    ("name,mz,rt\nglucose,181.0707,3.2\nsucrose,343.1235,4.1\n", "name, mz, rt", "--column mz"),
    ("# exported\ncompound\tprecursor m/z\na\t181.0707\n", "compound, precursor m/z", "--column 'precursor m/z'"),
])
def test_a_table_read_without_column_is_one_hint_naming_its_columns(tmp_path, text, columns, example):
    (tmp_path / "three.csv").write_text(text)
    result = sumform("-i", "three.csv", "--ppm", "5", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert f"(columns: {columns})" in result.stderr and f"e.g. {example} " in result.stderr


def test_help_shows_examples():
    result = sumform("--help")
    assert result.returncode == 0
    assert "examples:" in result.stdout
    assert 'sumform 180.0634 --ppm 5 -e "C0-10 H0-20 O0-10"' in result.stdout


def test_version_from_the_project_folder_whose_sources_once_shadowed_the_package():
    result = sumform("--version", cwd=HERE.parent)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"sumform {package.__version__}\n", "")
    # One source: the wheel's metadata has the build's version (a build
    # installed by Meson alone, as the sanitizer's, has no metadata).
    try:
        assert package.__version__ == importlib.metadata.version("sumforms")
    except importlib.metadata.PackageNotFoundError:
        pass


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
    # The bar ends at the total.
    assert b"mass/s" in shown and b"20/20" in shown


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


# The golden rules run in the search now; JSON lines are still written a
# candidate at a time in Python.
PYTHON_STEPS = {
    "rows written as JSON": ["--rule", "golden", "-f", "json"],
    "golden rules, scored": ["--rule", "golden", "--peaks", "3000:100,3001:180", "--limit", "1"],
}


@pytest.mark.parametrize("extra", PYTHON_STEPS.values(), ids=PYTHON_STEPS.keys())
def test_ctrl_c_does_not_wait_for_millions_of_rows_made_into_lists(extra):
    """Some 3.7 million rows that Python tests and scores a row at a time:
    their conversion to lists in one call held off Ctrl-C for seconds."""
    import signal
    import time

    argv = ["3000", "--tolerance", "3", "-e", "C0-300 H0-600 N0-50 O0-100 S0-10", "--max-candidates", "100000000",
            "-f", "csv", "--threads", "1", *extra]

    def latency(after):
        process = subprocess.Popen([sys.executable, "-m", "sumform", *argv], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, cwd=HERE)
        try:
            time.sleep(after)  # past the core's search, into the rows in Python
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
            stderr = process.communicate(timeout=60)[1]
            waited = time.monotonic() - sent
        finally:
            process.kill()
            process.wait()
        assert (process.returncode, stderr) == (130, "sumform: interrupted\n")
        return waited

    waited = latency(2.0)
    if waited >= 1.0:  # once more: a busy machine can stall one run
        waited = min(waited, latency(2.0))
    print(f"Ctrl-C answered in {waited * 1000:.0f} ms")
    # About 50 ms by design; a second allows for a loaded machine.
    assert waited < 1.0


# ---------------------------------------------------------------- batches as people run them


def expected_csv_lines(json_text, ion_columns):
    """CSV lines built in Python from the JSON output's full-precision candidates."""
    lines = []
    for record in map(json.loads, json_text.splitlines()):
        for c in record["candidates"]:
            mz = c["mz"] if c["mz"] is not None else c["mass"]
            cells = [record["query"], "", str(c["rank"]), c["formula"]] + ([c["adduct"] or ""] if ion_columns else [])
            cells += [fixed(c["mass"], 6)] + ([fixed(c["mz"], 6) if c["mz"] is not None else ""] if ion_columns else [])
            cells += [fixed(c["error"], 6), fixed(c["error"] * 1e3, 3), fixed(c["error"] / mz * 1e6, 3),
                      fixed(c["dbe"], 1)]
            lines.append(",".join(cells))
    return lines


CSV_CASES = {
    "neutral by error": (["400.2", "180.0634", "--tolerance", "0.02", "-e", "C0-30 H0-60 N0-5 O0-10 S0-2"], False),
    "ions by formula, limited": (["401.2", "203.05", "--adduct", "[M+H]+,[M+Na]+,[M-H]-,[2M+H]+,[M+2H]2+", "--ppm",
                                  "40", "--sort", "formula", "--limit", "9", "-e", "C0-30 H0-60 N0-4 O0-10"], True),
    "isotopes, no carbon, search order": (["98.0", "--tolerance", "0.3", "--sort", "none", "--rule", "none", "-e",
                                           "C0-3 [13C]0-1 H0-8 D0-1 N0-3 O0-5 P0-1 S0-1"], False),
    "a radical and an intrinsic ion": (["300.1", "--adduct", "[M]+.,[M]+", "--tolerance", "0.01"], True),
}


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("args, ion_columns", CSV_CASES.values(), ids=CSV_CASES.keys())
def test_csv_lines_are_the_candidates_to_fixed_decimals(args, ion_columns, threads):
    as_json = sumform(*args, "-f", "json", "--threads", threads)
    as_csv = sumform(*args, "-f", "csv", "--threads", threads)
    assert as_json.returncode == as_csv.returncode == 0
    expected = expected_csv_lines(as_json.stdout, ion_columns)
    assert len(expected) > 3
    assert as_csv.stdout.splitlines()[1:] == expected


def test_encodings_comments_and_peak_lists(tmp_path):
    bom = b"\xef\xbb\xbf"
    (tmp_path / "excel.csv").write_bytes(bom + b"mz,int\r\n203.0526,5\r\n")
    (tmp_path / "notes.txt").write_bytes(bom + b"180.0634 # glucose\n# sucrose next\n342.1162\n")
    (tmp_path / "peaks.txt").write_text("180.0634\t1200\n342.1162 3.5e4\n1 2 3\n")
    table = sumform("-i", "excel.csv", "--column", "mz", "--adduct", "[M+Na]+", "--ppm", "5", *CHO, "-f", "csv",
                    cwd=tmp_path)
    assert (table.returncode, table.stderr) == (0, "")
    assert [row[:6] for row in csv.reader(io.StringIO(table.stdout))] == [
        ["input_mz", "int", "query", "failure", "rank", "formula"], ["203.0526", "5", "203.0526", "", "1", "C6H12O6"]]
    notes = sumform("-i", "notes.txt", "--ppm", "3", *CHO, "-f", "csv", cwd=tmp_path)
    assert (notes.returncode, parse("csv", notes.stdout)) == (0, [("180.0634", "C6H12O6"), ("342.1162", "C12H22O11")])
    peaks = sumform("-i", "peaks.txt", "--ppm", "3", *CHO, "-f", "csv", cwd=tmp_path)
    assert peaks.returncode == 2
    assert [(r["intensity"], r["formula"]) for r in csv.DictReader(io.StringIO(peaks.stdout))] == [
        ("1200", "C6H12O6"), ("3.5e4", "C12H22O11"), ("2", "")]
    assert peaks.stderr == ("sumform: peaks.txt line 3: expected a mass, optionally followed by an intensity, "
                            "not '1 2 3'\n")


def test_table_columns_are_carried_and_rows_choose_their_ion(tmp_path):
    (tmp_path / "features.tsv").write_text("id\tmz\tion\tz\nF1\t181.0707\t[M+H]+\t\nF2\t203.0526\t[M+Na]+\t\n"
                                           "F3\t180.0634\t\t\nF4\t90.0\t[M+H]+\tx\n")
    args = ["-i", "features.tsv", "--column", "mz", "--adduct-column", "ion", "--charge-column", "z", "--ppm", "5",
            *CHO, "-f", "csv"]
    result = sumform(*args, cwd=tmp_path)
    assert result.returncode == 2 and result.stderr == "sumform: features.tsv line 5: charge must be an integer, not 'x'\n"
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert [(r["id"], r["input_mz"], r["formula"], r["adduct"], r["mz"] != "") for r in rows] == [
        ("F1", "181.0707", "C6H12O6", "[M+H]+", True), ("F2", "203.0526", "C6H12O6", "[M+Na]+", True),
        ("F3", "180.0634", "C6H12O6", "", False), ("F4", "90.0", "", "", False)]
    assert rows[-1]["failure"] == "charge must be an integer, not 'x'"
    kept = sumform(*args, "--keep", "id", cwd=tmp_path)
    assert next(csv.reader(io.StringIO(kept.stdout)))[:5] == ["id", "query", "failure", "rank", "formula"]


def test_python_and_core_write_the_same_lines(tmp_path):
    # hnops keeps every formula of this alphabet (no P) but is tested in
    # Python, so that its lines are written there, the default's by the core.
    (tmp_path / "features.csv").write_text('id,mz,note\nF1,400.2,"a, b"\nF2,401.1,\nF3,203.0526,x\n')
    base = ["-i", "features.csv", "--column", "mz", "--adduct", "[M+H]+,[M+Na]+", "--tolerance", "0.03",
            "-e", "C0-40 H0-80 N0-5 O0-10 S0-2"]
    for form in ("csv", "tsv"):
        core = sumform(*base, "-f", form, cwd=tmp_path)
        python = sumform(*base, "-f", form, "--rule", "default,hnops", cwd=tmp_path)
        assert core.returncode == 0 and len(core.stdout.splitlines()) > 50
        assert python.stdout == core.stdout


def _cli_output(argv, monkeypatch, straightforward):
    """Standard output and error of the command line run in this process;
    straightforward: every line written in Python from candidate objects and
    every value's windows prepared one by one, as the fast paths must."""
    from sumform.cli import run
    from sumform.plan import Plan

    with monkeypatch.context() as patch:
        if straightforward:
            patch.setattr("sumform.cli.writers.LineMaker", lambda *args: None)
            patch.setattr(Plan, "prepare_many", _prepared_one_by_one)
        out, err = io.StringIO(), io.StringIO()
        status = run(argv, out, err)
    return status, out.getvalue(), err.getvalue()


def _prepared_one_by_one(plan, values):
    prepared = []
    for value in values:
        try:
            prepared.append(plan.prepare(value))
        except ValueError as error:
            prepared.append(error)
    return prepared


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("form", ["csv", "tsv"])
def test_core_lines_and_chunk_windows_write_what_python_writes(tmp_path, monkeypatch, form, threads):
    # Rows that fail (a bad m/z, adduct or charge), have no candidates, carry
    # cells to be quoted, or choose their ions; the masses repeat so that a
    # batch is several chunks, of runs of plans.
    rows = ['400.2,,,"a, b"', '401.1,[M+Na]+,,', '203.0526,[M+H]+,,"say ""x"""', 'abc,,,', '180.0634,[M+Q]+,,',
            '0.5,,,tiny', '300.1,[M-H]-,,\ttab', '250.1,,x,', '250.1,[M+2H]2+,,', '-3,,,']
    lines = ["id,mz,ion,z,note"] + [f"F{copy}.{i},{row}" for copy in range(12) for i, row in enumerate(rows)]
    (tmp_path / "features.csv").write_text("\n".join(lines) + "\n")
    argv = ["-i", str(tmp_path / "features.csv"), "--column", "mz", "--adduct-column", "ion", "--charge-column", "z",
            "--adduct", "[M+H]+,[M+Na]+,[M-H]-", "--tolerance", "0.02", "-e", "C0-30 H0-60 N0-5 O0-10 S0-2",
            "-f", form, "--threads", threads]
    fast = _cli_output(argv, monkeypatch, straightforward=False)
    assert fast[0] == 2 and len(fast[1].splitlines()) > 300 and fast[2].count("\n") == 12 * 4
    assert fast == _cli_output(argv, monkeypatch, straightforward=True)


def test_each_row_is_scored_against_its_own_peaks(tmp_path):
    elements = "C0-40 H0-60 N0-4 O0-12"
    patterns = {}
    for formula in ("C33H40N2O9", "C6H12O6"):
        peaks = package.isotope_pattern(formula, "[M+H]+")[:3]
        patterns[formula] = ",".join(f"{mz:.5f}:{i:.2f}" for mz, i in peaks)
    reserpine, glucose = (patterns[f].split(":")[0] for f in ("C33H40N2O9", "C6H12O6"))
    (tmp_path / "features.csv").write_text(f'id,mz,pattern\nR,{reserpine},"{patterns["C33H40N2O9"]}"\n'
                                           f'G,{glucose},"{patterns["C6H12O6"]}"\nP,{glucose},\n')
    result = sumform("-i", "features.csv", "--column", "mz", "--peaks-column", "pattern", "--adduct", "[M+H]+",
                     "--ppm", "5", "-e", elements, "-f", "csv", "--threads", "2", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    for name, mz, peaks in (("R", reserpine, patterns["C33H40N2O9"]), ("G", glucose, patterns["C6H12O6"]),
                            ("P", glucose, None)):
        expected = package.find(float(mz), ppm=5, adduct="[M+H]+", elements=elements, peaks=peaks)
        got = [r for r in rows if r["id"] == name]
        assert [r["formula"] for r in got] == [c.formula for c in expected]
        for r, c in zip(got, expected):
            for key in ("isotope_score", "score"):
                value = getattr(c, key)
                assert r[key] == ("" if value is None or math.isinf(value) else f"{value:.3f}")
    assert rows[0]["formula"] == "C33H40N2O9" and rows[0]["score"] != ""
    bad = sumform("-i", "features.csv", "--column", "mz", "--peaks-column", "id", "--adduct", "[M+H]+",
                  "--ppm", "5", "-e", elements, cwd=tmp_path)
    assert bad.returncode == 2 and bad.stderr.startswith("sumform: features.csv line 2: peak 1: expected mz:intensity")


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("good", [3, 100, 1000])
def test_a_nul_byte_partway_loses_none_of_the_results_before_it(good, threads, tmp_path):
    masses = [f"{180.0634 + k * 0.001:.4f}" for k in range(good)]
    (tmp_path / "masses.txt").write_text("\n".join(masses) + "\n1\0\n")
    result = sumform("-i", "masses.txt", "--ppm", "5", *CHO, "-f", "json", "--threads", threads, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr == f"sumform: masses.txt line {good + 1}: a NUL byte: not a text file\n"
    assert [json.loads(line)["query"] for line in result.stdout.splitlines()] == masses


@pytest.mark.parametrize("form", ["table", "csv", "tsv", "json"])
def test_a_plot_gets_the_candidates_not_the_writers_bytes_in_every_format(form, tmp_path):
    pytest.importorskip("matplotlib")
    plotted = sumform("180.0634", "--ppm", "5", *CHO, "--plot", "p.png", "-f", form, cwd=tmp_path)
    assert (plotted.returncode, plotted.stderr) == (0, "")
    assert (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG")
    assert plotted.stdout == sumform("180.0634", "--ppm", "5", *CHO, "-f", form).stdout


@pytest.mark.parametrize("form", ["csv", "tsv", "json"])
def test_a_feature_without_candidates_or_that_failed_keeps_its_row(form, tmp_path):
    (tmp_path / "features.csv").write_text("id,mz\nF1,180.0634\nF2,1.0\nF3,-5\nF4,342.1162\n")
    result = sumform("-i", "features.csv", "--column", "mz", "--ppm", "5", *CHO, "-f", form, cwd=tmp_path)
    assert result.returncode == 2 and result.stderr == "sumform: features.csv line 4: mass must be positive, not -5.0\n"
    if form == "json":
        rows = [(r["columns"]["id"], r["failure"], [(c["rank"], c["formula"]) for c in r["candidates"]])
                for r in map(json.loads, result.stdout.splitlines())]
    else:
        table = csv.DictReader(io.StringIO(result.stdout), delimiter="," if form == "csv" else "\t")
        rows = [(r["id"], r["failure"] or None, [(int(r["rank"]), r["formula"])] if r["formula"] else [])
                for r in table]
        assert all(r["mass"] == "" for r in csv.DictReader(io.StringIO(result.stdout),
                                                           delimiter="," if form == "csv" else "\t")
                   if not r["formula"])
    assert rows == [("F1", None, [(1, "C6H12O6")]), ("F2", None, []), ("F3", "mass must be positive, not -5.0", []),
                    ("F4", None, [(1, "C12H22O11")])]


def test_ranks_count_from_one_in_the_chosen_order_and_names_stay_unique(tmp_path):
    (tmp_path / "features.csv").write_text("formula,input_formula,mz\nx,y,400.2\n")
    result = sumform("-i", "features.csv", "--column", "mz", "--tolerance", "0.01", "-e",
                     sumform_queries.MANY["elements"], "-f", "csv", cwd=tmp_path)
    header, *lines = csv.reader(io.StringIO(result.stdout))
    assert len(set(header)) == len(header) and header[:3] == ["input_formula", "input_input_formula", "mz"]
    rows = [dict(zip(header, line)) for line in lines]
    assert [int(r["rank"]) for r in rows] == list(range(1, len(rows) + 1)) and len(rows) > 3
    errors = [abs(float(r["error_mDa"])) for r in rows]
    assert errors == sorted(errors)


SLOW_PIPES = {
    "masses as csv, one thread": ("csv", "1", []),
    "masses as json, four threads": ("json", "4", []),
    "masses as a table": ("table", "4", []),
    "a table's rows": ("csv", "1", ["--column", "mz"]),
}


@pytest.mark.parametrize("form, threads, table", SLOW_PIPES.values(), ids=SLOW_PIPES.keys())
def test_a_slow_pipe_gets_each_result_before_the_next_line_comes(form, threads, table):
    import select
    import signal

    process = subprocess.Popen([sys.executable, "-m", "sumform", "-i", "-", "--ppm", "5", *CHO, "-f", form,
                                "--threads", threads, *table], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=HERE, text=True)
    try:
        written = ""
        if table:
            process.stdin.write("id,mz\n")
        for line, formula in (("180.0634", "C6H12O6"), ("oops", "not a number"), ("342.1162", "C12H22O11")):
            line = f"x,{line}" if table else line
            process.stdin.write(line + "\n")
            process.stdin.flush()
            # The input stays open: the result must not wait for the next line or the end.
            while formula not in written:
                ready, _, _ = select.select([process.stdout], [], [], 30)
                assert ready, f"no output for {line} while the input waits: {written!r}"
                written += os.read(process.stdout.fileno(), 1 << 16).decode()
        # Ctrl-C while it waits for the next line.
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 130 and process.stderr.read().endswith("sumform: interrupted\n")
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("source", ["/dev/zero", "one long line"])
def test_inputs_that_are_not_lists_of_masses_are_refused(source, tmp_path):
    if source == "one long line":
        (tmp_path / "long.txt").write_text("1" * (3 << 20))
        source = "long.txt"
    elif not os.path.exists(source):
        pytest.skip("no /dev/zero")
    result = sumform("-i", source, "--ppm", "5", cwd=tmp_path)
    assert result.returncode == 2 and len(result.stderr.splitlines()) == 1
    assert "not a text file" in result.stderr or "longer than" in result.stderr


def run_shell(command, **kwargs):
    return subprocess.run(["sh", "-c", command], capture_output=True, text=True, cwd=HERE, timeout=120, **kwargs)


FAILURES = {
    "a full disk": ("{sumform} 180.0634 --ppm 5 > /dev/full", 1, "cannot write the output: No space left on device"),
    "closed standard output": ("{sumform} 180.0634 --ppm 5 >&-", 1, "standard output is closed"),
    "closed standard input": ("{sumform} -i - --ppm 5 <&-", 2, "cannot read stdin: it is closed"),
    "memory exhausted": ("ulimit -v 600000; {sumform} 900 --tolerance 30 --rule none --max-candidates 100000000 "
                         "-f csv --threads 2 > /dev/null", 1, "out of memory"),
    "a result beyond the budget": ("{sumform} 300 --tolerance 5 --max-candidates 50", 2,
                                   "argument 1: more than 50 candidates"),
    "an encoding without the text": ("printf 'n,mz\\n\\303\\251,180.0634\\n' | PYTHONIOENCODING=ascii {sumform} -i - "
                                     "--column mz --ppm 5 -f csv", 1, "cannot write the output in encoding ascii"),
}


@pytest.mark.parametrize("command, status, message", FAILURES.values(), ids=FAILURES.keys())
def test_failures_are_one_line_and_a_documented_status(command, status, message):
    if "/dev/full" in command and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    if "ulimit" in command and os.environ.get("SUMFORMS_SANITIZED"):
        pytest.skip("out of memory is fatal under AddressSanitizer")
    result = run_shell(command.format(sumform=f"'{sys.executable}' -m sumform"))
    assert result.returncode == status
    assert len(result.stderr.splitlines()) == 1 and message in result.stderr, result.stderr


@pytest.mark.parametrize("masses", [1, 200], ids=["one mass", "a batch"])
def test_a_closed_pipe_ends_one_mass_and_a_batch_alike(masses):
    values = [f"{400.2 + 0.1 * k:.4f}" for k in range(masses)]
    process = subprocess.Popen([sys.executable, "-m", "sumform", *values, "--tolerance", "1", "--threads", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=HERE)
    process.stdout.readline()
    process.stdout.close()  # as `| head -1` does
    stderr = process.stderr.read()
    assert (process.wait(timeout=120), stderr) == (0, b"")


def test_json_is_strict_and_huge_masses_find_nothing():
    result = sumform("1e308", "--ppm", "5", "-e", "C0-10 H0-20 O0-10", "-f", "json")
    assert result.returncode == 0
    record = json.loads(result.stdout, parse_constant=lambda name: pytest.fail(f"{name} in JSON"))
    assert record["candidates"] == []


@pytest.mark.parametrize("threads", ["1", "4"])
def test_ctrl_c_leaves_whole_lines_and_status_130(threads):
    import signal
    import time

    # Quick masses first, so that there is output, then searches of minutes.
    masses = [f"{400.2 + 0.3 * k:.4f}" for k in range(40)] + ["8000", "8001", "8002", "8003"]
    huge = "C0-1000 H0-2000 N0-100 O0-200 P0-20 S0-20 Cl0-10 F0-10 Na0-5"
    argv = [*masses, "--tolerance", "0.01", "-e", huge, "--rule", "none", "--sort", "none", "--threads", threads,
            "-f", "csv"]
    process = subprocess.Popen([sys.executable, "-m", "sumform", *argv], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=HERE)
    try:
        # Unbuffered reads: the output as written, and the writer blocked
        # on a full pipe when the signal comes.
        stdout = os.read(process.stdout.fileno(), 100)
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        while True:
            chunk = os.read(process.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            stdout += chunk
        process.wait(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, process.stderr.read()) == (130, b"sumform: interrupted\n")
    lines = stdout.decode().splitlines(keepends=True)
    assert len(lines) > 2 and all(line.endswith("\n") for line in lines)
    width = len(lines[0].split(","))
    assert all(len(line.split(",")) == width for line in lines)
