"""MS/MS scores of candidates: the fragment formulas against a literal
enumeration of subformulas, the tree's fragments as the issue defines them,
the edge cases of peak lists and the settings."""

import dataclasses
import itertools
import math

import pytest

from sumform import msms
from sumform.formula import MASSES, hill, parse_formula
from sumform.elements import ELECTRON_MASS, ISOTOPES

# Protonated phenylalanine: C9H12NO2+ 166.0863 and its textbook fragments.
PHENYLALANINE = [(120.0808, 100.0), (103.0542, 8.0), (91.0542, 15.0), (131.0491, 6.0), (148.0757, 3.0),
                 (77.0386, 4.0), (55.0, 2.0)]


def literal_subformulas(ion, charge, mz, ppm, tolerance):
    """Every subformula of the ion's counts whose m/z lies in the window (radicals included)."""
    names = sorted(ion)
    found = []
    for counts in itertools.product(*(range(ion[n] + 1) for n in names)):
        if not any(counts):
            continue
        atoms = dict(zip(names, counts))
        mass = sum(n * MASSES[name] for name, n in atoms.items())
        theoretical = (mass - charge * ELECTRON_MASS) / abs(charge)
        dbe = 1 + sum(n * ({"C": 4, "N": 3, "O": 2, "S": 2, "Na": 1}.get(name, 1) - 2)
                      for name, n in atoms.items()) / 2
        if abs(theoretical - mz) <= max(ppm * 1e-6 * mz, tolerance) and dbe >= -0.5:
            found.append(hill({k: v for k, v in atoms.items() if v}))
    return found


@pytest.mark.parametrize("formula, adduct, peaks", [
    ("C9H11NO2", "[M+H]+", PHENYLALANINE),
    ("C6H12O6", "[M+Na]+", [(185.0420, 30.0), (143.0315, 10.0), (113.0209, 5.0), (65.0, 1.0)]),
    ("C6H12O6", "[M-H]-", [(161.0455, 40.0), (89.0244, 100.0), (71.0139, 30.0), (59.0139, 60.0)]),
])
def test_explained_peaks_are_those_the_literal_enumeration_explains(formula, adduct, peaks):
    ion, charge = msms.ion_counts(formula, adduct)
    settings = msms.msms_settings("orbitrap")
    explainable = {mz for mz, _ in peaks if literal_subformulas(ion, charge, mz, settings["ppm"], settings["tolerance"])}
    match = msms.score_msms([formula], peaks, 10_000.0, adduct=adduct, scorer="explained")[0]
    assert {f.mz for f in match.fragments} == explainable
    total = sum(i for _, i in peaks)
    assert match.explained_intensity == pytest.approx(sum(i for mz, i in peaks if mz in explainable) / total)
    for f in match.fragments:
        assert f.formula in literal_subformulas(ion, charge, f.mz, settings["ppm"], settings["tolerance"])


def test_tree_fragments_hang_from_their_parents_by_their_losses():
    truth, wrong = msms.score_msms([("C9H11NO2", "[M+H]+"), ("C5H13NO2S", "[M+H]+")], PHENYLALANINE, 166.0863)
    assert truth.msms_score > wrong.msms_score
    ion, _ = msms.ion_counts("C9H11NO2", "[M+H]+")
    assert [f.mz for f in truth.fragments] == sorted(f.mz for f in truth.fragments)
    for f in truth.fragments:
        above = ion if f.parent is None else parse_formula(truth.fragments[f.parent].formula)
        assert f.parent is None or truth.fragments[f.parent].mz > f.mz
        child = parse_formula(f.formula)
        loss = {k: above.get(k, 0) - child.get(k, 0) for k in above}
        assert all(v >= 0 for v in loss.values())
        assert f.loss == hill({k: v for k, v in loss.items() if v})
        assert abs(f.ppm) < 5
    assert "C8H10N" in {f.formula for f in truth.fragments}
    with pytest.raises(dataclasses.FrozenInstanceError):
        truth.fragments[0].mz = 1.0


