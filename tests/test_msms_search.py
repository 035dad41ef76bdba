"""Searches with an MS/MS spectrum: the candidates' MS/MS fields and the
score they go into, the same in find, find_many, find_iter, frames and Dask,
and what they refuse."""

import math
import pickle

import pytest

import sumform
from sumform.errors import PeakListError, SumformError
from sumform.msms import msms_settings, score_msms

WIDE = "C0-100 H0-200 N0-10 O0-20 P0-5 S0-5 F0-10 Cl0-6 Br0-4 I0-4"
# Taurine [M+H]+ (MassBank MSBNK-Antwerp_Univ-METOX_P101002_EF88, CC BY, da
# Silva KM, Iturrospe E, van de Lavoir M, Robeyns R, University of Antwerp),
# searched at its theoretical m/z: mass and prior put a decoy first.
TAURINE = dict(mz=126.021941, adduct="[M+H]+", formula="C2H7NO3S",
               peaks=[(44.0498, 999.0), (46.0655, 6.0), (64.9695, 108.0), (80.0459, 11.0), (108.0095, 18.0),
                      (108.9932, 16.0)],
               annotation={44.0498: "C2H6N", 64.9695: "HO2S", 108.0095: "C2H6NO2S", 108.9932: "C2H5O3S"})
# Protonated phenylalanine and its textbook fragments.
PHENYLALANINE = dict(mz=166.0863, adduct="[M+H]+", peaks="120.0808:100, 103.0542:8, 91.0542:15, 77.0386:4")
OPTIONS = dict(ppm=5, elements=WIDE)
WEIGHT = msms_settings()["msms_weight"]  # of the MS/MS score in find's score


def search(compound, **options):
    return sumform.find(compound["mz"], adduct=compound["adduct"], msms=compound["peaks"], **OPTIONS, **options)


def test_the_spectrum_moves_the_right_formula_first_with_the_records_fragments():
    by_mass = sumform.find(TAURINE["mz"], adduct="[M+H]+", msms=[], **OPTIONS)
    assert len(by_mass) == 3 and by_mass[0].formula != TAURINE["formula"]
    found = search(TAURINE)
    assert found[0].formula == TAURINE["formula"]
    assert sorted(c.formula for c in found) == sorted(c.formula for c in by_mass)
    assert [c.score for c in found] == sorted((c.score for c in found), reverse=True)
    # The tree's fragments are the record's own annotations, the base peak's among them.
    explained = {f.mz: f.formula for f in found[0].fragments}
    assert 44.0498 in explained and all(TAURINE["annotation"].get(mz, formula) == formula
                                        for mz, formula in explained.items())
    assert 0.9 < found[0].explained_intensity <= 1.0
    # The score adds the weighted MS/MS score to what the search without fragments gives.
    before = {c.formula: c.score for c in by_mass}
    assert all(c.score == pytest.approx(before[c.formula] + WEIGHT * c.msms_score, abs=1e-12) for c in found)


@pytest.mark.parametrize("scorer", ["tree", "explained", "genform"])
def test_the_fields_are_those_score_msms_gives_the_candidates(scorer):
    found = search(PHENYLALANINE, msms_scorer=scorer, instrument="qtof", msms_settings={"max_peaks": 3})
    matches = score_msms(found, PHENYLALANINE["peaks"], PHENYLALANINE["mz"], scorer=scorer, instrument="qtof",
                         msms_settings={"max_peaks": 3})
    assert [(c.msms_score, c.explained_intensity, c.fragments) for c in found] == [
        (m.msms_score, m.explained_intensity, m.fragments) for m in matches]
    assert found[0].formula == "C9H11NO2" and len(found[0].fragments) == 3


@pytest.mark.parametrize("msms, expected", [
    (None, (None, None, None)),
    ([], (0.0, 0.0, ())),
    ("166.0863:100", (0.0, 0.0, ())),  # the precursor alone: no fragment peak
])
def test_without_fragments_every_candidate_scores_zero_and_without_a_spectrum_none(msms, expected):
    found = sumform.find(PHENYLALANINE["mz"], adduct="[M+H]+", msms=msms, **OPTIONS)
    assert found and {(c.msms_score, c.explained_intensity, c.fragments) for c in found} == {expected}
    assert all((c.score is None) == (msms is None) for c in found)


