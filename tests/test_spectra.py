"""Spectrum files: each format's fixture read entry by entry, a malformed
entry reported with its file and line while the others are still read. The
fixtures follow what the usual programs export (MZmine, msconvert, GNPS,
NIST, MS-DIAL, MassBank)."""

import re
from pathlib import Path

import pytest

from sumform.spectra import Spectrum, read_spectra, spectrum_format

DATA = Path(__file__).resolve().parent / "data"
PHE = ((120.0808, 100.0), (103.0542, 8.0), (91.0542, 15.0))

# file, then per entry (title, precursor m/z, adduct, charge, peaks) or the error's line and text
CASES = [
    ("spectra.mgf", [("phenylalanine", 166.0863, "[M+H]+", 1, PHE),
                     (15, "expected a peak 'm/z intensity', not '120.08 abc'"),
                     ("no adduct", 179.0561, None, -1, ((161.0455, 40.0), (89.0244, 100.0)))]),
    ("spectra.msp", [("phenylalanine", 166.0863, "[M+H]+", 1, PHE),
                     (10, "Num Peaks says 3, the entry has 2"),
                     ("glucose", 179.0561, "[M-H]-", -1, ((161.0455, 40.0), (89.0244, 100.0)))]),
    ("record.txt", [("TEST000001", 166.0863, "[M+H]+", 1, ((91.0542, 1500.0), (103.0542, 800.0), (120.0808, 10000.0))),
                    (15, "no precursor m/z")]),
    # MZmine's export for GNPS and SIRIUS: no TITLE, an MS1 block (skipped),
    # tabs and exponents in the peaks.
    ("mzmine_fbmn.mgf", [("1", 195.0877, None, 1, ((110.0713, 10500.0), (138.0662, 291000.0), (195.0877, 44000.0))),
                         ("2", 136.0618, "[M+H]+", 1, ((94.04, 1200.0), (119.0352, 88000.0), (136.0618, 31000.0)))]),
    # msconvert (a signed charge), a GNPS library entry (an unsigned charge in
    # negative ion mode), a doubly charged ion with a third peak column.
    ("exports.mgf", [('Glc_neg.1234.1234.1 File:"Glc_neg.raw", NativeID:"controllerType=0 controllerNumber=1 scan=1234"',
                      179.0561, None, -1, ((89.0244, 100000.0), (161.0455, 40000.0))),
                     ("L-Aspartic acid M-H", 132.0302, None, -1, ((88.0404, 100.0), (115.0037, 21.0))),
                     ("sucrose 2+", 172.0654, "[M+2H]2+", 2, ((163.0601, 100.0), (145.0495, 35.0)))]),
    ("nist.msp", [("Caffeine", 195.0877, "[M+H]+", 1, ((110.0713, 104.0), (138.0662, 999.0), (195.0877, 440.0))),
                  ("L-Aspartic acid", 132.0302, "[M-H]-", -1, ((88.0404, 999.0), (115.0037, 210.0)))]),
    ("msdial.msp", [("Glucose", 225.0616, "[M+FA-H]-", -1, ((89.0244, 512.0), (161.0455, 280.0), (179.0561, 999.0))),
                    ("Phenylalanine", 166.0863, "[M+H]+", 1, ((120.0808, 999.0), (103.0542, 80.0)))]),
    ("massbank.txt", [("MSBNK-Test-TS000101", 132.0302, "[M-H]-", -1, ((88.0404, 152000.0), (115.0037, 31900.0))),
                      ("PR010001", 136.0618, "[M+H]+", 1, ((94.04, 1200.0), (119.0352, 88000.0), (136.0618, 31000.0)))]),
]


