"""Rules on M, the default rule set, isotope patterns and scores from measured
peaks, and the picture of them."""

import math
import random
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import sumform
from sumform import _core, rules, scoring

# ---------------------------------------------------------------- rules

# name, formula of M, adduct (None: neutral); each must pass the default and
# both golden sets.
REAL = [
    ("glucose", "C6H12O6", "[M+H]+"),
    ("ethanol: saturated acyclic", "C2H6O", "[M+H]+"),
    ("glycerol", "C3H8O3", "[M+Na]+"),
    ("sorbitol", "C6H14O6", "[M-H]-"),
    ("glycerophosphocholine, zwitterion", "C8H20NO6P", "[M+H]+"),
    ("chlorpromazine: odd Cl", "C17H19ClN2S", "[M+H]+"),
    ("fluoxetine: odd F", "C17H18F3NO", "[M+H]+"),
    ("atrazine", "C8H14ClN5", "[M+H]+"),
    ("ketamine", "C13H16ClNO", "[M+H]+"),
    ("ciprofloxacin", "C17H18FN3O3", "[M+H]+"),
    ("clozapine", "C18H19ClN4", "[M+H]+"),
    ("sodium dodecyl sulfate", "C12H25NaO4S", "[M+Na]+"),
    ("reserpine", "C33H40N2O9", "[M+H]+"),
    ("PC 16:0/18:1", "C42H82NO8P", "[M+H]+"),
    ("tetrabromobisphenol A", "C15H12Br4O2", "[M-H]-"),
    ("glucose, 5 TMS", "C21H52O6Si5", None),
    ("glycine, 2 TMS", "C8H21NO2Si2", "[M]+."),
    ("choline: intrinsic cation, dbe -0.5", "C5H14NO", "[M]+"),
    ("benzene", "C6H6", None),
    ("ethane: SENIOR's equality", "C2H6", None),
]


@pytest.mark.parametrize("text, adduct", [c[1:] for c in REAL], ids=[c[0] for c in REAL])
def test_real_formulas_pass_the_default_and_the_golden_rules(text, adduct):
    for rule in ("default", "golden", "golden-extended"):
        assert rules.passes(text, rule, adduct), rule


# formula, adduct, rule, whether it passes: each rule's boundary values.
BOUNDARIES = [
    ("C15H16F3N4", "[M+H]+", "even-electron", False),  # odd-electron M
    ("C5H14NO", "[M+H]+", "even-electron", False),  # choline is no neutral M
    ("C5H14NO", "[M]+", "even-electron", True),
    ("CH3", "[M]+", "even-electron", True),  # the methyl cation
    ("CCuN", None, "even-electron", True),  # copper(I) cyanide: Cu's parity is ambiguous
    ("CCuN", None, "nitrogen", False),
    ("C26H171NO3P2", "[M+H]+", "rdbe", False),  # dbe -57
    ("C2H6", None, "rdbe", True),  # dbe 0
    ("C5H15NO", "[M]+", "rdbe", False),  # dbe -1 < -0.5
    ("CH2", None, "senior", False),  # valence sum 6 < 2 x 4
    ("O", None, "senior", False),
    ("H2", None, "senior", True),
    ("C10H31N9", None, "hc-ratio", True),  # H/C 3.1
    ("C10H32N10", None, "hc-ratio", False),  # H/C 3.2
    ("C10H32N10", None, "hc-ratio-extended", True),
    ("C10H2N6O4", None, "hc-ratio", True),  # H/C 0.2
    ("C10H1N7O4", None, "hc-ratio", False),  # H/C 0.1
    ("C10H1N7O4", None, "hc-ratio-extended", True),
    ("C5H2Cl4O2", None, "hetero-ratios", True),  # Cl/C 0.8
    ("C5HCl5O", None, "hetero-ratios", False),  # Cl/C 1.0
    ("C5HCl5O", None, "hetero-ratios-extended", True),
    ("C8HF15O2", None, "hetero-ratios", False),  # PFOA: F/C 1.875 > 1.5
    ("C8H18O4Si2", None, "hetero-ratios", False),  # oxalic acid 2 TMS: O/C 2 once the TMS are off
    ("C8H18O4Si2", None, "hetero-ratios-extended", True),
    ("H3O4P", None, "hetero-ratios", True),  # no carbon: no ratio
    ("C6HBr5O", None, "element-counts", True),  # 483 Da, Br 5
    ("C2Br6", None, "element-counts", False),  # 498 Da, Br 6 > 5
    ("C6Br6", None, "element-counts", True),  # 546 Da: the next band allows 8
    ("C20H30N2O8P2S2", None, "hnops", True),
    ("C20H30N2O8P2S3", None, "hnops", False),  # N, O, P, S > 1: S < 3
    ("C20H30N4O8P2S2", None, "hnops", False),  # P, S, N > 1: N < 4
]


@pytest.mark.parametrize("text, adduct, rule, expected", BOUNDARIES, ids=[f"{c[2]} {c[0]}" for c in BOUNDARIES])
def test_rule_boundaries(text, adduct, rule, expected):
    assert rules.passes(text, rule, adduct) is expected


def test_default_keeps_perfluorinated_acids_and_ATP_that_ratio_limits_reject():
    for text in ("C8HF15O2", "C10H16N5O13P3"):
        assert rules.passes(text, "default", "[M-H]-")
        assert not rules.passes(text, "golden", "[M-H]-")


