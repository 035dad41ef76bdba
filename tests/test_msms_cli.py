"""MS/MS at the command line: spectrum files as queries, --msms and its
column, the fragments file and the MS/MS picture."""

import csv
import io
import json
import subprocess
import sys

import pytest

import sumform_queries

DATA = sumform_queries.HERE / "data"
CHNO = ["-e", "C0-12 H0-24 N0-2 O0-6", "--ppm", "5"]
PHE = "120.0808:100,103.0542:8,91.0542:15"


def sumform(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "sumform", *args], capture_output=True, text=True,
                          cwd=cwd or sumform_queries.HERE, timeout=120)


def csv_rows(text, delimiter=","):
    return list(csv.DictReader(io.StringIO(text), delimiter=delimiter))


def test_each_spectrum_is_a_query_and_a_malformed_entry_one_error_naming_file_and_line():
    result = sumform("--spectra", "data/msms_cli.mgf", *CHNO, "-f", "csv")
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        "sumform: data/msms_cli.mgf, line 17: expected a peak 'm/z intensity', not '120.08 abc'"]
    rows = csv_rows(result.stdout)
    good = [row for row in rows if row["spectrum"] == "1"]
    assert {row["title"] for row in good} == {"phenylalanine"} and good[0]["query"] == "166.0863"
    assert (good[0]["rank"], good[0]["formula"], good[0]["adduct"]) == ("1", "C9H11NO2", "[M+H]+")
    assert float(good[0]["explained_intensity"]) == 1.0 and float(good[0]["msms_score"]) > 0
    (bad,) = [row for row in rows if row["spectrum"] == "2"]
    assert bad["failure"] == "data/msms_cli.mgf, line 17: expected a peak 'm/z intensity', not '120.08 abc'"
    assert bad["formula"] == "" and bad["rank"] == ""


# The third entry of spectra.mgf: glucose's [M-H]- (charge 1-), no adduct named.
@pytest.mark.parametrize("given, failure", [
    ([], "names no adduct"),
    (["--adduct", "[M+H]+"], "charge is -1, no adduct of --adduct [M+H]+ has it"),
    (["--adduct", "[M+H]+,[M-H]-"], None),
])
def test_an_adduct_is_the_files_or_the_one_given_never_guessed(given, failure):
    result = sumform("--spectra", "data/spectra.mgf", "-e", sumform_queries.CHO, "--ppm", "5", *given, "-f", "json")
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [r["columns"]["title"] for r in records] == ["phenylalanine", "", "no adduct"]
    glucose = records[2]
    if failure is None:
        assert glucose["failure"] is None and glucose["adducts"] == ["[M-H]-"]
        assert glucose["candidates"][0]["formula"] == "C6H12O6"
    else:
        assert failure in glucose["failure"] and glucose["candidates"] == []
        assert any("spectrum 3 (no adduct)" in line and failure in line for line in result.stderr.splitlines())


def test_an_unsigned_charge_in_negative_mode_and_a_doubly_charged_ion_search_their_own_adduct():
    # exports.mgf: msconvert's CHARGE=1-, GNPS's CHARGE=1 beside IONMODE=Negative
    # (once searched as [M+H]+), and [M+2H]2+ named by the file.
    result = sumform("--spectra", "data/exports.mgf", "-e", "C0-12 H0-24 N0-2 O0-12", "--ppm", "5",
                     "--adduct", "[M+H]+,[M-H]-,[M+2H]2+", "-f", "json")
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [(r["adducts"], r["candidates"][0]["formula"], r["candidates"][0]["adduct"]) for r in records] == [
        (["[M-H]-"], "C6H12O6", "[M-H]-"), (["[M-H]-"], "C4H7NO4", "[M-H]-"), (["[M+2H]2+"], "C12H22O11", "[M+2H]2+")]