@pytest.mark.parametrize("name, expected", CASES, ids=[c[0] for c in CASES])
def test_each_entry_is_read_and_a_malformed_one_reported_in_place(name, expected):
    path = DATA / name
    got = list(read_spectra(path, errors="record"))
    assert len(got) == len(expected)
    for item, want in zip(got, expected):
        if len(want) == 2:
            assert isinstance(item, ValueError)
            assert str(item) == f"{path}, line {want[0]}: {want[1]}"
        else:
            assert isinstance(item, Spectrum)
            assert (item.title, item.precursor_mz, item.adduct, item.charge, item.peaks) == want
    if any(len(want) == 2 for want in expected):
        with pytest.raises(ValueError, match=f"{name}, line"):
            list(read_spectra(path))


@pytest.mark.parametrize("encoding", ["utf-8-sig", "utf-16"])
@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_a_byte_order_mark_and_crlf_line_ends_change_nothing(name, encoding, tmp_path):
    # Windows programs write both (PowerShell in UTF-16); the mark once hid the first entry.
    path = tmp_path / name
    path.write_bytes((DATA / name).read_text().replace("\n", "\r\n").encode(encoding))
    assert [str(item).replace(str(tmp_path), str(DATA)) if isinstance(item, ValueError) else item
            for item in read_spectra(path, errors="record")] == \
        [str(item) if isinstance(item, ValueError) else item for item in read_spectra(DATA / name, errors="record")]


# file, entry, fields kept in meta; the fields read as the title or precursor leave it.
META = [
    ("record.txt", 0, {"CH$FORMULA": "C9H11NO2"}),
    ("mzmine_fbmn.mgf", 0, {"SCANS": "1", "RTINSECONDS": "185.42", "FILENAME": "QC_pos_01.mzML", "CHARGE": "1+"}),
    ("exports.mgf", 1, {"SPECTRUMID": "CCMSLIB00000000101", "IONMODE": "Negative"}),
    ("nist.msp", 0, {"Formula": "C8H10N4O2", "Collision_energy": "NCE=35%", "NISTNO": "1234567"}),
    ("msdial.msp", 0, {"INCHIKEY": "WQZGKKKJIJFFOK-GASJEMHNSA-N", "RETENTIONTIME": "1.05"}),
    ("massbank.txt", 0, {"CH$NAME": "L-Aspartic acid\nAspartate", "INCHIKEY": "CKLJMWTZIZZHCS-REOHCLBHSA-N",
                         "RETENTION_TIME": "1.2 min", "COLLISION_ENERGY": "30 (nominal)"}),
]


@pytest.mark.parametrize("name, index, fields", META, ids=[m[0] for m in META])
def test_fields_beyond_the_named_ones_are_kept_read_only(name, index, fields):
    spectrum = list(read_spectra(DATA / name, errors="record"))[index]
    assert {key: spectrum.meta.get(key) for key in fields} == fields
    assert not {"TITLE", "FEATURE_ID", "NAME", "PEPMASS", "PRECURSORMZ", "ACCESSION", "PRECURSOR_M/Z"} & {
        key.upper() for key in spectrum.meta}
    with pytest.raises(TypeError):
        spectrum.meta["CH$FORMULA"] = "C"  # type: ignore[index]