def test_the_registry_names_every_rule_once_and_resolves_sets():
    assert [r.name for r in rules.resolve("golden, legacy-seven, senior")] == [
        "even-electron", "rdbe", "senior", "element-counts", "hc-ratio", "hetero-ratios", "hnops", "legacy-seven"]
    assert [r.name for r in rules.resolve(["none", "rdbe"])] == ["rdbe"]
    listed = rules.describe()
    for name in rules.RULES:
        assert f"  {name} " in listed
    # A set's line names each member once.
    for line in listed.split("rule sets:\n")[1].splitlines():
        words = line.replace(",", " ").replace(":", " ").split()
        assert all(words.count(word) == 1 for word in words if word in rules.RULES), line
    with pytest.raises(ValueError, match="unknown rule 'gold'"):
        rules.resolve("golden,gold")
    with pytest.raises(ValueError, match="search only"):
        rules.passes("C6H12O6", "legacy-seven")


def test_search_results_obey_their_rules():
    """Every formula a search keeps passes each of its rules, and every
    formula rule 'none' finds that passes them is kept."""
    mz, elements = 330.0, "C0-30 H0-60 N0-4 O0-8 S0-2 Cl0-2 Cu0-1"
    every = sumform.find(mz, tolerance=0.05, adduct="[M+H]+", elements=elements, rule="none")
    for rule in ("nitrogen", "senior,hc-ratio", "default", "golden"):
        kept = {c.formula for c in sumform.find(mz, tolerance=0.05, adduct="[M+H]+", elements=elements, rule=rule)}
        assert kept == {c.formula for c in every if rules.passes(c.formula, rule, "[M+H]+")}, rule
        assert any("Cu" in f for f in kept)
        # Sorted and cut as the search's own candidates, whichever way they were made.
        first = sumform.find(mz, tolerance=0.05, adduct="[M+H]+", elements=elements, rule=rule, limit=7)
        assert first == [c for c in every if rules.passes(c.formula, rule, "[M+H]+")][:7], rule
    arrays = sumform.find(mz, tolerance=0.05, adduct="[M+H]+", elements=elements, rule="golden", as_array=True)
    assert arrays.counts.shape[0] == len(kept)
    # Small molecules, where SENIOR's largest-valence bound decides (CH2, C2).
    small = dict(tolerance=4.0, elements="C0-3 H0-8 N0-2 O0-2")
    every = sumform.find(28.0, rule="none", **small)
    for rule in ("default", "golden"):
        kept = {c.formula for c in sumform.find(28.0, rule=rule, **small)}
        assert kept == {c.formula for c in every if rules.passes(c.formula, rule)}, rule
    assert "C2H4" in kept and "CH2" not in {c.formula for c in sumform.find(14.0157, tolerance=0.01)}


def test_ambiguous_metals_are_exempt_from_parity_only():
    # CuCN's valence sum is odd; with Cu in the alphabet the parity can no
    # longer prune the search, and the methyl radical must still be refused.
    elements = "C0-2 H0-4 N0-1 Cu0-1"
    found = {c.formula for c in sumform.find(sumform.mass("CCuN"), tolerance=1e-4, elements=elements)}
    assert "CCuN" in found
    assert not sumform.find(sumform.mass("CH3"), tolerance=1e-4, elements=elements)
    assert not sumform.find(sumform.mass("CCuN"), tolerance=1e-4, elements=elements, rule="nitrogen")


# ---------------------------------------------------------------- the core's predicates

CORE_RULES = [rule for rule in rules.RULES.values() if isinstance(rule, rules.Rule) and rule.core is not None]


def core_verdicts(rule, alphabet, ion, rows):
    """Whether the core's predicate of `rule` keeps each row, for M of `ion`."""
    judge = rules.Judge(alphabet, ion)
    return _core.rule_keeps(judge._window_filter((rule.core,)), rows, len(alphabet.names))


def python_verdicts(rule, alphabet, ion, rows):
    judge = rules.Judge(alphabet, ion)
    return [rule.test(judge.composition(row)) for row in rows]


def test_every_registry_rule_with_a_test_has_a_core_predicate():
    assert {rule.name for rule in CORE_RULES} == {
        rule.name for rule in rules.RULES.values() if isinstance(rule, rules.Rule) and rule.test is not None} - {"none"}


@pytest.mark.parametrize("text, adduct, rule, expected", BOUNDARIES + [(c[1], c[2], "golden", True) for c in REAL],
                         ids=[f"{c[2]} {c[0]}" for c in BOUNDARIES] + [f"golden {c[0]}" for c in REAL])
def test_core_predicates_at_the_boundaries(text, adduct, rule, expected):
    counts = sumform.parse_formula(text)
    alphabet = rules.Alphabet.of(counts)
    ion = rules.NEUTRAL if adduct is None else sumform.parse_adduct(adduct)
    row = [[counts[name] for name in alphabet.names]]
    assert all(core_verdicts(member, alphabet, ion, row) == [True] for member in rules.resolve(rule)) is expected


# Alphabets with every element a rule names, isotopes merged into their
# element, and metals of ambiguous parity; counts up to past the 3000 Da band.
ALPHABETS = {
    "CHNOPS": {"C": 160, "H": 300, "N": 30, "O": 60, "P": 8, "S": 12},
    "halogens and Si": {"C": 90, "H": 200, "N": 12, "O": 30, "P": 5, "S": 5, "F": 20, "Cl": 8, "Br": 6, "I": 3,
                        "Si": 8},
    "isotopes": {"C": 40, "[13C]": 4, "H": 90, "D": 6, "N": 8, "[15N]": 3, "O": 20, "Si": 5, "[34S]": 2},
    "metals": {"C": 30, "H": 60, "N": 6, "O": 12, "Fe": 2, "Cu": 2, "Na": 2},
}
IONS = [None, "[M+H]+", "[M-H]-", "[M]+", "[M]2+", "[M]-", "[M]+."]