def test_with_peaks_the_score_adds_the_weighted_msms_score_to_the_isotope_score():
    peaks = sumform.isotope_pattern("C9H11NO2", "[M+H]+")[:3]
    options = dict(adduct="[M+H]+", peaks=peaks, **OPTIONS)
    isotope_only = {c.formula: c for c in sumform.find(peaks[0][0], **options)}
    found = sumform.find(peaks[0][0], msms=PHENYLALANINE["peaks"], **options)
    assert found[0].formula == "C9H11NO2" and found[0].isotope_score is not None
    for c in found:
        alone = isotope_only[c.formula]
        assert (c.isotope_score, c.explained) == (alone.isotope_score, alone.explained)
        if math.isinf(alone.score):  # outside the isotope score's shortlist: no MS/MS score either
            assert (c.score, c.msms_score, c.fragments) == (-math.inf, -math.inf, None)
        else:
            assert c.score == pytest.approx(alone.score + WEIGHT * c.msms_score, abs=1e-12)


@pytest.mark.parametrize("weight", [0.0, 0.5, 2.0])
def test_msms_weight_scales_the_msms_part_of_the_score_and_nothing_else(weight):
    by_mass = sumform.find(TAURINE["mz"], adduct="[M+H]+", msms=[], **OPTIONS)
    full = {c.formula: c for c in search(TAURINE, msms_settings={"msms_weight": 1.0})}
    found = search(TAURINE, msms_settings={"msms_weight": weight})
    for c in found:
        same = full[c.formula]
        assert (c.msms_score, c.explained_intensity, c.fragments) == (
            same.msms_score, same.explained_intensity, same.fragments)
        assert c.score == pytest.approx(same.score - same.msms_score + weight * same.msms_score, abs=1e-12)
    if weight == 0.0:  # the spectrum no longer ranks: mass and prior's order
        assert [c.formula for c in found] == [c.formula for c in by_mass]


def test_outside_the_shortlist_the_msms_fields_are_missing_and_follow_by_error():
    pandas = pytest.importorskip("pandas")
    full = search(TAURINE)
    found = search(TAURINE, score_settings={"fine_structure_candidates": 1})
    listed, rest = found[0], found[1:]
    # The one the pre-ranking (mass term and prior) puts first.
    assert listed.formula == sumform.find(TAURINE["mz"], adduct="[M+H]+", msms=[], **OPTIONS)[0].formula
    assert listed == next(c for c in full if c.formula == listed.formula)
    assert rest and all((c.score, c.msms_score, c.explained_intensity, c.fragments) == (
        -math.inf, -math.inf, None, None) for c in rest)
    assert [abs(c.error) for c in rest] == sorted(abs(c.error) for c in rest)
    values = rest[0].output_values(msms=True)
    assert (values["score"], values["msms_score"], values["explained_intensity"]) == (None, None, None)
    assert "msms_score" not in rest[0].output_values()
    frame = sumform.to_frame(found)
    assert frame["msms_score"].isna().tolist() == [False] + [True] * len(rest)
    assert frame["fragments"].tolist() == [c.fragments for c in found]
    first = full[0].fragments[0]
    assert full[0].fragment_records()[0] == dict(mz=first.mz, intensity=first.intensity, formula=first.formula,
                                                 loss=first.loss, ppm=first.ppm, parent=first.parent)
    assert rest[0].fragment_records() is None


def test_candidates_with_fragments_stay_immutable_equal_hashable_and_picklable():
    found = search(PHENYLALANINE)
    again = search(PHENYLALANINE)
    assert isinstance(found, sumform.CandidateList) and found == again
    assert {hash(c) for c in found} == {hash(c) for c in again}
    assert pickle.loads(pickle.dumps(found)) == list(found)
    first = found[0]
    assert sumform.Candidate(*(getattr(first, name) for name in first.FIELDS)) == first
    changed = list(getattr(first, name) for name in first.FIELDS)
    changed[first.FIELDS.index("fragments")] = first.fragments[1:]
    assert sumform.Candidate(*changed) != first
    with pytest.raises(AttributeError):
        first.msms_score = 0.0
    with pytest.raises(Exception):
        first.fragments[0].formula = "C"