# A field an entry repeats once kept only one of its values (the first in a
# MassBank record, the last elsewhere); all stay, joined by a newline, while
# a file-wide MGF default is replaced by the entry's own.
# (suffix, text, fields of the first spectrum's meta)
REPEATED_FIELDS = [
    ("msp", "Name: a\nPrecursorMZ: 100\nComment: first\nComments: \"SMILES=C\"\nComment: second\n"
            "Comments: \"cas=1\"\nSynon: b\nsynon: c\nNum Peaks: 1\n50 1\n",
     {"Comment": "first\nsecond", "Comments": '"SMILES=C"\n"cas=1"', "Synon": "b\nc"}),
    ("txt", "ACCESSION: X\nCOMMENT: CONFIDENCE standard\nCOMMENT: INTERNAL_ID 7\nCH$NAME: Caffeine\n"
            "CH$NAME: 1,3,7-Trimethylxanthine\nCH$LINK: PUBCHEM CID:2519\nCH$LINK: PUBCHEM SID:1\n"
            "AC$MASS_SPECTROMETRY: COLLISION_ENERGY 10\nAC$MASS_SPECTROMETRY: COLLISION_ENERGY 20\n"
            "MS$FOCUSED_ION: BASE_PEAK 138.0662\nMS$FOCUSED_ION: PRECURSOR_M/Z 195.0877\n"
            "MS$FOCUSED_ION: PRECURSOR_INTENSITY 1E+06\nMS$DATA_PROCESSING: RECALIBRATE loess\n"
            "MS$DATA_PROCESSING: WHOLE RMassBank\nPK$PEAK: m/z int. rel.int.\n  138.0662 1 999\n//\n",
     {"COMMENT": "CONFIDENCE standard\nINTERNAL_ID 7", "CH$NAME": "Caffeine\n1,3,7-Trimethylxanthine",
      "PUBCHEM": "CID:2519\nSID:1", "COLLISION_ENERGY": "10\n20", "BASE_PEAK": "138.0662",
      "PRECURSOR_INTENSITY": "1E+06", "MS$DATA_PROCESSING": "RECALIBRATE loess\nWHOLE RMassBank"}),
    ("mgf", "CHARGE=1-\nCOM=file\nBEGIN IONS\nTITLE=a\nPEPMASS=100\nCHARGE=2-\nCOMMENT=a\nCOMMENT=b\n50 1\nEND IONS\n",
     {"CHARGE": "2-", "COM": "file", "COMMENT": "a\nb"}),
    # A repeated title: the first is the title, and every value stays.
    ("mgf", "BEGIN IONS\nTITLE=a\nTITLE=b\nPEPMASS=100\nPEPMASS=100\n50 1\nEND IONS\n", {"TITLE": "a\nb"}),
]


@pytest.mark.parametrize("suffix, text, fields", REPEATED_FIELDS, ids=[f"{c[0]}-{i}" for i, c in
                                                                      enumerate(REPEATED_FIELDS)])
def test_a_repeated_field_keeps_every_value_in_meta(tmp_path, suffix, text, fields):
    path = tmp_path / f"repeated.{suffix}"
    path.write_text(text)
    (spectrum,) = read_spectra(path)
    assert {key: spectrum.meta.get(key) for key in fields} == fields
    assert all(isinstance(value, str) for value in spectrum.meta.values())
    assert spectrum.title in ("a", "X")


# Entries as small exports write them: CHARGE=0 (unknown), an unsigned charge
# in negative mode, MS1 blocks, Mascot's file-wide parameters, a stray blank
# line in a MassBank record, MSP entries without one between them.
# (suffix, text, (title, charge) per spectrum read)
ENTRIES = [
    ("mgf", "BEGIN IONS\nTITLE=a\nPEPMASS=100\nCHARGE=0\nIONMODE=Positive\n50 1\nEND IONS\n"
            "BEGIN IONS\nTITLE=b\nPEPMASS=100\nCHARGE=0\n50 1\nEND IONS\n", [("a", 1), ("b", None)]),
    ("mgf", "BEGIN IONS\nTITLE=ms1\nPEPMASS=100\nMSLEVEL=1\n100 1\nEND IONS\n"
            "BEGIN IONS\nSCANS=7\nPEPMASS=100\nCHARGE=2\nIONMODE=negative\nMSLEVEL=2\n50 1\nEND IONS\n", [("7", -2)]),
    ("mgf", "COM=Mascot style\nCHARGE=1-\nBEGIN IONS\nTITLE=a\nPEPMASS=100\n50 1\nEND IONS\n"
            "BEGIN IONS\nTITLE=b\nPEPMASS=100\nCHARGE=2-\n50 1\nEND IONS\n", [("a", -1), ("b", -2)]),
    ("txt", "ACCESSION: a\nMS$FOCUSED_ION: PRECURSOR_M/Z 100\nPK$PEAK: m/z int. rel.int.\n  50 1 999\n  \n//\n",
     [("a", None)]),
    ("msp", "Name: a\nPrecursorMZ: 100\nNum Peaks: 1\n50 1\nName: b\nPrecursorMZ: 200\nIon_mode: N\nNum Peaks: 1\n60 1",
     [("a", None), ("b", -1)]),
    # Libraries' MS1 spectra, without a precursor, once each an error.
    ("msp", "Name: ms1\nSpectrum_type: MS1\nNum Peaks: 1\n100 1\n\nName: b\nSpectrum_type: MS2\nPrecursorMZ: 100\n"
            "Num Peaks: 1\n50 1\n", [("b", None)]),
    ("txt", "ACCESSION: ms1\nAC$MASS_SPECTROMETRY: MS_TYPE MS\nPK$PEAK: m/z int. rel.int.\n  100 1 999\n//\n"
            "ACCESSION: b\nAC$MASS_SPECTROMETRY: MS_TYPE MS2\nMS$FOCUSED_ION: PRECURSOR_M/Z 100\n"
            "PK$PEAK: m/z int. rel.int.\n  50 1 999\n//\n", [("b", None)]),
]