def random_rows(ranges, seed, count=600):
    """Rows that reach each rule's edges: many counts 0, the others spread
    over their range, and silylated rows (C3H8 or more per Si) among them."""
    generator = random.Random(seed)
    rows = []
    for _ in range(count):
        row = {name: 0 if generator.random() < 0.35 else generator.randint(0, top) for name, top in ranges.items()}
        if "Si" in row and generator.random() < 0.3:
            row["C"] = max(row["C"], 3 * row["Si"] + generator.randint(-1, 2))
            row["H"] = max(row["H"], 8 * row["Si"] + generator.randint(-1, 2))
        rows.append(row)
    return rows


@pytest.mark.parametrize("label", ALPHABETS)
def test_core_predicates_agree_with_the_python_rules_row_for_row(label):
    ranges = ALPHABETS[label]
    alphabet = rules.Alphabet.of(ranges)
    rows = [[row[name] for name in alphabet.names] for row in random_rows(ranges, seed=len(label))]
    for adduct in IONS:
        ion = rules.NEUTRAL if adduct is None else sumform.parse_adduct(adduct)
        for rule in CORE_RULES:
            expected = python_verdicts(rule, alphabet, ion, rows)
            assert core_verdicts(rule, alphabet, ion, rows) == expected, (rule.name, adduct)


def test_the_core_applies_rules_with_the_legacy_filter_as_both():
    # Cl takes no part in the legacy filter: each set rejects some the other keeps.
    query = dict(ppm=20, elements="C0-40 H0-80 N0-6 O0-12 P0-2 S0-2 Cl0-8", adduct="[M+H]+")
    golden = {c.formula for c in sumform.find(400.15, rule="golden", **query)}
    legacy = {c.formula for c in sumform.find(400.15, rule="legacy-seven", **query)}
    both = {c.formula for c in sumform.find(400.15, rule="golden,legacy-seven", **query)}
    assert both == golden & legacy and golden - legacy and legacy - golden


# Priors the core computes: the default (golden rules and tables), none, a
# custom monoisotopic penalty on the default rules, the extended ranges at
# another rule penalty, and tables of the user's own (int values, an
# element the alphabet may lack, unsorted edges, ratios on an edge).
PRIORS = {
    "golden": {},
    "none": dict(prior=None),
    "monoisotopic": dict(prior="default", monoisotopic_penalty=(1.5, 0.7)),
    "extended": dict(prior="golden-extended", prior_penalty=2.5),
    "own tables": dict(prior="none", formula_prior={
        "I": ((1,), (0, -2)), "O": ((5, 2, 8), (0, -1, -2, -3)), "H/C": ((2,), (0.0, -0.5)),
        "N/C": ((0.35, 0.7), (-0.1, 0, -1.25)), "dbe/m^(2/3)": ((0.0, 0.1), (-0.3, 0.0, -0.9))}),
}
# Rows whose ratio lies exactly on a table's edge (H/C 2.0, O/C 0.3, N/C
# 0.35, 0.7) or whose dbe/m^(2/3) is 0: the tolerance decides their bin;
# and P with one O + S fewer than its ligands, and with exactly as many.
ON_EDGES = [dict(C=10, H=20, O=3, N=7), dict(C=20, H=40, O=6, N=14), dict(C=1, H=4), dict(C=0, H=2, O=1),
            dict(C=4, H=11, O=3, P=2, S=2), dict(C=4, H=11, O=4, P=2, S=2)]


@pytest.mark.parametrize("label", ALPHABETS)
def test_core_prior_penalties_equal_the_python_ones_bit_for_bit(label):
    ranges = ALPHABETS[label]
    alphabet = rules.Alphabet.of(ranges)
    rows = [[row.get(name, 0) for name in alphabet.names] for row in random_rows(ranges, seed=len(label)) + ON_EDGES]
    scored = [i % 7 != 3 for i in range(len(rows))]
    for prior, kwargs in PRIORS.items():
        scorer = scoring.Scorer(None, **kwargs)
        assert scorer._core_prior is not None, prior
        for adduct in IONS:
            ion = rules.NEUTRAL if adduct is None else sumform.parse_adduct(adduct)
            expected = [x.hex() for x in scorer.python_penalties(rules.Judge(alphabet, ion), rows, scored)]
            assert [x.hex() for x in scorer.penalties(alphabet, ion, rows, scored)] == expected, (prior, adduct)


def test_a_prior_rule_without_a_core_predicate_is_judged_in_python(monkeypatch):
    odd_carbon = rules.Rule("odd-carbon", "an odd count of carbon", lambda c: c.count("C") % 2 == 1)
    monkeypatch.setitem(rules.RULES, odd_carbon.name, odd_carbon)
    scorer = scoring.Scorer(None, prior="odd-carbon,golden", prior_penalty=4.0)
    alphabet, ion = rules.Alphabet.of({"C": 9, "H": 20, "O": 4}), sumform.parse_adduct("[M+H]+")
    rows = [[6, 12, 6], [7, 12, 6]]
    golden = scoring.Scorer(None, prior_penalty=4.0).penalties(alphabet, ion, rows, [True, True])
    assert scorer.penalties(alphabet, ion, rows, [True, True]) == pytest.approx([golden[0] + 4.0, golden[1]])


# ---------------------------------------------------------------- patterns