@pytest.mark.parametrize("formula, peak", [("C9H11NO2", 120.0808), ("C9H11NO2", 91.0542), ("C8H16N2O4S2", 120.0808)])
def test_a_match_is_worth_less_where_the_candidates_subformulas_hit_by_chance(formula, peak):
    """The chance term against its literal value: lambda is the count of the
    ion's subformulas within chance_window of the peak, scaled to the
    peak's own window; a one-peak tree differs by -ln(1 - exp(-lambda))."""
    ion, charge = msms.ion_counts(formula, "[M+H]+")
    settings = msms.msms_settings("orbitrap")
    wide = len(literal_subformulas(ion, charge, peak, settings["ppm"], settings["chance_window"]))
    expected = wide * max(settings["ppm"] * 1e-6 * peak, settings["tolerance"]) / settings["chance_window"]
    on, off = (msms.score_msms([formula], [(peak, 100.0)], 300.0, adduct="[M+H]+",
                               msms_settings={"chance_weight": w})[0] for w in (1.0, 0.0))
    assert len(on.fragments) == len(off.fragments) == 1
    assert on.msms_score - off.msms_score == pytest.approx(-math.log(-math.expm1(-expected)), rel=1e-9)


# Deprotonated PE 34:1 (C39H76NO8P): its ethanolamine head-group ions, the
# fatty-acid anions and two ketene losses; the formula without P explains
# the fatty acids as well.
PE_34_1 = [(140.0118, 13.0), (196.0380, 14.0), (255.2330, 380.0), (281.2486, 999.0), (452.2776, 49.0),
           (478.2938, 5.0)]


def test_head_group_ions_lift_the_phospholipid_over_a_formula_without_phosphorus():
    candidates = [("C39H76NO8P", "[M-H]-"), ("C41H71N3O7", "[M-H]-")]
    (truth, wrong), (plain_truth, plain_wrong) = (
        msms.score_msms(candidates, PE_34_1, 716.5236, instrument="qtof", msms_settings={"head_group": value})
        for value in (msms.msms_settings()["head_group"], 0.0))
    assert plain_truth.msms_score < plain_wrong.msms_score < truth.msms_score
    assert wrong == plain_wrong
    head = {f.formula: f for f in truth.fragments if f.formula in ("C2H7NO4P", "C5H11NO5P")}
    assert len(head) == 2 and head["C5H11NO5P"].parent is None
    # No head-group ion: the same atoms as a positive ion; phosphocholine of a
    # precursor too small to hold an acyl chain beside it (strychnine's
    # base peak, explained by a wrong formula with P and N).
    for candidate, peak, precursor in [(("C39H76NO8P", "[M+H]+"), 140.0118 - 2 * 0.000548579909, 718.5381),
                                       (("C14H27N2O5P", "[M+H]+"), 184.0727, 335.1754)]:
        on, off = (msms.score_msms([candidate], [(peak, 100.0)], precursor, instrument="qtof",
                                   msms_settings={"head_group": value})[0] for value in (20.0, 0.0))
        assert on == off and len(on.fragments) == 1