@pytest.mark.parametrize("suffix, text, expected", ENTRIES)
def test_entries_as_small_exports_write_them(tmp_path, suffix, text, expected):
    path = tmp_path / f"entries.{suffix}"
    path.write_text(text)
    assert [(s.title, s.charge) for s in read_spectra(path)] == expected


# Libraries converted to MSP (MoNA, NIST's peptide libraries) may give the
# precursor only in the comment; such entries were refused for want of one.
# (comment lines, (precursor m/z, adduct, charge) or the error)
COMMENT_PRECURSORS = [
    ('Comments: "SMILES=NC(Cc1ccccc1)C(O)=O" "PrecursorMZ=166.0863" "Precursor_type=[M+H]+"',
     (166.0863, "[M+H]+", 1)),
    ('Comments: "precursor m/z=179.0561" "precursor type=[M-H]-" "ionization mode=negative"',
     (179.0561, "[M-H]-", -1)),
    ("Comment: Spec=Consensus Parent=500.801 Mods=0", (500.801, None, None)),
    # the entry's own field wins; a parent that is no number is no precursor
    ('PrecursorMZ: 166.0863\nComments: "precursor m/z=166.086" "ionization mode=positive"', (166.0863, None, 1)),
    ('Comments: "parent=caffeine"', "line 1: no precursor m/z"),
    ('Comments: "precursor m/z=166.0863"\nComments: "precursor m/z=180.0634"', "given twice"),
]


@pytest.mark.parametrize("comments, expected", COMMENT_PRECURSORS)
def test_an_msp_precursor_given_only_in_the_comment_is_read_from_it(tmp_path, comments, expected):
    path = tmp_path / "library.msp"
    path.write_text(f"Name: a\n{comments}\nNum Peaks: 1\n50 1\n")
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            list(read_spectra(path))
        return
    (spectrum,) = read_spectra(path)
    assert (spectrum.precursor_mz, spectrum.adduct, spectrum.charge) == expected
    from_comment = "PrecursorMZ:" not in comments
    assert (spectrum.meta.get("precursor_mz_source") == "comment") == from_comment
    assert spectrum.meta.get(comments.split(":")[0] if from_comment else "Comments") is not None


def test_peak_columns_split_at_whitespace_a_comma_or_a_semicolon(tmp_path):
    path = tmp_path / "columns.mgf"
    path.write_text('BEGIN IONS\nPEPMASS=100\n50.1, 10\n60.2 ,20\n70.3,30\n80.4;40\n90.5\t50\t"a;b"\nEND IONS\n')
    (spectrum,) = read_spectra(path)
    assert spectrum.peaks == ((50.1, 10.0), (60.2, 20.0), (70.3, 30.0), (80.4, 40.0), (90.5, 50.0))