def test_isotope_pattern_of_ions():
    (mono, *rest) = sumform.isotope_pattern("C14H10BrN3O", "[M+H]+")  # bromazepam
    assert mono[0] == pytest.approx(sumform.parse_adduct("[M+H]+").mz(sumform.mass("C14H10BrN3O")), abs=1e-9)
    m2 = max((p for p in rest if abs(p[0] - mono[0] - 1.998) < 0.01), key=lambda p: p[1])
    assert m2[1] == pytest.approx(100 * 0.4931 / 0.5069 * 0.99, rel=0.03)  # 81Br, less 13C's share
    assert max(i for _, i in sumform.isotope_pattern("C6H12O6")) == 100.0
    # Na is no element of the formula; [2M+H]+ doubles M; [M-H]- adds the electron's mass.
    (na, *_) = sumform.isotope_pattern("C6H12O6", "[M+Na]+")
    assert na[0] == pytest.approx(sumform.parse_adduct("[M+Na]+").mz(sumform.mass("C6H12O6")), abs=1e-9)
    (dimer, *_) = sumform.isotope_pattern("C8H10N4O2", "[2M+H]+")
    assert dimer[0] == pytest.approx(2 * sumform.mass("C8H10N4O2") + sumform.mass("H") - sumform.ELECTRON_MASS)
    (anion, *_) = sumform.isotope_pattern("C6H12O6", "[M-H]-")
    assert anion[0] == pytest.approx(sumform.mass("C6H11O6") + sumform.ELECTRON_MASS, abs=1e-9)
    # Fine structure merges at low resolving power.
    assert len(sumform.isotope_pattern("C10H17N3O6S", resolution=1e6)) > len(
        sumform.isotope_pattern("C10H17N3O6S", resolution=1e4))
    with pytest.raises(ValueError, match="would have -1 O"):
        sumform.isotope_pattern("CH4", "[M+H-H2O]+")
    with pytest.raises(ValueError, match="resolution"):
        sumform.isotope_pattern("CH4", resolution=0)


# ---------------------------------------------------------------- scores

BROAD = "C0-40 H0-80 N0-6 O0-10 S0-2 Cl0-3 Br0-2 F0-4 P0-2"


def measured(text, adduct, drop=0.5):
    return [(mz, i) for mz, i in sumform.isotope_pattern(text, adduct) if i >= drop]


@pytest.mark.parametrize("text, adduct", [("C14H10BrN3O", "[M+H]+"), ("C14H11Cl2NO2", "[M-H]-"),
                                          ("C17H19ClN2S", "[M+H]+"), ("C10H17N3O6S", "[M+H]+")],
                         ids=["bromazepam", "diclofenac", "chlorpromazine", "glutathione"])
def test_a_clean_pattern_puts_its_formula_first(text, adduct):
    peaks = measured(text, adduct)
    by_mass = sumform.find(peaks[0][0] * (1 + 1e-6), ppm=5, adduct=adduct, elements=BROAD)
    found = sumform.find(peaks[0][0] * (1 + 1e-6), ppm=5, adduct=adduct, elements=BROAD, peaks=peaks)
    assert sorted(c.formula for c in found) == sorted(c.formula for c in by_mass)
    assert found[0].formula == text
    scores = [c.score for c in found]
    assert scores == sorted(scores, reverse=True)
    assert all(c.score is None and c.isotope_score is None for c in by_mass)


def test_intensities_whose_sum_overflows_score_as_in_any_other_unit():
    peaks = measured("C14H10BrN3O", "[M+H]+")
    highest = max(i for _, i in peaks)
    huge = [(mz, 1.7e308 * (i / highest)) for mz, i in peaks]  # they sum beyond every double
    query = dict(ppm=5, adduct="[M+H]+", elements=BROAD, limit=5)
    plain = sumform.find(peaks[0][0], peaks=peaks, **query)
    scaled = sumform.find(peaks[0][0], peaks=huge, **query)
    assert [c.formula for c in scaled] == [c.formula for c in plain]
    assert [c.score for c in scaled] == pytest.approx([c.score for c in plain], rel=1e-9)
    assert all(math.isfinite(c.score) for c in scaled[:1])
    text = ",".join(f"{mz}:1e308" for mz, _ in peaks[:2])
    done = sumform_cli(str(peaks[0][0]), "--ppm", "5", "--adduct", "[M+H]+", "-e", BROAD, "--peaks", text,
                       "--limit", "1", "-f", "csv")
    assert done.returncode == 0, done.stderr
    assert "inf" not in done.stdout.splitlines()[1]


def test_several_adducts_are_scored_each_and_ranked_together():
    peaks = measured("C17H19ClN2S", "[M+H]+")
    query = dict(tolerance=0.02, elements=BROAD, peaks=peaks)
    adducts = ["[M+H]+", "[M+Na]+", "[M+K]+"]
    together = sumform.find(peaks[0][0], adduct=adducts, **query)
    scores = [c.score for c in together]
    assert scores == sorted(scores, reverse=True) and together[0].formula == "C17H19ClN2S"
    for adduct in adducts:
        alone = sumform.find(peaks[0][0], adduct=adduct, **query)
        assert alone and [c for c in together if c.adduct == adduct] == alone, adduct
    assert sumform.find(peaks[0][0], adduct=adducts, limit=5, **query) == together[:5]


# Diuron [M+H]+ as measured: a Cl2 pattern.
DIURON = "233.0242:100.0,234.0276:9.6,235.0215:63.9,236.0250:6.4,237.0181:10.0,238.0218:1.0"
WIDE = "C0-60 H0-120 N0-10 O0-20 P0-4 S0-4 F0-10 Cl0-6 Br0-4 I0-3"


def with_stray(peaks, mz, intensity=3.0):
    return sorted(scoring.parse_peaks(peaks) + ((mz, intensity),))


@pytest.mark.parametrize("stray", [None, 233.6, 233.9, 236.7])
def test_a_stray_peak_leaves_the_right_formula_first_and_scored(stray):
    # Regression: a 3 % peak between the isotope steps toppled the ranking
    # (the pre-score dropped the right formula from the shortlist).
    peaks = DIURON if stray is None else with_stray(DIURON, stray)
    for elements in (WIDE, sumform.DEFAULT_ELEMENTS):
        found = sumform.find(233.0242, ppm=5, adduct="[M+H]+", elements=elements, peaks=peaks)
        assert found[0].formula == "C9H10Cl2N2O", elements
        assert found[0].isotope_score > -10