def profile_of(peaks, resolution, points=8):
    """Each peak as a profile: a Gaussian of FWHM m/z / resolution sampled at
    `points` per FWHM over +- 1.5 FWHM, off the sampling grid."""
    profile = []
    for mz, height in peaks:
        width = mz / resolution
        sigma = width / (2 * math.sqrt(2 * math.log(2)))
        for i in range(-3 * points // 2, 3 * points // 2 + 1):
            x = mz + (i + 0.37) * width / points
            profile.append((x, height * math.exp(-0.5 * ((x - mz) / sigma) ** 2)))
    return profile


def test_a_profile_list_is_explained_as_its_peaks_unless_centroiding_is_off():
    """PE 34:1 recorded in profile mode: centroided, the truth's tree explains
    each peak once, within a ppm of its m/z and at its height; with
    centroid_profile off each peak's samples are several pseudo-peaks that
    formulas of their own explain. The centroided list scores the same
    either way."""
    truth = [("C39H76NO8P", "[M-H]-")]
    score = lambda peaks, flag: msms.score_msms(truth, peaks, 716.5236, instrument="qtof",
                                                msms_settings={"centroid_profile": flag})[0]
    profile = profile_of(PE_34_1, msms.msms_settings("qtof")["resolution"])
    on, off = score(profile, True), score(profile, False)
    heights = dict(PE_34_1)
    nearest = [min(heights, key=lambda mz: abs(mz - f.mz)) for f in on.fragments]
    assert len(set(nearest)) == len(nearest) >= 5
    for f, mz in zip(on.fragments, nearest):
        assert abs(f.mz - mz) / mz < 1e-6 and f.intensity == pytest.approx(heights[mz], rel=0.01)
    assert len(off.fragments) > len(PE_34_1)
    assert score(PE_34_1, True) == score(PE_34_1, False)


def test_a_spectrum_off_by_more_than_its_window_is_recalibrated_and_one_within_it_is_not():
    off_by = 20e-6  # beyond the Q-TOF window of 10 ppm or 0.002 u above 100 m/z
    moved = [(mz * (1 + off_by), i) for mz, i in PHENYLALANINE]
    score = lambda peaks, span: msms.score_msms(["C9H11NO2"], peaks, 166.0863, adduct="[M+H]+", instrument="qtof",
                                                 msms_settings={"recalibration_span": span})[0]
    as_measured = score(PHENYLALANINE, 3.0)
    assert as_measured == score(PHENYLALANINE, 0.0)
    recalibrated, plain = score(moved, 3.0), score(moved, 0.0)
    assert len(plain.fragments) < len(recalibrated.fragments)
    assert [f.formula for f in recalibrated.fragments] == [f.formula for f in as_measured.fragments]
    assert [f.mz for f in recalibrated.fragments] == [mz * (1 + off_by) for mz in (f.mz for f in as_measured.fragments)]
    assert all(abs(f.ppm - 20) < 5 for f in recalibrated.fragments)


def ion_mz(formula):
    return math.fsum(n * MASSES[name] for name, n in parse_formula(formula).items()) - ELECTRON_MASS


def consistency(fragments, k, sigma_ppm=5.0, sigma_tolerance=0.001):
    """The deviation term from the fragments: the Gaussian log-likelihood of
    their deviations over sigma at their own variance, (squares + k) / (n + k)
    but at most 1, less that at sigma."""
    squares = 0.0
    for f in fragments:
        theoretical = f.mz / (1.0 + f.ppm * 1e-6)
        squares += ((f.mz - theoretical) / max(sigma_ppm * 1e-6 * f.mz, sigma_tolerance)) ** 2
    n = len(fragments)
    own = min((squares + k) / (n + k), 1.0)
    return -n / 2 * math.log(own) - squares / (2 * own) + squares / 2


def loss_mass_term(formula, settings):
    """ln LogNormal(mass; loss_mu, loss_sigma2) + loss_offset of a loss."""
    mass = sum(n * MASSES[e] for e, n in parse_formula(formula).items())
    mu, s2 = settings["loss_mu"], settings["loss_sigma2"]
    return -math.log(mass) - 0.5 * math.log(2 * math.pi * s2) - (math.log(mass) - mu) ** 2 / (2 * s2) \
        + settings["loss_offset"]


@pytest.mark.parametrize("peak, loss, parts", [
    ((120.0808, 100.0), "CH2O2", (("H2O", 4.17), ("CO", 3.17))),  # C8H10N+ by H2O + CO, unseen between
    ((148.0757, 100.0), "H2O", None),  # one common loss: unchanged
    ((91.0542, 100.0), "C2H5NO2", None),  # no two common losses make it
])
def test_two_common_losses_on_one_edge_score_as_the_weaker_less_one(peak, loss, parts):
    """Against the rule itself on a one-fragment tree (its loss from the
    precursor): the weaker of the two losses' edge scores (mass term and
    log-odds) less 1, in place of the sum's own mass term."""
    on, off = (msms.score_msms(["C9H11NO2"], [peak], 166.0863, adduct="[M+H]+",
                               msms_settings={"combined_losses": combined})[0] for combined in (True, False))
    assert [(f.loss, f.parent) for f in on.fragments] == [(f.loss, f.parent) for f in off.fragments] == [(loss, None)]
    settings = msms.msms_settings()
    expected = 0.0
    if parts:
        weaker = min(loss_mass_term(part, settings) + odds for part, odds in parts)
        expected = weaker - 1.0 - loss_mass_term(loss, settings)
        assert expected > 0.0
    assert on.msms_score - off.msms_score == pytest.approx(expected, abs=1e-9)


def subformula_pair_share(fragments):
    """The share of the fragments' pairs of which one is a subformula of the other."""
    atoms = [parse_formula(f.formula) for f in fragments]
    within = lambda a, b: all(n <= b.get(e, 0) for e, n in a.items())
    pairs = list(itertools.combinations(atoms, 2))
    return sum(within(a, b) or within(b, a) for a, b in pairs) / len(pairs)


def test_the_pair_consistency_weight_adds_the_share_of_related_fragment_pairs():
    """The candidate term against its literal value over all pairs of the
    tree's fragments (siblings too); the tree itself is the same."""
    weight = 3.0
    (on,), (off,) = (msms.score_msms(["C9H11NO2"], PHENYLALANINE, 166.0863, adduct="[M+H]+",
                                     msms_settings={"pair_consistency": w}) for w in (weight, 0.0))
    assert on.fragments == off.fragments and len(on.fragments) >= 4
    share = subformula_pair_share(on.fragments)
    assert 0.0 < share < 1.0
    assert on.msms_score - off.msms_score == pytest.approx(weight * share, rel=1e-9)


@pytest.mark.parametrize("instrument, shift_ppm, sigma", [
    ("orbitrap", 0.0, {}),
    ("orbitrap", 1.5, {}),
    ("orbitrap", 3.0, {"sigma_ppm": 1.0, "sigma_tolerance": 1e-4}),  # wider than sigma: 0, not a reward
    ("qtof", 0.0, {}),
])
def test_a_trees_deviations_score_by_how_tightly_they_cluster(instrument, shift_ppm, sigma):
    """The term against its literal value on the tree's own fragments (the
    tree is the same with it and without); off by default on a Q-TOF."""
    peaks = [(mz * (1 + shift_ppm * 1e-6), i) for mz, i in PHENYLALANINE]
    k = msms.msms_settings(instrument)["deviation_prior_peaks"]
    on, off = (msms.score_msms(["C9H11NO2"], peaks, 166.0863, adduct="[M+H]+", instrument=instrument,
                               msms_settings={**sigma, **settings})[0]
               for settings in ({}, {"deviation_prior_peaks": 0.0}))
    assert on.fragments == off.fragments and len(on.fragments) >= 4
    if instrument == "qtof":
        assert k == 0.0 and on == off
        return
    settings = {**msms.msms_settings(instrument), **sigma}
    expected = consistency(on.fragments, k, settings["sigma_ppm"], settings["sigma_tolerance"])
    assert k > 0.0 and (expected > 0.0) == (not sigma)
    assert on.msms_score - off.msms_score == pytest.approx(expected, rel=1e-9, abs=1e-9)


def test_an_isobaric_swap_of_ccl_for_po_spreads_the_deviations_the_truth_keeps_tight():
    """2-chloro-N,N-dimethyl-3-oxobutanamide against C5H10NO3P (PO for CCl,
    0.18 mDa lighter), a pair the formula prior decided for the wrong one:
    the truth's fragments at their exact m/z, two of them keeping the CCl.
    The wrong formula explains every peak, those two by their PO isobars
    0.18 mDa off; the consistency term widens the truth's lead."""
    fragments = {"C2H6N": 999.0, "C4H6ClO": 300.0, "C3H4Cl": 100.0, "C4H8NO": 200.0, "C3H8N": 150.0}
    peaks = [(ion_mz(f), i) for f, i in fragments.items()]
    precursor = ion_mz("C6H11ClNO2")
    (truth, wrong), (plain_truth, plain_wrong) = (
        msms.score_msms(["C6H10ClNO2", "C5H10NO3P"], peaks, precursor, adduct="[M+H]+", msms_settings=settings)
        for settings in (None, {"deviation_prior_peaks": 0.0}))
    assert len(wrong.fragments) == len(truth.fragments) == len(fragments)
    assert {f.formula for f in wrong.fragments} >= {"C3H6O2P", "C2H4OP"}
    gain = lambda on, off: on.msms_score - off.msms_score
    assert gain(truth, plain_truth) > gain(wrong, plain_wrong) + 0.3


def halogen_isotope_term(match, listed, end):
    """The M+2 term written out: each fragment holding Cl or Br whose M+2
    peak is listed (the spacing of the halogen giving most of it above the
    fragment, within the window, at 1/2 to 2 times its halogens' summed
    ratio) adds -ln(1 - exp(-lambda)), lambda the listed peaks per u from
    the lightest to ``end`` times the window's width. ``listed``: the peaks
    as preprocessing leaves them, isotope peaks included."""
    steps = {element: (ISOTOPES[heavy].mass - ISOTOPES[light].mass, ISOTOPES[heavy].abundance / ISOTOPES[light].abundance)
             for element, light, heavy in (("Cl", "[35Cl]", "[37Cl]"), ("Br", "[79Br]", "[81Br]"))}
    density = len(listed) / (end - min(m for m, _ in listed))
    total = 0.0
    for f in match.fragments:
        counts = parse_formula(f.formula)
        shares = [(counts[e] * ratio, spacing) for e, (spacing, ratio) in steps.items() if counts.get(e)]
        if not shares:
            continue
        ratio, spacing = sum(share for share, _ in shares), max(shares)[1]
        target = f.mz + spacing
        half = max(5e-6 * target, 0.001)
        if any(abs(m - target) <= half and ratio / 2 <= i / f.intensity <= ratio * 2 for m, i in listed):
            total -= math.log(1 - math.exp(-density * 2 * half))
    return total


def m_plus_2(fragment, element, relative, intensity):
    spacing = ISOTOPES[{"Cl": "[37Cl]", "Br": "[81Br]"}[element]].mass - ISOTOPES[{"Cl": "[35Cl]", "Br": "[79Br]"}[element]].mass
    return ion_mz(fragment) + spacing, relative * intensity


# Diclofenac's fragments (C14H11Cl2NO2, [M+H]+) and 4-bromobenzoic acid's.
DICLOFENAC = ("C14H11Cl2NO2", {"C14H10Cl2N": 30.0, "C13H10Cl2N": 100.0, "C13H9ClN": 40.0, "C13H8N": 20.0})
BROMOBENZOIC = ("C7H5BrO2", {"C7H4BrO": 100.0, "C6H4Br": 40.0})


@pytest.mark.parametrize("compound, heavy, counted", [
    (DICLOFENAC, [("C13H10Cl2N", "Cl", 0.64)], True),
    (DICLOFENAC, [("C13H10Cl2N", "Cl", 0.2)], False),
    (DICLOFENAC, [], False),
    (DICLOFENAC, [("C13H10Cl2N", "Cl", 0.6), ("C13H9ClN", "Cl", 0.33), ("C14H10Cl2N", "Cl", 0.1)], True),
    (BROMOBENZOIC, [("C7H4BrO", "Br", 0.97)], True),
    (BROMOBENZOIC, [("C7H4BrO", "Br", 0.32)], False),
], ids=["Cl2 at its ratio", "Cl2 ratio off", "Cl2 M+2 absent", "Cl and Cl2, one off", "Br at its ratio",
        "Br at Cl's ratio"])
def test_the_fragments_m_plus_2_term_is_the_plain_references(compound, heavy, counted):
    formula, fragments = compound
    peaks = [(ion_mz(f), i) for f, i in fragments.items()] + [m_plus_2(f, e, r, fragments[f]) for f, e, r in heavy]
    precursor = ion_mz(formula + "H")
    on, off = (msms.score_msms([formula], peaks, precursor, adduct="[M+H]+", msms_settings={"fragment_isotopes": flag})[0]
               for flag in (True, False))
    assert on.fragments == off.fragments
    term = halogen_isotope_term(on, peaks, precursor - msms.msms_settings()["precursor_margin"])
    assert (term > 0) == counted
    assert on.msms_score - off.msms_score == pytest.approx(term, rel=1e-9, abs=1e-12)


def test_a_split_m_plus_2_peak_counts_as_the_peak_preprocessing_merges():
    """C13H9ClN+'s M+2 peak recorded as three peaks closer than the
    resolution, each under half its ratio: the M+2 lookup reads the
    preprocessed list, where they are one peak at 0.32 of the fragment."""
    formula, fragments = DICLOFENAC
    peaks = [(ion_mz(f), i) for f, i in fragments.items()]
    mz, intensity = m_plus_2("C13H9ClN", "Cl", 0.32, fragments["C13H9ClN"])
    split = [(mz + d, intensity / 3) for d in (-1e-4, 0.0, 1e-4)]
    precursor = ion_mz(formula + "H")
    end = precursor - msms.msms_settings()["precursor_margin"]
    on, off = (msms.score_msms([formula], peaks + split, precursor, adduct="[M+H]+",
                               msms_settings={"fragment_isotopes": flag})[0] for flag in (True, False))
    merged = halogen_isotope_term(on, peaks + [(math.fsum(m for m, _ in split) / 3, intensity)], end)
    assert merged > 0 and halogen_isotope_term(on, peaks + split, end) == 0
    assert on.msms_score - off.msms_score == pytest.approx(merged, rel=1e-9)


def test_chlorine_isotope_peaks_tell_the_truth_from_its_po_isobar():
    """The pair above with the 37Cl peaks of the truth's two CCl fragments
    (preprocessing leaves them out of the tree): each adds a chance match's
    evidence to the truth; the PO isobar explains neither."""
    fragments = {"C2H6N": 999.0, "C4H6ClO": 300.0, "C3H4Cl": 100.0, "C4H8NO": 200.0, "C3H8N": 150.0}
    peaks = [(ion_mz(f), i) for f, i in fragments.items()]
    heavy = [m_plus_2(f, "Cl", 0.32, fragments[f]) for f in ("C4H6ClO", "C3H4Cl")]
    precursor = ion_mz("C6H11ClNO2")
    (truth, wrong), (plain_truth, plain_wrong) = (
        msms.score_msms(["C6H10ClNO2", "C5H10NO3P"], listed, precursor, adduct="[M+H]+")
        for listed in (peaks + heavy, peaks))
    assert (truth.fragments, wrong.fragments) == (plain_truth.fragments, plain_wrong.fragments)
    assert truth.msms_score - plain_truth.msms_score > 10
    assert wrong.msms_score == plain_wrong.msms_score


def test_a_sodium_adducts_fragments_may_keep_the_sodium():
    match = msms.score_msms(["C6H12O6"], [(185.0420, 30.0), (143.0315, 10.0)], 203.0526, adduct="[M+Na]+")[0]
    assert {f.formula for f in match.fragments} == {"C6H10NaO5", "C4H8NaO4"}


@pytest.mark.parametrize("scorer", msms.SCORERS)
@pytest.mark.parametrize("peaks", [[], [(120.0808, 100.0)], [(170.0, 5.0)], "120.0808:100"],
                         ids=["empty", "one explained", "only above the precursor", "text"])
def test_short_lists_score_as_no_fragments_or_one(scorer, peaks):
    match = msms.score_msms([("C9H11NO2", "[M+H]+")], peaks, 166.0863, scorer=scorer)[0]
    if peaks in ([], [(170.0, 5.0)]):
        assert match == msms.NO_FRAGMENTS
    else:
        assert [f.formula for f in match.fragments] == ["C8H10N"]
        assert match.explained_intensity == 1.0


@pytest.mark.parametrize("peaks, where", [
    ([(120.0, 1.0), (math.nan, 1.0)], "peak 2"),
    ([(120.0, -1.0)], "peak 1"),
    ([(120.0, 1.0), (121.0, 2.0), (math.inf, 1.0)], "peak 3"),
    ([(120.0, 1.0), ("121", 1.0)], "peak 2"),
    ([(120.0, 1.0), (121.0,)], "peak 2"),
    ("120.0:1, 121.0", "peak 2"),
    ("120.0:1, 121.0:nan", "peak 2"),
    (42, "pairs"),
])
def test_bad_peaks_raise_a_peak_list_error_naming_the_peak(peaks, where):
    with pytest.raises(msms.PeakListError, match=where):
        msms.score_msms(["C9H11NO2"], peaks, 166.0863, adduct="[M+H]+")
    assert issubclass(msms.PeakListError, ValueError)


def test_bad_numpy_peaks_are_named_and_a_million_are_cut_to_the_strongest():
    numpy = pytest.importorskip("numpy")
    bad = numpy.array([[120.0, 1.0], [121.0, numpy.nan]])
    with pytest.raises(msms.PeakListError, match="peak 2"):
        msms.score_msms(["C9H11NO2"], bad, 166.0863, adduct="[M+H]+")
    rng = numpy.random.default_rng(18)
    many = numpy.column_stack([rng.uniform(50, 160, 10**6), rng.uniform(0, 1, 10**6)])
    many[0] = (120.0808, 10.0)  # the strongest, explained
    match = msms.score_msms(["C9H11NO2"], many, 166.0863, adduct="[M+H]+", msms_settings={"resolution": 0.0})[0]
    assert "C8H10N" in {f.formula for f in match.fragments}


@pytest.mark.parametrize("settings, message", [
    ({"ppm_window": 5}, "unknown msms setting"),
    ({"ppm": "5"}, "finite number"),
    ({"ppm": -1.0}, ">= 0"),
    ({"max_peaks": 2.5}, "integer"),
    ({"radicals": 1}, "True or False"),
    ({"centroid_profile": "yes"}, "True or False"),
    ({"noise_floor": 1.5}, "between 0 and 1"),
    ({"msms_weight": -1.0}, ">= 0"),
    ([("ppm", 5)], "mapping"),
])
def test_bad_settings_are_named(settings, message):
    with pytest.raises(ValueError, match=message):
        msms.score_msms(["C9H11NO2"], PHENYLALANINE, 166.0863, adduct="[M+H]+", msms_settings=settings)


def test_radicals_can_be_refused_and_impossible_ions_score_minus_infinity():
    radical = [(78.0464, 10.0)]  # C6H6+. of protonated phenylalanine
    kept = msms.score_msms(["C9H11NO2"], radical, 166.0863, adduct="[M+H]+", scorer="explained")[0]
    refused = msms.score_msms(["C9H11NO2"], radical, 166.0863, adduct="[M+H]+", scorer="explained",
                              msms_settings={"radicals": False})[0]
    assert [f.formula for f in kept.fragments] == ["C6H6"]
    assert refused.fragments == ()
    assert msms.score_msms(["CCl4"], radical, 152.0, adduct="[M-H]-")[0].msms_score == -math.inf


def test_doctests():
    import doctest
    result = doctest.testmod(msms, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0 and result.attempted > 0