def test_batches_frames_and_dask_agree_with_find_row_for_row():
    spectra = [TAURINE, PHENYLALANINE, dict(PHENYLALANINE, peaks=None)]
    masses = [s["mz"] for s in spectra]
    options = dict(adduct="[M+H]+", **OPTIONS)
    expected = [sumform.find(s["mz"], msms=s["peaks"], **options) for s in spectra]
    assert sumform.find_many(masses, msms=[s["peaks"] for s in spectra], threads=2, **options) == expected
    # sort="score" holds for the masses with a spectrum; the one without sorts by error.
    assert sumform.find_many(masses, msms=[s["peaks"] for s in spectra], sort="score", **options) == expected
    assert list(sumform.find_iter(iter(masses * 2), msms=iter([s["peaks"] for s in spectra] * 2), threads=2,
                                  **options)) == expected * 2
    recorded = sumform.find_many(masses, msms=[s["peaks"] for s in spectra[:1]] + ["120.0:nan", None],
                                 errors="record", **options)
    assert recorded[0] == expected[0] and recorded[2] == expected[2]
    assert isinstance(recorded[1], PeakListError) and str(recorded[1]).startswith("msms[1]: msms peak 1")
    # A result beyond the budget, made on a worker, stands in its place too.
    most = len(expected[1])
    assert len(expected[0]) > most
    over = sumform.find_many(masses, msms=[s["peaks"] for s in spectra], errors="record", threads=2,
                             max_candidates=most, **options)
    assert isinstance(over[0], sumform.CandidateLimitError) and over[1:] == expected[1:]
    pandas = pytest.importorskip("pandas")
    rows = pandas.DataFrame({"mz": masses, "spectrum": [s["peaks"] for s in spectra]})
    joined = sumform.find_frame(rows, msms_column="spectrum", **options)
    for position, result in enumerate(expected):
        part = joined[joined.index == position]
        assert part["formula"].tolist() == [c.formula for c in result]
        assert part["score"].tolist() == pytest.approx([c.score if c.score is not None else math.nan
                                                        for c in result], nan_ok=True)
        assert part["fragments"].tolist() == [c.fragments for c in result]
    dd = pytest.importorskip("dask.dataframe")
    import sumform.dask as sumform_dask

    lazy = sumform_dask.find_frame(dd.from_pandas(rows, npartitions=2), msms_column="spectrum", **options)
    pandas.testing.assert_frame_equal(lazy.compute(), joined)


@pytest.mark.parametrize("options, error, message", [
    (dict(msms="120.08:nan"), PeakListError, "msms peak 1"),
    (dict(msms=[(120.08, 10.0), (-91.05, 1.0)]), PeakListError, "msms peak 2"),
    (dict(msms=[(120.08, math.inf)]), PeakListError, "msms peak 1"),
    (dict(msms=[(120.08, "10")]), PeakListError, "must be numbers"),
    (dict(msms=[(120.08, 10.0)], adduct=None), SumformError, "precursor's ion"),
    (dict(msms=[], msms_scorer="sirius"), SumformError, "scorer"),
    (dict(msms=[], msms_settings={"ppm": -1}), SumformError, "ppm"),
    (dict(msms=[], msms_settings={"tree_depth": 3}), SumformError, "unknown msms setting"),
    (dict(msms=[], as_array=True), SumformError, "as_array"),
])
def test_bad_spectra_and_options_are_refused_by_name(options, error, message):
    options = {"adduct": "[M+H]+", **OPTIONS, **options}
    with pytest.raises(error, match=message):
        sumform.find(PHENYLALANINE["mz"], **options)