def test_the_fit_tells_a_good_pattern_from_a_poor_one():
    stray = with_stray(DIURON, 233.6)
    right = sumform.find(233.0242, ppm=5, adduct="[M+H]+", peaks=stray)[0]
    fit = right.fit(stray)
    assert not fit.poor and fit.isotope_score == right.isotope_score
    # Everything but the stray peak (3 of 193.9) is explained.
    assert fit.explained == pytest.approx(1 - 3.0 / 193.9, abs=1e-9)
    # Without Cl the best formula explains the M+2 and M+4 badly.
    with pytest.warns(sumform.PatternElementWarning):
        (lacking, *_) = sumform.find(233.0242, ppm=5, adduct="[M+H]+", peaks=stray, elements="C0-60 H0-120 N O P S")
    assert lacking.fit(stray).poor
    # A pattern that explains only M is poor however well it fits M.
    assert scoring.pattern_fit("C9H10Cl2N2O", "[M+H]+", [(233.0242, 100.0), (235.5, 60.0)]).poor



def test_the_explained_share_is_never_above_one():
    # Regression: shares that sum to 1 only up to rounding gave an explained
    # share of 1.0000000000000002 for a pattern that explains every peak.
    peaks = [(382.3216747234909, 111.18903125074478), (383.32483604305827, 36.93546426604052),
             (384.32800355814703, 4.534343577782833), (385.3317392290909, 0.30327050689306195)]
    found = sumform.find(382.32167, ppm=5, adduct="[M+H]+", peaks=peaks, elements="C0-30 H0-50 O0-8 N0-3")
    shares = [c.explained for c in found if c.explained is not None]
    assert max(shares) == 1.0 and found[0].fit(peaks).explained <= 1.0

# name, formula, adduct, the elements the pattern adds to the default set
# (a halogen pattern calls for both Cl and Br: BrCl and Cl3 look alike).
MARKED_PATTERNS = [
    ("diuron: Cl2", "C9H10Cl2N2O", "[M+H]+", {"Cl", "Br"}),
    ("bromazepam: Br", "C14H10BrN3O", "[M+H]+", {"Cl", "Br"}),
    ("profenofos: Br and Cl", "C11H15BrClO3PS", "[M+H]+", {"Cl", "Br"}),
    ("tetrabromobisphenol A: Br4", "C15H12Br4O2", "[M-H]-", {"Cl", "Br"}),
    ("glucose: none", "C6H12O6", "[M+Na]+", set()),
    ("reserpine: none", "C33H40N2O9", "[M+H]+", set()),
]


@pytest.mark.parametrize("text, adduct, expected", [c[1:] for c in MARKED_PATTERNS],
                         ids=[c[0] for c in MARKED_PATTERNS])
def test_the_pattern_adds_its_halogens_to_the_default_set(text, adduct, expected):
    charge = sumform.parse_adduct(adduct).charge
    ranges = scoring.ranges_for_pattern(sumform.DEFAULT_ELEMENTS, measured(text, adduct), charge)
    assert set(ranges) - set(sumform.parse_elements(sumform.DEFAULT_ELEMENTS)) == expected
    counts = sumform.parse_formula(text)
    assert all(ranges[e][1] >= counts[e] for e in expected & set(counts))


def test_the_pattern_extends_the_default_set_or_warns_that_a_set_lacks_an_element():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = sumform.find(233.0242, ppm=5, adduct="[M+H]+", peaks=DIURON)
    assert found[0].formula == "C9H10Cl2N2O"
    with pytest.warns(sumform.PatternElementWarning, match=r"calls for Cl \(M\+2/M = 0\.64, M\+4/M = 0\.10"):
        lacking = sumform.find(233.0242, ppm=5, adduct="[M+H]+", peaks=DIURON, elements="C0-60 H0-120 N O S")
    assert all("Cl" not in c.counts for c in lacking)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sumform.find(233.0242, ppm=5, adduct="[M+H]+", peaks=DIURON, elements="+Cl0-2")
        sumform.find(233.0242, ppm=5, adduct="[M+H]+")  # no peaks: nothing to read


def test_cli_warns_of_a_lacking_element_in_one_line():
    run = sumform_cli("233.0242", "--adduct", "[M+H]+", "--ppm", "5", "-e", "C0-60 H0-120 N O S", "--peaks", DIURON)
    assert run.returncode == 0
    assert run.stderr.splitlines() == [
        "sumform: warning: the isotope pattern calls for Cl (M+2/M = 0.64, M+4/M = 0.10: 2 Cl), which the element "
        "set lacks; add it, e.g. Cl0-6"]


def test_scores_combine_isotope_score_and_prior():
    text, adduct = "C14H10BrN3O", "[M+H]+"
    peaks = measured(text, adduct)
    plain = sumform.find(peaks[0][0], ppm=5, adduct=adduct, elements=BROAD, peaks=peaks, prior=None,
                         monoisotopic_penalty=(0, 0))
    assert all(c.score == c.isotope_score for c in plain)
    penalised = sumform.find(peaks[0][0], ppm=5, adduct=adduct, elements=BROAD, peaks=peaks, prior_penalty=10)
    for c in penalised:
        if math.isfinite(c.isotope_score):
            failed = sum(not rules.passes(c.formula, name, adduct) for name in
                         ("element-counts", "hc-ratio", "hetero-ratios", "hnops"))
            present = sum(e in c.counts for e in ("F", "P"))
            atoms = sum(c.counts.get(e, 0) for e in ("F", "P"))
            assert c.score == pytest.approx(
                c.isotope_score - 10 * failed - 2 * present - 0.3 * atoms - table_prior(c.formula), abs=1e-9)
    assert any(c.score < c.isotope_score for c in penalised)