@pytest.mark.parametrize("suffix, text, line, message", [
    ("mgf", "BEGIN IONS\nPEPMASS=100\nION=[M+H+\n50 1\nEND IONS\n", 3, "malformed adduct"),
    ("mgf", "BEGIN IONS\nPEPMASS=100\nCHARGE=1-\nION=[M+H]+\n50 1\nEND IONS\n", 4,
     "adduct [M+H]+ has charge +1, the charge field says -1"),
    ("mgf", "BEGIN IONS\nPEPMASS=100\nIONMODE=Negative\nION=[M+H]+\n50 1\nEND IONS\n", 4,
     "adduct [M+H]+ has charge +1, the ion mode is Negative"),
    ("mgf", "BEGIN IONS\nPEPMASS=100\nCHARGE=1+\nIONMODE=negative\n50 1\nEND IONS\n", 3,
     "charge 1+ disagrees with ion mode negative"),
    ("mgf", "BEGIN IONS\nPEPMASS=100\nCHARGE=2+ and 3+\n50 1\nEND IONS\n", 3, "charge must be a number"),
    ("mgf", "BEGIN IONS\nPEPMASS=abc\n50 1\nEND IONS\n", 2, "precursor m/z must be a number"),
    # Which of two precursors or adducts an entry means, its file does not say.
    ("mgf", "BEGIN IONS\nPEPMASS=100\nPEPMASS=200\n50 1\nEND IONS\n", 3,
     "PEPMASS given twice: '100' (line 2) and '200'"),
    ("msp", "Name: a\nPrecursorMZ: 100\nPrecursor_type: [M+H]+\nPrecursor_type: [M+Na]+\nNum Peaks: 1\n50 1\n", 4,
     "Precursor_type given twice: '[M+H]+' (line 3) and '[M+Na]+'"),
    ("mgf", "BEGIN IONS\nPEPMASS=100\n50 1\n", 1, "entry not closed by END IONS"),
    ("mgf", "BEGIN IONS\nPEPMASS=100\n50 -1\nEND IONS\n", 3, "peak m/z must be > 0 and intensity >= 0"),
    # A decimal comma once read as the peak (120, 808).
    ("mgf", "BEGIN IONS\nPEPMASS=166.0863\n120,0808 100\nEND IONS\n", 3, "expected a peak 'm/z intensity'"),
    ("msp", "Name: a\nPrecursorMZ: 100\nPrecursor_type: [M+H]+\nIon_mode: N\nNum Peaks: 1\n50 1\n", 3,
     "adduct [M+H]+ has charge +1, the ion mode is N"),
    ("txt", "ACCESSION: X\nMS$FOCUSED_ION: PRECURSOR_M/Z 100\nPK$NUM_PEAK: 2\nPK$PEAK: m/z int. rel.int.\n"
            "  50 1 999\n//\n", 3, "PK$NUM_PEAK says 2, the record has 1"),
])
def test_malformed_or_contradictory_entries_name_their_line(tmp_path, suffix, text, line, message):
    path = tmp_path / f"bad.{suffix}"
    path.write_text(text)
    with pytest.raises(ValueError) as error:
        list(read_spectra(path))
    assert str(error.value).startswith(f"{path}, line {line}: {message}")
    assert error.value.line == line


@pytest.mark.parametrize("text, failure", [
    ("", None),
    ("\n  \n", None),
    ("mz,intensity\n120.08,100\n", "no MS/MS spectrum in this mgf file"),
    ("BEGIN IONS\nPEPMASS=166.0863\nMSLEVEL=1\n166.0863 100\nEND IONS\n", "no MS/MS spectrum in this mgf file"),
])
def test_a_file_without_spectra_says_so_unless_it_is_empty(tmp_path, text, failure):
    path = tmp_path / "features.mgf"
    path.write_text(text)
    got = [str(item) for item in read_spectra(path, errors="record")]
    assert got == ([] if failure is None else [f"{path}: {failure} (MS1 entries are skipped)"])