def test_batches_name_the_spectrum_they_refuse():
    options = dict(adduct="[M+H]+", **OPTIONS)
    with pytest.raises(PeakListError, match=r"msms\[1\]: msms peak 2"):
        sumform.find_many([166.0863] * 2, msms=[None, "120.0:1,91.0:-1"], **options)
    with pytest.raises(SumformError, match="one spectrum per mass"):
        sumform.find_many([166.0863] * 2, msms=PHENYLALANINE["peaks"], **options)
    with pytest.raises(SumformError, match="one spectrum per mass"):
        sumform.find_many([166.0863] * 2, msms=[None], **options)
    with pytest.raises(SumformError, match="no spectrum for mass 1"):
        list(sumform.find_iter(iter([166.0863] * 2), msms=iter([None]), **options))
    pandas = pytest.importorskip("pandas")
    rows = pandas.DataFrame({"mz": [166.0863] * 2, "spectrum": [None, "91.0:x"]}, index=["a", "b"])
    with pytest.raises(PeakListError, match="row 'b', column 'spectrum'"):
        sumform.find_frame(rows, msms_column="spectrum", **options)


def test_a_spectrum_search_pays_the_monoisotopic_penalty_only_when_asked():
    # Without peaks the penalty for F, P and I is off by default (the
    # fragments count them); one passed explicitly still applies.
    mz, peaks = 381.0795, PHENYLALANINE["peaks"]
    options = dict(OPTIONS, adduct="[M+H]+", elements="C0-30 H0-60 N0-5 O0-10 P0-2 F0-3")

    def scores(**extra):
        return {c.formula: c.score for c in sumform.find(mz, msms=peaks, **options, **extra)}

    default, off, asked = scores(), scores(monoisotopic_penalty=(0, 0)), scores(monoisotopic_penalty=(2.0, 0.3))
    assert default == off
    with_fp = [f for f in default if ("F" in f or "P" in f) and default[f] > -math.inf]
    assert with_fp and all(asked[f] < default[f] for f in with_fp)
    assert all(asked[f] == default[f] for f in default if f not in with_fp)


@pytest.mark.parametrize("options", [dict(adduct=["[M+H]+", "[M+Na]+"]), dict(adduct="[M+H]+", prior=None),
                                     dict(adduct="[M+H]+", monoisotopic_penalty=(0.5, 1.0), prior="default")],
                         ids=["two adducts", "no prior", "own monoisotopic penalty"])
def test_the_core_prior_ranks_a_spectrum_search_as_the_python_prior(monkeypatch, options):
    from sumform import scoring

    def fields(candidates):
        return [(c.formula, c.adduct, c.score, c.msms_score) for c in candidates]

    mz, peaks = 381.0795, PHENYLALANINE["peaks"]
    fast = sumform.find(mz, msms=peaks, **OPTIONS, **options)
    monkeypatch.setattr(scoring, "_core_prior_terms", lambda prior, tables: None)
    assert fields(sumform.find(mz, msms=peaks, **OPTIONS, **options)) == fields(fast)


def test_a_dumped_spectrum_ranks_again_as_find_ranked_it_at_any_weight():
    """The benchmark's --dump parts (score without the weighted MS/MS part,
    msms_score) give find's ranks again: at the weight they were found
    with and, at weight 0, the ranks without fragments."""
    pytest.importorskip("numpy")
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
    try:
        import msms as bench
    finally:
        sys.path.pop(0)
    record = {"track": "rmassbank", "inchikey14": "XOAAWQZATWQOTB"}
    found = search(TAURINE)
    by_mass = sumform.find(TAURINE["mz"], adduct="[M+H]+", msms=[], **OPTIONS)
    truth = [c.formula for c in found].index(TAURINE["formula"])
    entry = bench.dump_entry(record, found, truth, WEIGHT)
    assert bench.truth_rank(entry, WEIGHT, bench.SHORTLIST) == bench.rank_of([c.score for c in found], truth) == 1
    mass_truth = [c.formula for c in by_mass].index(TAURINE["formula"])
    assert bench.truth_rank(entry, 0.0, bench.SHORTLIST) == bench.rank_of([c.score for c in by_mass], mass_truth) > 1