def table_prior(formula):
    """The formula prior by a plain scan of each table's bins."""
    counts = sumform.parse_formula(formula)
    c = rules.Composition.of(formula)
    carbon = counts.get("C", 0)
    total = 0.0
    for name, (edges, log_odds) in scoring.FORMULA_PRIOR.items():
        if name.endswith("/C"):
            value = counts.get(name[:-2], 0) / carbon if carbon else math.inf
        elif name.startswith("dbe"):
            value = c.dbe / sumform.mass(formula) ** (2 / 3)
        else:
            value = counts.get(name, 0)
        below = [k for k, edge in enumerate(edges) if value + 1e-9 < edge]
        total -= log_odds[below[0] if below else len(edges)]
    return total


@pytest.fixture(scope="module")
def fit_prior():
    pytest.importorskip("numpy")
    pytest.importorskip("scipy")
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
    try:
        import fit_prior
    finally:
        sys.path.pop(0)
    return fit_prior


def test_the_prior_bins_formulas_as_its_fit_did(fit_prior):
    # Every table's bin of a formula, at run time and in the fit, over the
    # candidates of searches that reach ratios exactly on an edge (C10H20O2:
    # H/C 2.0), formulas without carbon and the open last bins.
    numpy = fit_prior.np
    rows, masses = [], []
    for mass in (172.1463, 97.9769, 305.0688, 487.9504):
        found = sumform.find(mass, ppm=10, elements=fit_prior.ELEMENTS, as_array=True)
        order = [found.elements.index(e) for e in fit_prior.ALPHABET]
        rows.append(numpy.asarray(found.counts)[:, order])
        masses.append(numpy.asarray(found.mass))
    rows, masses = numpy.vstack(rows), numpy.concatenate(masses)
    assert len(rows) > 500 and (rows[:, 0] == 0).any()
    fitted = fit_prior.bin_indices(rows, masses)
    starts = numpy.cumsum([0] + [len(fit_prior.COUNT_BINS.get(n) or fit_prior.RATIO_BINS[n]) + 1
                                 for n in fit_prior.FEATURES])
    for j, name in enumerate(fit_prior.FEATURES):
        edges = fit_prior.COUNT_BINS.get(name) or fit_prior.RATIO_BINS[name]
        if name in scoring.FORMULA_PRIOR:
            assert tuple(scoring.FORMULA_PRIOR[name][0]) == tuple(edges), name
        # A table whose log-odds are minus the bin's index returns the bin.
        index_table = {name: (edges, tuple(-float(k) for k in range(len(edges) + 1)))}
        for row, mass, fit_bin in zip(rows.tolist(), masses, fitted[:, j] - starts[j]):
            formula = sumform.hill({e: n for e, n in zip(fit_prior.ALPHABET, row) if n})
            c = rules.Composition.of(formula)
            assert scoring.formula_prior(c, index_table) == fit_bin, (name, formula)


def test_settings_reach_the_score_and_the_batch_forms_agree():
    text, adduct = "C17H19ClN2S", "[M+H]+"
    peaks = measured(text, adduct)
    orbitrap = sumform.find(peaks[0][0], ppm=5, adduct=adduct, elements=BROAD, peaks=peaks, sort="formula")
    qtof = sumform.find(peaks[0][0], ppm=5, adduct=adduct, elements=BROAD, peaks=peaks, sort="formula",
                        instrument="qtof")
    log = sumform.find(peaks[0][0], ppm=5, adduct=adduct, elements=BROAD, peaks=peaks, sort="formula",
                       score_settings={"intensity_model": "normal"})
    assert len({tuple(c.isotope_score for c in r) for r in (orbitrap, qtof, log)}) == 3
    # The core reads rows from lists and from int32 buffers alike.
    numpy = pytest.importorskip("numpy")
    rows = [[c.counts.get(name, 0) for name in ("C", "H", "Cl", "N", "S")] for c in orbitrap]
    args = (["C", "H", "Cl", "N", "S"], 5, 1, [0, 1, 0, 0, 0], 1, peaks, peaks[0][0], 0.01)
    # repr: the explained shares are NaN outside the shortlist.
    assert repr(_core.score_rows(args[0], rows, *args[1:])) == repr(_core.score_rows(
        args[0], numpy.array(rows, dtype=numpy.int32), *args[1:]))


BAD_PEAKS = [
    ("not sorted", [(610.28, 37.0), (609.28, 100.0)], "not sorted by m/z: peak 2"),
    ("negative intensity", [(609.28, 100.0), (610.28, -1.0)], "peak 2: intensity must be a positive"),
    ("NaN intensity", [(609.28, 100.0), (610.28, math.nan)], "peak 2: intensity"),
    ("no peak", [], "no peaks given"),
    ("first peak far from the query", [(600.0, 100.0)], "first peak .* is not within"),
    ("not a pair", [(609.28, 100.0, 1.0)], "peak 1: expected an"),
    ("text without a colon", "609.28:100,610.28", "peak 2: expected mz:intensity"),
    ("a string for a number", [(609.28, "100")], "peak 1: m/z and intensity must be numbers"),
]


@pytest.mark.parametrize("peaks, message", [c[1:] for c in BAD_PEAKS], ids=[c[0] for c in BAD_PEAKS])
def test_bad_peaks_raise_value_error_naming_them(peaks, message):
    with pytest.raises(ValueError, match=message):
        sumform.find(609.2806, ppm=5, adduct="[M+H]+", peaks=peaks)