def test_formats_by_extension_or_content(tmp_path):
    record = tmp_path / "record"
    record.write_text((DATA / "record.txt").read_text())
    assert spectrum_format(str(record)) == "massbank"
    assert spectrum_format(str(DATA / "spectra.msp")) == "msp"
    # Exports saved as .txt: read by what they hold.
    for name, expected in [("spectra.mgf", "mgf"), ("nist.msp", "msp"), ("massbank.txt", "massbank")]:
        text = tmp_path / f"export_{expected}.txt"
        text.write_text((DATA / name).read_text())
        assert spectrum_format(str(text)) == expected
    assert spectrum_format(str(tmp_path / "run.mzML.gz")) == "mzml"
    with pytest.raises(ValueError, match="format must be one of"):
        list(read_spectra(record, format="mzxml"))
    with pytest.raises(ValueError, match="errors must be one of"):
        list(read_spectra(record, errors="ignore"))


def test_doctests():
    import doctest
    from sumform import spectra
    result = doctest.testmod(spectra, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0 and result.attempted > 0


def test_mzml_yields_the_ms2_scans():
    pytest.importorskip("pymzml")
    spectra = list(read_spectra(DATA / "spectra.mzML"))
    assert [(s.precursor_mz, s.charge, s.peaks) for s in spectra] == [
        (166.0863, 1, ((91.0542, 15.0), (103.0542, 8.0), (120.0808, 100.0)))]
    assert spectra[0].adduct is None


def test_mzml_negative_scans_are_negative_with_or_without_a_charge_state():
    pytest.importorskip("pymzml")
    got = list(read_spectra(DATA / "negative.mzML", errors="record"))
    assert [(s.title, s.precursor_mz, s.charge, s.peaks) for s in got[:2]] == [
        ("2", 179.0561, -1, ((89.0244, 100.0), (161.0455, 40.0))), ("3", 179.0561, -1, ((89.0244, 100.0),))]


def test_mzml_scan_without_a_selected_ion_falls_back_to_the_isolation_window_and_says_so():
    # DIA scans and some converters give only the isolation window; the scan
    # was once refused, and a scan with neither or with two selected ions
    # must be reported rather than given some m/z.
    pytest.importorskip("pymzml")
    path = DATA / "negative.mzML"
    got = list(read_spectra(path, errors="record"))
    window = got[2]
    assert (window.title, window.precursor_mz, window.charge) == ("4", 166.0863, 1)
    assert {key: window.meta.get(key) for key in ("precursor_mz_source", "isolation window lower offset",
                                                   "isolation window upper offset")} == {
        "precursor_mz_source": "isolation window target m/z", "isolation window lower offset": "12.5",
        "isolation window upper offset": "12.5"}
    assert "precursor_mz_source" not in got[0].meta
    assert [str(error) for error in got[3:]] == [
        f"{path}, spectrum 5 (id 5): no precursor m/z: neither a selected ion m/z nor an isolation window "
        "target m/z",
        f"{path}, spectrum 6 (id 6): several precursors (selected ion m/z 179.0561, 181.0718): not one ion's "
        "fragments"]


def test_an_mzml_file_cut_short_gives_the_spectra_before_the_cut_then_one_error(tmp_path):
    # A copy or conversion broken off once ended the reading with pymzml's XML error.
    pytest.importorskip("pymzml")
    whole = (DATA / "negative.mzML").read_bytes()
    path = tmp_path / "cut.mzML"
    path.write_bytes(whole[:whole.index(b'<spectrum index="2"') + 40])
    *spectra, error = read_spectra(path, errors="record")
    assert [s.title for s in spectra] == ["2"]
    assert re.fullmatch(rf"{re.escape(str(path))}, line \d+: not readable as mzML after spectrum 2 \(.+\)", str(error))
    path.write_text("mz,intensity\n120.08,100\n")
    with pytest.raises(ValueError, match=r"cut.mzML, line 1: not readable as mzML \("):
        list(read_spectra(path))