@pytest.mark.parametrize("extra, message", [
    (["-i", "data/msms_cli.mgf"], "not together with --input"),
    (["166.0863"], "not together with --input or masses"),
    (["--msms", PHE], "not together with --msms"),
    (["--fragments", "f.json"], "--fragments: cannot tell CSV from TSV"),
])
def test_spectra_are_the_only_queries(extra, message, tmp_path):
    result = sumform("--spectra", str(DATA / "msms_cli.mgf"), *CHNO, *extra, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert len(result.stderr.splitlines()) == 1 and message in result.stderr


@pytest.mark.parametrize("name, delimiter", [("fragments.csv", ","), ("fragments.tsv", "\t")])
def test_fragment_lines_are_the_json_fragments(name, delimiter, tmp_path):
    result = sumform("--spectra", str(DATA / "spectra.mgf"), "--adduct", "[M-H]-", "-e", sumform_queries.CHO + " N0-2",
                     "--ppm", "5", "-f", "json", "--fragments", str(tmp_path / name))
    expected = []
    for record in map(json.loads, result.stdout.splitlines()):
        for c in record["candidates"]:
            for index, f in enumerate(c["fragments"]):
                expected.append((record["columns"]["spectrum"], record["query"], c["rank"], c["formula"], c["adduct"],
                                 index, f["mz"], f["intensity"], f["formula"], f["loss"], f["ppm"], f["parent"]))
    lines = (tmp_path / name).read_text()
    got = [(row["spectrum"], row["query"], int(row["rank"]), row["formula"], row["adduct"], int(row["fragment"]),
            float(row["peak_mz"]), float(row["intensity"]), row["fragment_formula"], row["loss"],
            float(row["fragment_ppm"]), None if row["parent"] == "" else int(row["parent"]))
           for row in csv_rows(lines, delimiter)]
    assert len(got) == len(expected) and len({e[0] for e in expected}) == 2
    for have, want in zip(got, expected):
        assert have[:6] + have[7:10] + have[11:] == want[:6] + want[7:10] + want[11:]
        assert have[6] == pytest.approx(want[6], abs=5e-7) and have[10] == pytest.approx(want[10], abs=5e-4)


def test_msms_and_its_column_score_alike_in_every_format(tmp_path):
    table = tmp_path / "features.csv"
    table.write_text(f'mz,ms2\n166.0863,"{PHE}"\n166.0863,\n')
    args = [*CHNO, "--adduct", "[M+H]+"]
    one = sumform("166.0863", *args, "--msms", PHE, "-f", "json")
    rows = sumform("-i", str(table), "--column", "mz", "--msms-column", "ms2", *args, "-f", "json")
    (single,) = [json.loads(line)["candidates"] for line in one.stdout.splitlines()]
    first, second = [json.loads(line)["candidates"] for line in rows.stdout.splitlines()]
    assert first == single and single[0]["msms_score"] > 0 and single[0]["fragments"]
    # An empty cell: no MS/MS for that row (no --msms given), no MS/MS scores.
    assert (second[0]["msms_score"], second[0]["explained_intensity"], second[0]["fragments"]) == (None, None, None)
    table_form = sumform("166.0863", *args, "--msms", PHE).stdout.splitlines()
    assert table_form[0].split()[-2:] == ["msms", "msexpl"]
    assert table_form[1].split()[-1] == "1.00"


def test_the_plot_of_a_candidate_with_msms_has_its_spectrum_panel(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    query = ["166.0863", *CHNO, "--adduct", "[M+H]+", "--msms", PHE + ",77.0386:3"]
    for extra, shape in [([], (750, 1200)), (["--peaks", "166.0863:100,167.0896:10.1"], (1350, 1200))]:
        path = tmp_path / f"msms{len(extra)}.png"
        done = sumform(*query, *extra, "--plot", str(path))
        assert done.returncode == 0, done.stderr
        pixels = image.imread(str(path))
        assert pixels.shape[:2] == shape
        drawn = (pixels[:, :, :3] < 0.9).any(axis=2)
        assert 0.01 < drawn.mean() < 0.5


def test_an_mzml_file_leaves_standard_output_to_the_results():
    pytest.importorskip("pymzml")
    result = sumform("--spectra", "data/spectra.mzML", *CHNO, "--adduct", "[M+H]+", "-f", "csv")
    assert result.returncode == 0, result.stderr
    (row,) = csv_rows(result.stdout)
    assert (row["query"], row["formula"]) == ("166.0863", "C9H11NO2")