BAD_SCORE_ARGUMENTS = [
    (dict(instrument="fticr"), "instrument must be one of orbitrap, qtof"),
    (dict(score_settings={"mass_sigma": 2}), "unknown score setting 'mass_sigma'"),
    (dict(score_settings={"mass_ppm": -1}), "mass_ppm must be positive"),
    (dict(monoisotopic_penalty=(1, -1)), "monoisotopic_penalty must be a finite number"),
    (dict(monoisotopic_penalty=1), "monoisotopic_penalty must be .per element present, per atom."),
    (dict(score_settings={"mass_ppm": "2"}), "mass_ppm must be a number"),
    (dict(score_settings={"intensity_model": "poisson"}), "intensity_model must be"),
    (dict(score_settings={"fine_structure_candidates": 0.5}), "fine_structure_candidates must be an integer"),
    (dict(prior_penalty=math.inf), "prior_penalty must be a finite number"),
    (dict(as_array=True), "as_array=True gives none"),
]


@pytest.mark.parametrize("kwargs, message", BAD_SCORE_ARGUMENTS, ids=[m for _, m in BAD_SCORE_ARGUMENTS])
def test_bad_score_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        sumform.find(609.2806, ppm=5, adduct="[M+H]+", peaks=[(609.2806, 100.0)], **kwargs)


def test_score_settings_are_the_instruments():
    orbitrap, qtof = scoring.score_settings("orbitrap"), scoring.score_settings("qtof")
    assert (orbitrap["mass_ppm"], qtof["mass_ppm"]) == (2.0, 10.0)
    assert set(orbitrap) == set(qtof)


# ---------------------------------------------------------------- command line and picture


def sumform_cli(*args):
    here = Path(__file__).resolve().parent
    return subprocess.run([sys.executable, "-P", "-m", "sumform", *args], capture_output=True, text=True, cwd=here)


def test_cli_scores_peaks_lists_rules_and_refuses_bad_peaks():
    peaks = ",".join(f"{mz}:{i}" for mz, i in measured("C14H10BrN3O", "[M+H]+"))
    query = peaks.split(":")[0]
    done = sumform_cli(query, "--ppm", "5", "--adduct", "[M+H]+", "-e", BROAD, "--peaks", peaks, "--limit", "3")
    assert done.returncode == 0, done.stderr
    header, first = done.stdout.splitlines()[:2]
    assert header.split()[-4:] == ["isotope", "score", "expl", "fit"] and first.split()[0] == "C14H10BrN3O"
    listed = sumform_cli("--list-rules")
    assert listed.returncode == 0 and "golden-extended" in listed.stdout and "legacy-seven" in listed.stdout
    bad = sumform_cli(query, "--ppm", "5", "--adduct", "[M+H]+", "--peaks", "316.1:100,316.0:20")
    assert bad.returncode == 2 and bad.stdout == ""
    assert len(bad.stderr.splitlines()) == 1 and "not sorted by m/z" in bad.stderr


def test_plots_are_pictures_of_the_expected_size(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    peaks = measured("C14H10BrN3O", "[M+H]+")
    (best, *_) = sumform.find(peaks[0][0], ppm=5, adduct="[M+H]+", elements=BROAD, peaks=peaks)
    path = tmp_path / "best.png"
    best.plot(peaks, str(path))
    pixels = image.imread(str(path))
    assert pixels.shape[:2] == (750, 1200)
    # Not blank: a good share of the picture is drawn, in more than one colour.
    drawn = (pixels[:, :, :3] < 0.9).any(axis=2)
    assert 0.01 < drawn.mean() < 0.5
    assert len({tuple(p) for p in (pixels[drawn][:, :3] * 8).astype(int).tolist()}) > 3
    cli = tmp_path / "cli.png"
    text = ",".join(f"{mz}:{i}" for mz, i in peaks)
    done = sumform_cli(str(peaks[0][0]), "--ppm", "5", "--adduct", "[M+H]+", "-e", BROAD, "--peaks", text,
                       "--plot", str(cli))
    assert done.returncode == 0, done.stderr
    assert image.imread(str(cli)).shape[:2] == (750, 1200)
    unwritable = sumform_cli(str(peaks[0][0]), "--ppm", "5", "--adduct", "[M+H]+", "-e", BROAD, "--peaks", text,
                             "--plot", str(tmp_path / "no folder" / "x.png"))
    assert unwritable.returncode == 2 and len(unwritable.stderr.splitlines()) == 1


def test_plot_file_type_follows_the_name_not_always_png(tmp_path):
    pytest.importorskip("matplotlib")
    peaks = measured("C6H12O6", "[M+H]+")
    (best, *_) = sumform.find(peaks[0][0], ppm=5, adduct="[M+H]+", elements="C0-12 H0-24 O0-12", peaks=peaks)
    starts = {"x.svg": b"<?xml", "x.PDF": b"%PDF", "x.png": b"\x89PNG"}
    for name, start in starts.items():
        best.plot(peaks, str(tmp_path / name))
        assert (tmp_path / name).read_bytes().startswith(start), name
    text = ",".join(f"{mz}:{i}" for mz, i in peaks)
    query = [str(peaks[0][0]), "--ppm", "5", "--adduct", "[M+H]+", "-e", "C0-12 H0-24 O0-12", "--peaks", text]
    done = sumform_cli(*query, "--plot", str(tmp_path / "cli.svg"))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "cli.svg").read_bytes().startswith(b"<?xml")
    for name in ("x.jpeg", "x", "x.svg.txt"):
        with pytest.raises(ValueError, match="file type"):
            best.plot(peaks, str(tmp_path / name))
        refused = sumform_cli(*query, "--plot", str(tmp_path / name))
        assert (refused.returncode, refused.stdout) == (2, "")
        assert "--plot: cannot tell the picture's file type" in refused.stderr
        assert not (tmp_path / name).exists()


# ---------------------------------------------------------------- hostile input

hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies
NUMBERS = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-2**70, 2**70), st.booleans())
ANY = st.one_of(st.none(), NUMBERS, st.text(max_size=8), st.lists(NUMBERS, max_size=3), st.binary(max_size=4))
PEAK_LISTS = st.one_of(st.lists(st.tuples(st.floats(300, 320), st.floats(-1, 100)), max_size=5),
                       st.lists(st.one_of(st.tuples(NUMBERS, NUMBERS), ANY), max_size=4), ANY)


@hypothesis.settings(max_examples=300, deadline=None)
@hypothesis.given(peaks=PEAK_LISTS, settings=st.one_of(st.none(), st.dictionaries(
    st.sampled_from(["mass_ppm", "noise_floor", "resolution", "fine_structure_candidates", "total_probability",
                     "intensity_model", "bogus"]), ANY, max_size=2)))
def test_scoring_takes_anything(peaks, settings):
    try:
        found = sumform.find(316.0085, ppm=5, adduct="[M+H]+", elements="C0-20 H0-30 N0-4 O0-3 Br0-1",
                             peaks=peaks, score_settings=settings)
    except ValueError:
        return
    assert all((c.score is None) == (peaks is None) for c in found)
    assert not any(c.score is not None and math.isnan(c.score) for c in found)


def test_score_settings_beyond_64_bits_are_no_overflow_error():
    # A count beyond any list keeps every candidate; a number beyond every
    # double is a bad value (both were OverflowError).
    options = dict(ppm=5, adduct="[M+H]+", elements="C0-20 H0-30 N0-4 O0-3 Br0-1", peaks=[(316.0085, 1.0)])
    everything = sumform.find(316.0085, score_settings={"fine_structure_candidates": 2**63}, **options)
    assert everything == sumform.find(316.0085, score_settings={"fine_structure_candidates": 10**6}, **options)
    with pytest.raises(ValueError, match="mass_ppm is too large"):
        sumform.find(316.0085, score_settings={"mass_ppm": 10**400}, **options)


@hypothesis.settings(max_examples=300, deadline=None)
@hypothesis.given(names=st.one_of(st.lists(st.sampled_from(["C", "H", "[13C]", "D", "Xx", "[99C]", ""]), max_size=3),
                                  ANY),
                  counts=st.one_of(st.lists(st.sampled_from([-1, 0, 1, 7, 10**6 + 1, 2**31, 2**33]), max_size=3), ANY),
                  charge=st.integers(-3, 3), resolution=NUMBERS)
def test_core_pattern_and_scores_take_anything(names, counts, charge, resolution):
    for call in (lambda: _core.isotope_pattern(names, counts, charge, resolution),
                 lambda: _core.score_rows(names, [counts], 1, 1, counts, charge, [(100.0, 1.0)], 100.0, 1.0)):
        try:
            call()
        except (ValueError, TypeError, OverflowError):
            pass


def _error_of(call):
    try:
        call()
    except (ValueError, TypeError) as error:
        return type(error), str(error)
    return None


@pytest.mark.parametrize("peaks, query_mz, window, settings", [
    ([], 100.0, 1.0, None),
    ([(100.0, -1.0)], 100.0, 1.0, None),
    ([(100.0, 1.0), (99.0, 1.0)], 100.0, 1.0, None),
    ([(math.nan, 1.0)], 100.0, 1.0, None),
    ([(103.0, 1.0)], 100.0, 1.0, None),
    ([("x", 1.0)], 100.0, 1.0, None),
    ([(100.0, 1.0)], 100.0, 1.0, {"mass_ppm": -1.0}),
    ([(100.0, 1.0)], 100.0, 1.0, {"total_probability": 2.0}),
    ([(100.0, 1.0)], 100.0, 1.0, {"intensity_model": "flat"}),
    ([(100.0, 1.0)], 100.0, 1.0, {"mass_ppm": 3.0}),
])
def test_the_checks_refuse_what_scoring_refuses(peaks, query_mz, window, settings):
    """The validation entry points answer as a score of no rows does, message for message."""
    scored = _error_of(lambda: _core.score_rows(["C"], [], 1, 1, [0], 0, peaks, query_mz, window, "orbitrap", settings))
    checked = _error_of(lambda: _core.check_score_settings("orbitrap", settings)) or _error_of(
        lambda: _core.check_peaks(peaks, query_mz, window))
    assert checked == scored


def test_poor_fit_flags_stray_peaks_and_a_missing_element_and_agrees_with_fit():
    clean = sumform.isotope_pattern("C9H10Cl2N2O", "[M+H]+")[:4]
    with_stray = sorted(clean + [(clean[0][0] + 0.5, 40.0)])
    with_cl, without_cl = "C0-20 H0-40 N0-6 O0-6 S0-2 Cl0-3", "C0-20 H0-40 N0-6 O0-6 S0-2"
    cases = [(clean, with_cl, False), (with_stray, with_cl, True), (clean, without_cl, True)]
    for peaks, elements, poor in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the pattern calls for Cl the element set lacks
            found = sumform.find(clean[0][0], ppm=5, adduct="[M+H]+", elements=elements, peaks=peaks)
        assert found[0].poor_fit is poor, (peaks, elements)
        for c in found:
            if math.isinf(c.score):
                assert c.explained is None and c.poor_fit is None
                continue
            fit = c.fit(peaks)
            assert (c.explained, c.poor_fit) == (fit.explained, fit.poor)
    assert sumform.find(clean[0][0], ppm=5, adduct="[M+H]+", elements=with_cl)[0].poor_fit is None
