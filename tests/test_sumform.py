"""Package sumform: elements and isotopes, formulas, element ranges, ions and
their windows on the measured m/z, real compounds, the exact search against a
brute-force enumeration over random alphabets, sorting, arrays and threads."""

import collections.abc
import doctest
import itertools
import math
import pickle
import random
import subprocess
import sys
from pathlib import Path

import pytest

import sumform
from sumform import _core, adducts, candidate, elements, errors, formula, plot, ranking, rules, scoring, search
from sumform_queries import CHO, MANY

# Masses written out from IsoSpec 2.2.1's element table and AME2020 (3H, 14C).
MASS = {
    "C": 12.0, "[13C]": 13.0033548352, "[14C]": 14.0032419884,
    "H": 1.00782503227, "D": 2.01410177819, "T": 3.01604928132,
    "N": 14.0030740042, "[15N]": 15.0001088994, "O": 15.9949146202, "[18O]": 17.9991596137,
    "P": 30.9737619986, "S": 31.9720711741, "F": 18.9984031637, "Na": 22.989769282,
    "Cl": 34.96885273, "[37Cl]": 36.96590264, "Br": 78.9183381, "[81Br]": 80.9162901, "I": 126.904473,
    "Si": 27.9769265353, "B": 11.0093053, "Se": 79.9165229, "Fe": 55.9349363, "[54Fe]": 53.9396093,
    "K": 38.963706493, "Sn": 119.9022027, "Pt": 194.9647927,
}
ELECTRON = 5.48579909065e-4
H, O, C, NA = MASS["H"], MASS["O"], MASS["C"], MASS["Na"]
GLUCOSE = 6 * C + 12 * H + 6 * O  # in mass order: C, H, O


def literal_mass(counts, masses=MASS):
    """C, its isotopes, H, its isotopes, then the other elements alphabetically."""
    total = 0.0
    for name in elements.mass_order(counts):
        total += counts[name] * masses[name]
    return total


# ---------------------------------------------------------------- elements and isotopes


def test_masses_are_the_isotope_tables():
    for name, mass in MASS.items():
        assert sumform.MASSES[name] == pytest.approx(mass, abs=1e-12), name
    assert sumform.ELECTRON_MASS == ELECTRON
    # A bare symbol is the most abundant isotope, not the lightest.
    for symbol, number in (("Fe", 56), ("B", 11), ("Se", 80), ("Pt", 195), ("C", 12)):
        element = sumform.ELEMENTS[symbol]
        assert element.monoisotope.mass_number == number and element.mass == element.monoisotope.mass
    assert sumform.ISOTOPES["T"].abundance == 0.0 and sumform.ISOTOPES["[14C]"].abundance == 0.0
    assert sum(i.abundance for i in sumform.ELEMENTS["Cl"].isotopes) == pytest.approx(1.0)
    assert len(sumform.ELEMENTS) > 80


def test_isotope_masses_agree_with_isospec():
    isospec = pytest.importorskip("IsoSpecPy")
    for name in ("C", "[13C]", "Br", "[81Br]", "Fe", "Se", "Pt", "D"):
        iso = isospec.IsoThreshold(formula=f"{elements.element_of(name)}1", threshold=1e-9)
        assert sumform.MASSES[name] in set(iso.masses), name


@pytest.mark.parametrize(
    "symbol, valence",
    [("C", 4), ("Si", 4), ("Ge", 4), ("Sn", 4), ("N", 3), ("P", 3), ("As", 3), ("B", 3), ("O", 2), ("S", 2),
     ("Se", 2), ("H", 1), ("F", 1), ("Cl", 1), ("Br", 1), ("I", 1), ("Li", 1), ("Na", 1), ("K", 1), ("Fe", 2)],
)
def test_default_valences(symbol, valence):
    assert sumform.ELEMENTS[symbol].valence == valence == sumform.DEFAULT_VALENCES[symbol]


NOBLE_GASES = ("He", "Ne", "Ar", "Kr", "Xe")


def test_noble_gases_take_no_bonds_and_every_other_element_some():
    for e in sumform.ELEMENTS.values():
        assert isinstance(e.valence, int) and (e.valence == 0) == (e.symbol in NOBLE_GASES), e.symbol


def test_isospecs_charge_pseudo_elements_are_unknown_elements():
    # IsoSpec's table has an electron (E), a missing electron (Me) and a
    # proton (Pn) for its own formulas; none may be an atom of a formula.
    for symbol in ("E", "Me", "Pn"):
        assert symbol not in sumform.ELEMENTS and symbol not in sumform.MASSES
        for call in (lambda: sumform.parse_elements(f"C0-10 H0-20 O0-10 {symbol}0-1"),
                     lambda: sumform.parse_formula(f"C6H12{symbol}O6"),
                     lambda: sumform.parse_adduct(f"[M+{symbol}]+"),
                     lambda: sumform.find(180.0634, ppm=5, elements=f"C0-10 {symbol}0-1")):
            with pytest.raises(ValueError, match=f"unknown element '{symbol}'"):
                call()


# ---------------------------------------------------------------- formulas

HILL_CASES = [
    ("glucose, any input order", {"O": 6, "H": 12, "C": 6}, "C6H12O6"),
    ("counts of 1 not written", {"C": 1, "H": 1, "N": 1}, "CHN"),
    ("with carbon: C, H, then alphabetical", {"S": 1, "Na": 1, "Cl": 2, "C": 2, "H": 3, "F": 1}, "C2H3Cl2FNaS"),
    ("without carbon: alphabetical, H too", {"Na": 1, "Cl": 1}, "ClNa"),
    ("sulfuric acid", {"H": 2, "S": 1, "O": 4}, "H2O4S"),
    ("isotopes follow their element by mass number",
     {"C": 5, "[13C]": 1, "H": 11, "D": 1, "T": 1, "O": 5, "[18O]": 1, "[15N]": 1, "N": 1},
     "C5[13C]H11DTN[15N]O5[18O]"),
    ("carbon only as 13C still leads", {"[13C]": 1, "O": 2}, "[13C]O2"),
    ("deuterium sorts as hydrogen", {"D": 1, "F": 1}, "FD"),
    ("any element", {"C": 10, "H": 10, "Fe": 1}, "C10H10Fe"),
    ("two-letter symbols", {"C": 8, "H": 21, "N": 1, "O": 2, "Si": 2}, "C8H21NO2Si2"),
    ("bromine isotopes", {"C": 2, "H": 4, "Br": 1, "[81Br]": 1}, "C2H4Br[81Br]"),
    ("zeros left out", {"C": 6, "N": 0, "H": 6}, "C6H6"),
]


@pytest.mark.parametrize("counts, expected", [c[1:] for c in HILL_CASES], ids=[c[0] for c in HILL_CASES])
def test_hill(counts, expected):
    assert sumform.hill(counts) == expected
    assert sumform.parse_formula(expected) == {n: c for n, c in counts.items() if c}


@pytest.mark.parametrize(
    "counts, message",
    [({"C": 1, "Xx": 1}, "unknown element 'Xx'"), ({"C": -1}, "non-negative integer"), ({"C": 1.5}, "integer"),
     ({"C": True}, "integer"), (None, "must be a mapping")],
    ids=["unknown", "negative", "fraction", "boolean", "None"],
)
def test_hill_validates_its_counts(counts, message):
    with pytest.raises(ValueError, match=message):
        sumform.hill(counts)


FORMULA_CASES = [
    ("repeated elements add", "CH3CH2OH", {"C": 2, "H": 6, "O": 1}),
    ("groups", "CH3(CH2)4CH3", {"C": 6, "H": 14}),
    ("isotopes", "[13C]6H12O6", {"[13C]": 6, "H": 12, "O": 6}),
    ("heavy oxygen", "C6H12O5[18O]", {"C": 6, "H": 12, "O": 5, "[18O]": 1}),
    ("bracketed deuterium is D", "[2H]2O", {"D": 2, "O": 1}),
    ("tritium and 14C", "[14C]H3T", {"[14C]": 1, "H": 3, "T": 1}),
    ("Co is cobalt, CO carbon and oxygen", "CoCO", {"C": 1, "Co": 1, "O": 1}),
    ("C13 is thirteen carbons", "C13H18O2", {"C": 13, "H": 18, "O": 2}),
    ("surrounding spaces", " C6H6 ", {"C": 6, "H": 6}),
]

# name, text, counts, charge: formulas as MassBank writes ions.
CHARGED_FORMULAS = [
    ("bracketed cation", "[C27H31O15]+", {"C": 27, "H": 31, "O": 15}, 1),
    ("signed cation: the digits are counts", "C5H14NO2+", {"C": 5, "H": 14, "N": 1, "O": 2}, 1),
    ("signed anion", "C3H5O3-", {"C": 3, "H": 5, "O": 3}, -1),
    ("bracketed with a charge number", "[C6H5O7]3-", {"C": 6, "H": 5, "O": 7}, -3),
    ("a group inside the brackets", "[Fe(CN)6]4-", {"C": 6, "Fe": 1, "N": 6}, -4),
    ("a labelled cation", "[13C]H3+", {"[13C]": 1, "H": 3}, 1),
    ("a label is no charged formula", "[13C]6H12O6", {"[13C]": 6, "H": 12, "O": 6}, 0),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in FORMULA_CASES], ids=[c[0] for c in FORMULA_CASES])
def test_parse_formula(text, expected):
    assert sumform.parse_formula(text) == expected


@pytest.mark.parametrize("text, counts, charge", [c[1:] for c in CHARGED_FORMULAS],
                         ids=[c[0] for c in CHARGED_FORMULAS])
def test_charged_formulas_give_their_atoms_and_charge(text, counts, charge):
    assert sumform.parse_charged_formula(text) == (counts, charge)
    assert sumform.parse_formula(text) == counts


def test_a_charged_formula_is_its_own_ion():
    choline = sumform.isotope_pattern("[C5H14NO]+")
    assert choline == sumform.isotope_pattern("C5H14NO", "[M]+")
    assert choline[0][0] == pytest.approx(sumform.mass("C5H14NO") - sumform.ELECTRON_MASS, abs=1e-9)


FORMULA_ERRORS = [
    ("empty", "", "empty formula"),
    ("unmatched )", "C6H12O6)", r"unmatched '\)' at position 8"),
    ("unclosed (", "(CH2", r"unclosed '\('"),
    ("leading count", "2H", "count 2 at position 1 follows no element"),
    ("unknown element", "CXx2", "unknown element 'Xx'"),
    ("unknown isotope", "[99C]O2", r"unknown isotope '\[99C\]'"),
    ("isotope of an unknown element", "[13Xx]", "unknown element 'Xx'"),
    ("label in the wrong place", "C[13]H4", "unexpected '\\['"),
    ("lower case", "c6", "unexpected 'c' at position 1"),
    ("a sign inside", "C6+H", "unexpected '\\+' at position 3"),
    ("two signs", "C6H12O6-+", "unexpected '-'"),
    ("an unclosed bracket", "[C6H12O6+", "unexpected '\\['"),
    ("not a string", 6, "formula must be a string"),
]


@pytest.mark.parametrize("text, message", [c[1:] for c in FORMULA_ERRORS], ids=[c[0] for c in FORMULA_ERRORS])
def test_malformed_formula(text, message):
    with pytest.raises(ValueError, match=message):
        sumform.parse_formula(text)
    with pytest.raises(ValueError, match=message):
        sumform.mass(text)


def test_mass_is_the_sum_in_one_fixed_order():
    assert sumform.mass("C6H12O6") == sumform.mass("OC6H12O5") == GLUCOSE
    assert sumform.mass("[13C]6H12O6") == 6 * MASS["[13C]"] + 12 * H + 6 * O
    assert sumform.mass("C6H12O5[18O]") == 6 * C + 12 * H + 5 * O + MASS["[18O]"]
    assert sumform.mass("NaCl") == MASS["Cl"] + NA  # alphabetical without carbon too
    assert sumform.mass("C10H10Fe") == 10 * C + 10 * H + MASS["Fe"]


# ---------------------------------------------------------------- element ranges

ELEMENT_CASES = [
    ("ranges and a bare count", "C0-10 H0-20 O6", {"C": (0, 10), "H": (0, 20), "O": (6, 6)}),
    ("commas, any order: Hill order out", "O0-3,C1-2, H4", {"C": (1, 2), "H": (4, 4), "O": (0, 3)}),
    ("no separator", "C0-10H0-20", {"C": (0, 10), "H": (0, 20)}),
    ("every element and isotope", "C0-60 H0-120 Br0-4 [13C]0-6 [81Br]0-1 Si0-2",
     {"C": (0, 60), "[13C]": (0, 6), "H": (0, 120), "Br": (0, 4), "[81Br]": (0, 1), "Si": (0, 2)}),
    ("mapping", {"H": (0, 4), "C": 2}, {"C": (2, 2), "H": (0, 4)}),
    ("mapping aliases", {"C13": (0, 1), "15N": [0, 2], "2H": 1}, {"[13C]": (0, 1), "D": (1, 1), "[15N]": (0, 2)}),
    ("largest maximum", {"H": (0, 2**31 - 2)}, {"H": (0, 2**31 - 2)}),
    ("bare symbols take their documented ranges", "C H N O P S Cl Se",
     {"C": (0, 100), "H": (0, 200), "Cl": (0, 6), "N": (0, 10), "O": (0, 20), "P": (0, 5), "S": (0, 5),
      "Se": (0, 10)}),
    ("bare symbols beside ranges", "C0-60 H0-120 N O Cl0-6",
     {"C": (0, 60), "H": (0, 120), "Cl": (0, 6), "N": (0, 10), "O": (0, 20)}),
    ("+ adds to the default set", "+Cl0-6 +Br0-4",
     {"C": (0, 100), "H": (0, 200), "Br": (0, 4), "Cl": (0, 6), "N": (0, 10), "O": (0, 20), "P": (0, 5),
      "S": (0, 5)}),
    ("+ replaces a default range, bare + takes its range", "+S0-1 +I",
     {"C": (0, 100), "H": (0, 200), "I": (0, 4), "N": (0, 10), "O": (0, 20), "P": (0, 5), "S": (0, 1)}),
]


@pytest.mark.parametrize("ranges, expected", [c[1:] for c in ELEMENT_CASES], ids=[c[0] for c in ELEMENT_CASES])
def test_parse_elements(ranges, expected):
    parsed = sumform.parse_elements(ranges)
    assert parsed == expected and list(parsed) == list(expected)


ELEMENT_ERRORS = [
    ("unknown element", "C0-5 Xx0-5", "unknown element 'Xx'"),
    ("unknown isotope", "C0-5 [99C]0-1", r"unknown isotope '\[99C\]'"),
    ("unknown in a mapping", {"Qq": (0, 1)}, "unknown element 'Qq'"),
    ("C13 in a string is thirteen carbons", "C13 C0-2", "element C given twice"),
    ("[12C] beside C", "[12C]0-6 C0-6 H12 O6", r"element C given twice: \[12C\] and C are the same atom"),
    ("C beside [12C]", {"C": (0, 6), "[12C]": (0, 6)}, r"C given twice: C and \[12C\] are the same atom"),
    ("[1H] beside H", "C6 H0-12 [1H]0-12 O6", r"element H given twice: H and \[1H\]"),
    ("[16O] beside O", "C6 H12 O0-6 [16O]0-6", r"element O given twice: O and \[16O\]"),
    ("twice among the additions", "+Cl0-2 +Cl", "element Cl given twice"),
    ("a run of symbols is no bare symbol", "CHNOPS", "malformed element range 'CHNOPS'"),
    ("open range", "C0-", "malformed element range 'C0-'"),
    ("label in the wrong place", "C0-4[13]", "malformed element range"),
    ("inverted", "C10-5", "inverted range for C: 10-5"),
    ("negative minimum", {"C": (-1, 5)}, "minimum of C is negative: -1"),
    ("NaN", {"H": (0, float("nan"))}, "maximum of H must be an integer, not nan"),
    ("beyond 32 bits", {"C": (0, 2**31 - 1)}, "maximum of C is too large"),
    ("nothing", "", "no elements given"),
    ("not ranges", 5, "elements must be a string or a mapping"),
]


@pytest.mark.parametrize("ranges, message", [c[1:] for c in ELEMENT_ERRORS], ids=[c[0] for c in ELEMENT_ERRORS])
def test_bad_elements(ranges, message):
    with pytest.raises(ValueError, match=message):
        sumform.parse_elements(ranges)
    with pytest.raises(ValueError, match=message):
        sumform.find(100.0, ppm=5, elements=ranges)


# ---------------------------------------------------------------- find arguments

FIND_ERRORS = [
    ("no window", dict(), "give ppm or tolerance"),
    ("zero ppm", dict(ppm=0), "ppm must be positive"),
    ("negative tolerance", dict(tolerance=-0.1), "tolerance must be positive"),
    ("NaN tolerance", dict(tolerance=float("nan")), "tolerance must be finite"),
    ("infinite ppm", dict(ppm=float("inf")), "ppm must be finite"),
    ("ppm as text", dict(ppm="5"), "ppm must be a number"),
    ("NaN mass", dict(mass=float("nan"), ppm=5), "mass must be finite"),
    ("negative mass", dict(mass=-1.0, ppm=5), "mass must be positive"),
    ("zero m/z", dict(mass=0, tolerance=1, adduct="[M+H]+"), "m/z must be positive"),
    ("inverted dbe", dict(ppm=5, dbe=(5, 1)), "inverted dbe range"),
    ("dbe not a pair", dict(ppm=5, dbe=5), "dbe must be"),
    ("unknown rule", dict(ppm=5, rule="platinum"), "unknown rule .platinum.; rules are even-electron"),
    ("unknown rule in a list", dict(ppm=5, rule=["golden", "gold"]), "unknown rule .gold."),
    ("empty rule list", dict(ppm=5, rule=[]), "at least one rule"),
    ("unknown sort", dict(ppm=5, sort="mass"), "sort must be one of score, error, formula, none"),
    ("sort by score without peaks", dict(ppm=5, sort="score"), "needs peaks"),
    ("negative limit", dict(ppm=5, limit=-1), "limit must not be negative"),
    ("fractional charge", dict(ppm=5, charge=1.5), "charge must be an integer"),
    ("as_array not a bool", dict(ppm=5, as_array="yes"), "as_array must be True or False"),
    ("valence negative", dict(ppm=5, valences={"S": -1}), "valence of S must be an integer >= 0"),
    ("valence fraction", dict(ppm=5, valences={"S": 2.5}), "valence of S must be an integer >= 0"),
    ("valence of one atom twice", dict(ppm=5, valences={"13C": 3, "[13C]": 4}), r"valence of \[13C\] given twice"),
    ("valence pairs naming one element twice", dict(ppm=5, valences=[("S", 6), ("S", 2)]), "valence of S given twice"),
    ("valence of an unknown element", dict(ppm=5, valences={"Xx": 2}), "unknown element 'Xx'"),
    ("empty alphabet", dict(ppm=5, elements="C0 H0"), "empty alphabet"),
    ("unknown adduct atom", dict(ppm=5, adduct="[M+Xx]+"), "unknown element 'Xx' in adduct"),
    ("adduct without brackets whose parts carry no charge", dict(ppm=5, adduct="M+H2O"), "carry no charge"),
    ("adduct without charge", dict(ppm=5, adduct="[M+H]"), "malformed adduct"),
    ("adduct charge 0", dict(ppm=5, adduct="[M+H]0+"), "a count of 0"),
    ("multiplier beyond a float", dict(ppm=5, adduct="[M+" + "1" * 400 + "H]+"), "too large"),
    ("empty adduct in a list", dict(ppm=5, adduct="[M+H]+,"), "empty adduct"),
    ("charge against adduct", dict(ppm=5, adduct="[M+H]+", charge=2), "charge 2 disagrees with adduct"),
    ("formula sort of arrays", dict(ppm=5, sort="formula", as_array=True), "sort='formula' needs candidates"),
]


@pytest.mark.parametrize("kwargs, message", [c[1:] for c in FIND_ERRORS], ids=[c[0] for c in FIND_ERRORS])
def test_bad_find_arguments(kwargs, message):
    kwargs = dict(kwargs)
    mass = kwargs.pop("mass", 180.0634)
    kwargs.setdefault("elements", CHO)
    with pytest.raises(ValueError, match=message):
        sumform.find(mass, **kwargs)


def test_find_in_a_loop_never_reuses_the_plan_of_other_argument_values(monkeypatch):
    # find keeps the plan of its last plain arguments; each call here differs
    # from the one before in one value (or in an object changed in place, or
    # in what a name stands for), and must give what a new plan gives.
    ranges = {"C": (0, 12), "H": (0, 24), "O": (0, 12)}
    dbe = [0, None]
    adduct = ["[M+H]+"]
    calls = [
        dict(ppm=200, elements=CHO + " N0-2"),
        dict(ppm=200, elements=CHO + " N0-2", rule="none"),
        dict(ppm=5, elements=CHO + " N0-2", rule="none"),
        dict(ppm=5, elements="C0-12 H0-24 N0-2 O0-5", rule="none", tolerance=0.02),
        dict(ppm=200, elements="C0-12 H0-24 N0-2 O0-5", rule="none"),
        dict(ppm=200, elements=ranges, rule="none"),
        lambda: ranges.update(N=(0, 3)),
        dict(ppm=200, elements=ranges, rule="none"),
        dict(ppm=200, elements=ranges, rule="none", dbe=dbe),
        lambda: dbe.__setitem__(0, 3),
        dict(ppm=200, elements=ranges, rule="none", dbe=dbe),
        dict(ppm=200, elements=ranges, rule="none", sort="formula"),
        dict(ppm=200, elements=ranges, rule="none", limit=2),
        dict(ppm=200, elements=ranges, rule="none", adduct=adduct, mass=181.0707),
        lambda: adduct.__setitem__(0, "[M+Na]+"),
        dict(ppm=200, elements=ranges, rule="none", adduct=adduct, mass=181.0707),
        dict(ppm=200, elements=ranges, rule="none", adduct="[M+FA-H]-", mass=225.0616),
        lambda: monkeypatch.setitem(adducts.ABBREVIATIONS, "FA", "CH2O"),
        dict(ppm=200, elements=ranges, rule="none", adduct="[M+FA-H]-", mass=225.0616),
        dict(ppm=200, elements=ranges, rule="none", as_array=True),
        dict(ppm=200, elements=ranges, rule="none", max_candidates=3),
        dict(ppm=200, elements=ranges, rule="none"),
        lambda: monkeypatch.setitem(rules.RULES, "none", rules.RULES["senior"]),
        dict(ppm=200, elements=ranges, rule="none"),
        dict(ppm=1, elements=CHO),
        dict(ppm=True, elements=CHO),
        dict(ppm=1.0, elements=CHO, charge=1),
        dict(ppm=1.0, elements=CHO, charge=True),
    ]
    previous = None
    for call in calls:
        if callable(call):
            call()
            continue
        kwargs = dict(call)
        mass = kwargs.pop("mass", 180.0634)
        try:
            expected = search.Plan(**kwargs).run(mass)
        except ValueError as error:
            expected = error
        try:
            got = sumform.find(mass, **kwargs)
        except ValueError as error:
            got = error
        if isinstance(expected, ValueError):
            assert type(got) is type(expected) and str(got) == str(expected), call
        elif kwargs.get("as_array"):
            assert got.counts.tolist() == expected.counts.tolist() and got.mass.tolist() == expected.mass.tolist(), call
        else:
            assert got == expected, call
        assert repr(expected) != repr(previous), f"the fixture should change the result at {call}"
        previous = expected


# ---------------------------------------------------------------- ions

# Glucose as each kind of ion, the m/z written out: (k M + added - lost - z e) / |z|.
ION_CASES = [
    ("[M+H]+", GLUCOSE + H - ELECTRON),
    ("[M+Na]+", GLUCOSE + NA - ELECTRON),
    ("[M+K]+", GLUCOSE + MASS["K"] - ELECTRON),
    ("[M+NH4]+", GLUCOSE + (4 * H + MASS["N"]) - ELECTRON),
    ("[M-H]-", GLUCOSE - H + ELECTRON),
    ("[M+Cl]-", GLUCOSE + MASS["Cl"] + ELECTRON),
    ("[M+Br]-", GLUCOSE + MASS["Br"] + ELECTRON),
    ("[M+2H]2+", (GLUCOSE + 2 * H - 2 * ELECTRON) / 2),
    ("[M]+", GLUCOSE - ELECTRON),
    ("[M]+.", GLUCOSE - ELECTRON),
    ("M-", GLUCOSE + ELECTRON),
    ("[2M+Na]+", 2 * GLUCOSE + NA - ELECTRON),
    ("[M+H-H2O]+", GLUCOSE + H - (2 * H + O) - ELECTRON),
    ("[M+FA-H]-", GLUCOSE + (C + 2 * H + 2 * O) - H + ELECTRON),
    ("[M+ACN+H]+", GLUCOSE + (2 * C + 4 * H + MASS["N"]) - ELECTRON),
    ("[M+HAc-H]-", GLUCOSE + (2 * C + 4 * H + 2 * O) - H + ELECTRON),
    ("[M+Hac-H]-", GLUCOSE + (2 * C + 4 * H + 2 * O) - H + ELECTRON),
    ("[M+OAc]-", GLUCOSE + (2 * C + 3 * H + 2 * O) + ELECTRON),
    ("[M]2-", (GLUCOSE + 2 * ELECTRON) / 2),
    ("[M-2H]2-", (GLUCOSE - 2 * H + 2 * ELECTRON) / 2),
    ("[M+H+Na]2+", (GLUCOSE + H + NA - 2 * ELECTRON) / 2),
    ("[2M+2Na-H]+", (2 * GLUCOSE + 2 * NA - H - ELECTRON)),
    # As GNPS and MassBank tables write them: the charge from the parts.
    ("M+H", GLUCOSE + H - ELECTRON),
    ("M+Na", GLUCOSE + NA - ELECTRON),
    ("M-H", GLUCOSE - H + ELECTRON),
    ("2M+H", 2 * GLUCOSE + H - ELECTRON),
    ("M+2H", (GLUCOSE + 2 * H - 2 * ELECTRON) / 2),
    ("M+Cl", GLUCOSE + MASS["Cl"] + ELECTRON),
    ("M+H-H2O", GLUCOSE + H - (2 * H + O) - ELECTRON),
    ("M+OAc", GLUCOSE + (2 * C + 3 * H + 2 * O) + ELECTRON),
]


@pytest.mark.parametrize("adduct, mz", ION_CASES, ids=[c[0] for c in ION_CASES])
def test_ion_mz_and_search(adduct, mz):
    ion = sumform.parse_adduct(adduct)
    assert ion.mz(GLUCOSE) == pytest.approx(mz, abs=1e-9)
    assert ion.neutral(mz) == pytest.approx(GLUCOSE, abs=1e-9)
    # 1 ppm is narrower than one electron mass here, so a wrong electron sign
    # or count finds nothing.
    (best,) = sumform.find(mz, ppm=1, adduct=adduct, elements=CHO, rule="none", limit=1)
    assert (best.formula, best.mass, best.adduct) == ("C6H12O6", GLUCOSE, ion.name)
    assert best.mz == ion.mz(GLUCOSE)


ADDUCT_CHARGE_MISMATCHES = [
    ("[M+H]2-", r"its charge -2 disagrees with its parts, which carry \+1"),
    ("[2M+3Na-H]4+", r"its charge \+4 disagrees with its parts, which carry \+2"),
    ("[M-H]+", r"its charge \+1 disagrees with its parts, which carry -1"),
    ("[M+Cl]+", r"charge \+1 disagrees with its parts, which carry -1"),
    ("[M+2H]+", r"charge \+1 disagrees with its parts, which carry \+2"),
    ("[M+FA]-", r"charge -1 disagrees with its parts, which carry -2 or \+0 or \+2"),
    # A radical sign on an ion its parts already charge: no notation in use,
    # once refused with a message about the charge alone.
    ("[M+H]+.", r"its parts carry its charge \+1 already, so the radical sign would make the ion one electron "
                r"more or fewer; write \[M\+H\]\+ for the even-electron ion, or \[M\]\+\. for the radical ion"),
    ("[M+Na]\u2022+", r"carry its charge \+1 already.*write \[M\+Na\]\+ for"),
    ("[M-H]-.", r"carry its charge -1 already.*write \[M-H\]- for the even-electron ion, or \[M\]-\. for"),
    ("[M-e]-", "an electron lost gives a cation, not charge -1"),
]


@pytest.mark.parametrize("adduct, message", ADDUCT_CHARGE_MISMATCHES, ids=[c[0] for c in ADDUCT_CHARGE_MISMATCHES])
def test_adduct_charge_that_disagrees_with_its_parts_is_refused(adduct, message):
    with pytest.raises(ValueError, match=message):
        sumform.parse_adduct(adduct)


def test_adducts_whose_parts_cannot_tell_their_charge_are_taken():
    # Ammonium and formate carry one charge, sulfate two; a metal of several
    # oxidation states, or an ion that is its own charge, anything.
    for adduct in ("[M+NH4]+", "[M+HCOO]-", "[M+SO4]2-", "[M+Fe-3H]-", "[M+Ca-H]+", "[M+[13C]H3]+", "[M]3+",
                   "[M+H]2+.", "[M-Cl]+"):
        sumform.parse_adduct(adduct)


# Ions as people write them: a radical's mark after the sign or before it
# (the dot before the sign was once refused as malformed), a full stop, a
# bullet or a middle dot; a repeated sign for the charge. One name per ion:
# the charge as digits and one sign, the mark after it.
NOTATIONS = [
    ("[M]+.", "[M]+.", "radical", 1), ("[M]+\u2022", "[M]+\u2022", "radical", 1),
    ("[M]\u2022+", "[M]+\u2022", "radical", 1), ("[M]\u00b7+", "[M]+\u00b7", "radical", 1),
    ("[M].+", "[M]+.", "radical", 1), ("M\u2022+", "M+\u2022", "radical", 1), ("[M]+*", "[M]+*", "radical", 1),
    ("[M]-\u2022", "[M]-\u2022", "radical", -1), ("[M]\u2022-", "[M]-\u2022", "radical", -1),
    ("[M]-.", "[M]-.", "radical", -1),
    # electron capture and detachment: [M+2H]+. is the charge-reduced ion
    ("[M+2H]\u2022+", "[M+2H]+\u2022", "radical", 1), ("[M-2H]-.", "[M-2H]-.", "radical", -1),
    ("[M+2H]++", "[M+2H]2+", "adduct", 2), ("[M-2H]--", "[M-2H]2-", "adduct", -2), ("M++", "M2+", "intrinsic", 2),
    ("[M+H]1+", "[M+H]+", "adduct", 1),
    # an electron lost or gained, as some tables write the radical ion; "M-e"
    # was once put in brackets and then refused as malformed
    ("[M-e]+", "[M]+.", "radical", 1), ("M-e", "[M]+.", "radical", 1), ("M+e", "[M]-.", "radical", -1),
]


@pytest.mark.parametrize("adduct, name, kind, charge", NOTATIONS, ids=[c[0] for c in NOTATIONS])
def test_ion_notations_in_use_and_their_one_name(adduct, name, kind, charge):
    ion = sumform.parse_adduct(adduct)
    assert (ion.name, ion.kind, ion.charge) == (name, kind, charge)
    assert sumform.parse_adduct(name) == ion
    if not (ion.added or ion.lost):
        assert ion.mz(GLUCOSE) == (GLUCOSE - charge * ELECTRON) / abs(charge)
    (best,) = sumform.find(ion.mz(GLUCOSE), ppm=1, adduct=adduct, elements=CHO, rule="none", limit=1)
    assert (best.formula, best.adduct) == ("C6H12O6", name)


@pytest.mark.parametrize("adduct", ["[M]\u2022+\u2022", "[M+2H]2++", "[M]+..", "[M]\u2022"])
def test_two_radical_marks_or_digits_with_a_repeated_sign_are_malformed(adduct):
    with pytest.raises(ValueError, match="malformed adduct"):
        sumform.parse_adduct(adduct)


def test_parsing_an_adduct_of_many_parts_is_one_pass():
    # Each part once named the whole adduct in its message, built per part:
    # 10^5 parts took half a minute.
    n = 100_000
    ion = sumform.parse_adduct("[M" + "+H" * n + f"]{n}+")
    assert (ion.added, ion.charge) == ((("H", n),), n)
    with pytest.raises(ValueError, match=f"disagrees with its parts, which carry \\+{n}"):
        sumform.parse_adduct("[M" + "+H" * n + "]+")


def test_ion_kinds_and_their_parity():
    kinds = {name: (sumform.parse_adduct(name).kind, sumform.parse_adduct(name).parity)
             for name in ("[M+H]+", "[M]+", "[M]+.", "[M]2+", "M+", "[M-H]-", "[M]-")}
    assert kinds == {"[M+H]+": ("adduct", 0), "[M]+": ("intrinsic", 1), "[M]+.": ("radical", 0),
                     "[M]2+": ("intrinsic", 0), "M+": ("intrinsic", 1), "[M-H]-": ("adduct", 0),
                     "[M]-": ("intrinsic", 1)}


def test_choline_is_an_intrinsic_cation_and_no_radical():
    mz = sumform.parse_adduct("[M]+").mz(sumform.mass("C5H14NO"))
    found = sumform.find(mz, ppm=3, adduct="[M]+", elements="C0-10 H0-30 N0-2 O0-3")
    assert [c.formula for c in found] == ["C5H14NO"] and found[0].dbe == -0.5
    assert sumform.find(mz, ppm=3, adduct="[M]+.", elements="C0-10 H0-30 N0-2 O0-3") == []
    assert sumform.find(mz, ppm=3, charge=1, elements="C0-10 H0-30 N0-2 O0-3") == []  # a bare charge is a radical


def test_several_adducts_in_one_query():
    mz = 203.0526  # glucose + Na
    both = sumform.find(mz, ppm=5, adduct=["[M+H]+", "[M+Na]+"], elements=CHO, rule="none")
    assert ("C6H12O6", "[M+Na]+") in [(c.formula, c.adduct) for c in both]
    assert {c.adduct for c in both} <= {"[M+H]+", "[M+Na]+"}
    assert sumform.find(mz, ppm=5, adduct="[M+H]+, [M+Na]+", elements=CHO, rule="none") == both
    errors = [abs(c.error) for c in both]
    assert errors == sorted(errors)


# ---------------------------------------------------------------- windows on the measured m/z

EXACT_GLUCOSE = dict(elements="C6 H12 O6", rule="none")


@pytest.mark.parametrize("adduct", [None, "[M+H]+", "[M+2H]2+", "[M-H]-", "[2M+Na]+"])
def test_absolute_window_is_inclusive_on_the_mz(adduct):
    ion = sumform.parse_adduct(adduct) if adduct else adducts.NEUTRAL
    mz = ion.mz(GLUCOSE)
    half = 2.0**-6  # the edges are exact where the m/z is a multiple of 2^-6 ulps away
    for measured in (mz - half, mz + half):
        low, high = measured - half, measured + half
        found = sumform.find(measured, tolerance=half, adduct=adduct, **EXACT_GLUCOSE)
        assert len(found) == (1 if low <= mz <= high else 0)
    # One ulp inside either edge, the measured value one ulp off: out.
    for measured in (math.nextafter(mz - half, -math.inf), math.nextafter(mz + half, math.inf)):
        inside = measured - half <= mz <= measured + half
        assert len(sumform.find(measured, tolerance=half, adduct=adduct, **EXACT_GLUCOSE)) == int(inside)


@pytest.mark.parametrize("adduct", ["[M+H]+", "[M-H]-", "[2M+Na]+", "[M+2H]2+", "[M-H2O+H]+", "[M]+", "[3M+FA-H]-"])
def test_the_core_window_of_m_is_the_ions_own(adduct):
    """The core's bisection gives Ion.mass_window's interval, bit for bit,
    windows at tiny, ordinary, huge and empty m/z included."""
    ion = sumform.parse_adduct(adduct)
    core_ion = _core.Ion(ion.molecules, ion.added_mass, ion.lost_mass, ion.charge, ion.name, 0)
    rng = random.Random(adduct)
    values = [1e-300, 0.5, 1.007, 5e6, 1e300, math.inf] + [rng.uniform(50, 3000) for _ in range(200)]
    for mz in values:
        for half in (0.0, mz * 5e-6, 0.01):
            low, high = mz - half, mz + half
            assert _core.ion_mass_window(core_ion, low, high) == ion.mass_window(low, high), (mz, half)


@pytest.mark.parametrize("adduct", [None, "[M+K]+", "[M+2H]2+"])
@pytest.mark.parametrize("offset_ppm", [+4.5, -4.5])
def test_ppm_window_is_relative_to_the_measured_mz(adduct, offset_ppm):
    """A measured m/z 4.5 ppm off is found at 5 ppm, reported as 4.5 ppm."""
    ion = sumform.parse_adduct(adduct) if adduct else adducts.NEUTRAL
    mz = ion.mz(GLUCOSE)
    measured = mz * (1 + offset_ppm * 1e-6)
    (c,) = sumform.find(measured, ppm=5, adduct=adduct, **EXACT_GLUCOSE)
    assert c.ppm == pytest.approx(offset_ppm, abs=1e-6)
    assert c.error == measured - mz  # measured minus theoretical
    assert c.mda == pytest.approx(c.error * 1e3)
    assert sumform.find(measured, ppm=4.4, adduct=adduct, **EXACT_GLUCOSE) == []


def test_absolute_tolerance_is_not_scaled_by_the_charge():
    ion = sumform.parse_adduct("[M+2H]2+")
    measured = ion.mz(GLUCOSE) + 0.0010
    (c,) = sumform.find(measured, tolerance=0.0011, adduct="[M+2H]2+", **EXACT_GLUCOSE)
    assert c.mda == pytest.approx(1.0, abs=1e-9)
    assert sumform.find(measured, tolerance=0.0009, adduct="[M+2H]2+", **EXACT_GLUCOSE) == []


def test_with_both_windows_the_wider_holds():
    measured = GLUCOSE + 0.002  # 11 ppm
    assert sumform.find(measured, ppm=5, tolerance=0.0025, **EXACT_GLUCOSE)
    assert sumform.find(measured, ppm=12, tolerance=0.0001, **EXACT_GLUCOSE)
    assert not sumform.find(measured, ppm=5, tolerance=0.0015, **EXACT_GLUCOSE)


def test_the_empty_formula_is_never_a_candidate():
    assert [c.formula for c in sumform.find(1.0, tolerance=1.5, elements="H0-2", rule="none", sort="none")] == [
        "H", "H2"]


# ---------------------------------------------------------------- valences, dbe and rules


def test_dbe_uses_every_elements_valence():
    cases = [("C6H6", 4.0), ("C6H5Br", 4.0), ("C3H9BO3", 0.0), ("C10H10Fe", 6.0), ("C8H21NO2Si2", 1.0),
             ("C5H11NO2Se", 1.0), ("C5H14NO", -0.5)]
    for text, dbe in cases:
        counts = sumform.parse_formula(text)
        exact = {name: (count, count) for name, count in counts.items()}
        (c,) = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="none")
        assert c.dbe == dbe, text


def test_noble_gases_count_as_atoms_without_bonds_in_dbe_and_parity():
    # Valence 0: each noble gas atom lowers the dbe by one (1 + sum n (v - 2) / 2)
    # and adds nothing to the valence sum, in the core as in the rules.
    for text, dbe in [("He", 0.0), ("C6H6", 4.0), ("C6H6He", 3.0), ("C2H6Ar2", -2.0), ("XeF2", -1.0)]:
        exact = {name: (n, n) for name, n in sumform.parse_formula(text).items()}
        (c,) = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="none")
        assert c.dbe == dbe == rules.Composition.of(text).dbe, text
        assert bool(sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="nitrogen")) == (
            rules.Composition.of(text).valence_sum % 2 == 0), text
    # The wide-search artefact of noble gases taken as divalent is gone.
    assert not rules.passes("C9H8FeHe7Li4MgN2Ne", "default")
    assert rules.passes("C9H8FeHe7Li4MgN2Ne", "default", valences={"He": 2, "Ne": 2})
    assert sumform.find(sumform.mass("XeF2"), tolerance=1e-6, elements="Xe1 F2", valences={"Xe": 2})[0].dbe == 0.0


@pytest.mark.parametrize("seed", range(3))
def test_search_with_noble_gases_agrees_with_brute_force(seed):
    rng = random.Random(seed)
    masses = {**MASS, "He": 4.00260325414, "Ar": 39.962383122, "Xe": 131.904155094}
    for _ in range(30):
        alphabet = elements.mass_order(rng.sample(["He", "Ar", "Xe"], rng.randint(1, 2))
                                       + rng.sample(["C", "H", "O", "N", "F"], rng.randint(1, 3)))
        ranges = {name: (0, rng.randint(1, 6)) for name in alphabet}
        centre = {name: rng.randint(lo, hi) for name, (lo, hi) in ranges.items()}
        target = sum(centre[n] * masses[n] for n in alphabet) or masses[alphabet[0]]
        dbe = rng.choice([(None, None), (0, 4), (-3, 0)])
        rule = rng.choice(["nitrogen", "none"])
        expected = brute_force(alphabet, ranges, target - 0.5, target + 0.5, dbe, 0 if rule == "nitrogen" else None,
                               masses)
        found = sumform.find(target, tolerance=0.5, elements=ranges, dbe=dbe, rule=rule, sort="none")
        assert sorted((c.formula, c.mass, c.dbe) for c in found) == expected, (ranges, target, dbe, rule)


def test_valences_can_be_overridden():
    text = "C2H6O2S"  # dimethyl sulfone: dbe 0 with S 2, 2 with S 6
    exact = {name: (n, n) for name, n in sumform.parse_formula(text).items()}
    (two,) = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact)
    (six,) = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, valences={"S": 6})
    assert (two.dbe, six.dbe) == (0.0, 2.0)
    assert sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, valences={"S": 6}, dbe=(0, 1)) == []


NITROGEN_RULE_CASES = [
    ("glucose", "C6H12O6", True),
    ("methyl radical", "CH3", False),
    ("nitric oxide", "NO", False),
    ("15N aniline", "C6H7[15N]", True),
    ("pentachlorophenol", "C6HCl5O", True),
    ("bromobenzene", "C6H5Br", True),
    ("phenylboronic acid", "C6H7BO2", True),
    ("a boron radical", "C6H6BO2", False),
    ("TMS glycine", "C8H21NO2Si2", True),
    ("deuterated methanol", "CD3OD", True),
    ("sodium chloride", "ClNa", True),
]


@pytest.mark.parametrize("text, kept", [c[1:] for c in NITROGEN_RULE_CASES], ids=[c[0] for c in NITROGEN_RULE_CASES])
def test_nitrogen_rule_keeps_even_electron_molecules(text, kept):
    counts = sumform.parse_formula(text)
    exact = {name: (count, count) for name, count in counts.items()}
    found = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact)
    assert [c.formula for c in found] == ([sumform.hill(counts)] if kept else [])


@pytest.mark.parametrize(
    "text, kept",
    [("C6H12O6", True), ("C2H6O", False), ("C6H6", True), ("C5[13C]H12O6", True), ("C6H10D2O6", True)],
    ids=["glucose", "ethanol: saturated acyclic", "benzene", "13C glucose", "D2 glucose"],
)
def test_legacy_seven_rules(text, kept):
    counts = sumform.parse_formula(text)
    exact = {name: (count, count) for name, count in counts.items()}
    found = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="legacy-seven")
    assert len(found) == (1 if kept else 0)
    with pytest.warns(DeprecationWarning, match="use 'legacy-seven'"):
        assert sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="seven") == found
    assert len(sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="none")) == 1


# ---------------------------------------------------------------- real compounds

BROAD = "C0-40 H0-80 N0-6 O0-12 P0-2 S0-2"
# name, formula, adduct, extra elements; the measured m/z is the ion's own, 1.5 ppm off.
COMPOUNDS = [
    ("bromazepam", "C14H10BrN3O", "[M+H]+", "Br0-2"),
    ("diclofenac", "C14H11Cl2NO2", "[M-H]-", "Cl0-3"),
    ("amiodarone", "C25H29I2NO3", "[M+H]+", "I0-3"),
    ("glycine, 2 TMS", "C8H21NO2Si2", "[M]+.", "Si0-3"),
    ("selenomethionine", "C5H11NO2Se", "[M+H]+", "Se0-1"),
    ("phenylboronic acid", "C6H7BO2", "[M-H]-", "B0-1"),
    ("ferrocene", "C10H10Fe", "[M]+.", "Fe0-1"),
    ("tributyltin chloride", "C12H27ClSn", "[M+Na]+", "Sn0-1 Cl0-1"),
    ("glucose, potassium adduct", "C6H12O6", "[M+K]+", ""),
    ("glucose, bromide adduct", "C6H12O6", "[M+Br]-", ""),
    ("sucrose, formate adduct", "C12H22O11", "[M+FA-H]-", ""),
    ("caffeine, dimer", "C8H10N4O2", "[2M+H]+", ""),
    ("bradykinin", "C50H73N15O11", "[M+2H]2+", ""),
    ("choline", "C5H14NO", "[M]+", ""),
    ("13C6 glucose", "[13C]6H12O6", "[M+Na]+", "[13C]0-6"),
    ("arsenobetaine", "C5H11AsO2", "[M+H]+", "As0-1"),
    ("hexachlorobenzene, neutral", "C6Cl6", None, "Cl0-8"),
    ("bromoform, neutral", "CHBr3", None, "Br0-4"),
    ("tetramethylsilane, neutral", "C4H12Si", None, "Si0-2"),
    ("iodobenzene, neutral", "C6H5I", None, "I0-2"),
]


@pytest.mark.parametrize("name, text, adduct, extra", COMPOUNDS, ids=[c[0] for c in COMPOUNDS])
def test_real_compounds_are_found(name, text, adduct, extra):
    ion = sumform.parse_adduct(adduct) if adduct else adducts.NEUTRAL
    measured = ion.mz(sumform.mass(text)) * (1 + 1.5e-6)
    ranges = BROAD if name != "bradykinin" else "C0-60 H0-90 N0-20 O0-15"
    found = sumform.find(measured, ppm=5, adduct=adduct, elements=f"{ranges} {extra}")
    match = [c for c in found if c.formula == sumform.hill(sumform.parse_formula(text))]
    assert len(match) == 1, [c.formula for c in found[:10]]
    assert match[0].ppm == pytest.approx(1.5, abs=1e-4) and match[0].adduct == adduct


def test_bromazepam_is_first_with_bromine_allowed():
    measured = 316.0080  # [M+H]+ as measured
    found = sumform.find(measured, ppm=5, adduct="[M+H]+", elements="C0-30 H0-50 N0-5 O0-5 Br0-2", dbe=(0, None))
    assert found[0].formula == "C14H10BrN3O"


# ---------------------------------------------------------------- against brute force

ATOMS = list(MASS)


def brute_force(alphabet, ranges, low, high, dbe, parity, masses=MASS):
    """Every combination, tested one by one: the mass in mass order, dbe and parity."""
    valence = {name: elements.valence_of(name) for name in alphabet}
    found = []
    for combination in itertools.product(*(range(lo, hi + 1) for lo, hi in (ranges[n] for n in alphabet))):
        counts = {name: n for name, n in zip(alphabet, combination) if n}
        if not counts:
            continue
        mass = literal_mass(counts, masses)
        if not low <= mass <= high:
            continue
        d = (sum(n * (valence[name] - 2) for name, n in counts.items()) + 2) / 2
        if not (dbe[0] is None or dbe[0] <= d) or not (dbe[1] is None or d <= dbe[1]):
            continue
        if parity is not None and sum(n * valence[name] for name, n in counts.items()) % 2 != parity:
            continue
        found.append((sumform.hill(counts), mass, d))
    return sorted(found)


def random_query(rng):
    alphabet = elements.mass_order(rng.sample(ATOMS, rng.randint(1, 5)))
    ranges, size = {}, 1
    for name in alphabet:
        width = rng.randint(1 if name == alphabet[0] else 0, 10)
        low = rng.randint(0, 2)
        if size * (width + 1) > 3000:
            width = 0
        size *= width + 1
        ranges[name] = (low, low + width)
    # Aim at a composition inside the ranges: exactly at it, at a window edge,
    # or near it.
    centre = {name: rng.randint(lo, hi) for name, (lo, hi) in ranges.items()}
    centre_mass = literal_mass({n: c for n, c in centre.items() if c}) or MASS[alphabet[0]]
    tolerance = rng.choice([2.0**-10, 0.25, 0.5, 2.0, 0.003, 1e-9])
    how = rng.choice(["at", "below", "above", "near"])
    target = {"at": centre_mass, "below": centre_mass - tolerance, "above": centre_mass + tolerance,
              "near": centre_mass + rng.uniform(-2, 2) * tolerance}[how]
    if target <= 0:
        target = centre_mass + tolerance
    dbe = rng.choice([(None, None), (0, 4), (-1.5, 2.5), (1, 1), (-10, 0), (0, None)])
    rule = rng.choice(["nitrogen", "none"])
    return alphabet, ranges, target, tolerance, dbe, rule


@pytest.mark.parametrize("seed", range(8))
def test_search_agrees_with_brute_force_on_random_alphabets(seed):
    rng = random.Random(seed)
    hits = 0
    for _ in range(60):
        alphabet, ranges, target, tolerance, dbe, rule = random_query(rng)
        query = dict(tolerance=tolerance, elements=ranges, dbe=dbe, rule=rule, sort="none")
        expected = brute_force(alphabet, ranges, target - tolerance, target + tolerance, dbe,
                               0 if rule == "nitrogen" else None)
        found = sumform.find(target, **query)
        assert sorted((c.formula, c.mass, c.dbe) for c in found) == expected, (ranges, target, tolerance, dbe, rule)
        for c in found:
            assert c.error == target - c.mass
            assert sumform.parse_formula(c.formula) == c.counts
            assert sumform.mass(c.formula) == c.mass
        hits += len(found)
    assert hits > 0  # the targets are aimed at compositions, so some are found


def test_large_counts_keep_their_exact_mass():
    found = sumform.find(1000 * H + 12.0, tolerance=1e-9, elements="C1 H990-1010", rule="none")
    assert [c.formula for c in found] == ["CH1000"]
    assert found[0].mass == 12.0 + 1000 * H


# ---------------------------------------------------------------- sorting, limits, arrays

MANY_MASS = 400.2


def test_sort_orders_and_limits():
    unsorted = sumform.find(MANY_MASS, sort="none", **MANY)
    assert len(unsorted) > 20
    by_error = sumform.find(MANY_MASS, **MANY)
    by_formula = sumform.find(MANY_MASS, sort="formula", **MANY)
    # Hill order by count: C, then H, then the others alphabetically.
    hill = lambda c: tuple(c.counts.get(name, 0) for name in ("C", "H", "N", "O", "S"))  # noqa: E731
    assert sorted(by_error, key=hill) == by_formula == sorted(unsorted, key=hill)
    assert [c.counts.get("C", 0) for c in by_formula] == sorted(c.counts.get("C", 0) for c in by_formula)
    # Equal errors keep search order.
    assert by_error == sorted(unsorted, key=lambda c: abs(c.error))
    for sort, full in (("error", by_error), ("formula", by_formula), ("none", unsorted)):
        for limit in (0, 1, 7, len(full), len(full) + 5):
            assert sumform.find(MANY_MASS, sort=sort, limit=limit, **MANY) == full[:limit]


def test_arrays_hold_the_same_rows():
    np = pytest.importorskip("numpy")
    for sort, limit, adduct in (("none", None, None), ("error", None, "[M+H]+,[M+Na]+"), ("error", 5, None)):
        candidates = sumform.find(MANY_MASS, sort=sort, limit=limit, adduct=adduct, **MANY)
        result = sumform.find(MANY_MASS, sort=sort, limit=limit, adduct=adduct, as_array=True, **MANY)
        assert result.elements == ("C", "H", "N", "O", "S")
        # Its length is its candidates', not its fields' (it was a named tuple of six).
        assert len(result) == len(candidates) and repr(result) == f"<ArrayResult {len(candidates)} x (C, H, N, O, S)>"
        assert result.counts.dtype == np.int32 and result.counts.shape == (len(candidates), 5)
        assert result.counts.tolist() == [[c.counts.get(n, 0) for n in result.elements] for c in candidates]
        assert result.mass.tolist() == [c.mass for c in candidates]  # bit for bit
        assert [result.adducts[i] for i in result.adduct] == [c.adduct or "M" for c in candidates]
        if adduct:
            assert result.mz.tolist() == [c.mz for c in candidates]
    empty = sumform.find(1.0, tolerance=1e-6, elements="C0-3", as_array=True)
    assert empty.counts.shape == (0, 1) and empty.mass.shape == (0,) and len(empty) == 0 and not empty


# Two ions' rows of a wide window: 18,544 at tolerance 0.5 (gathered in the
# order by error), 74,243 at 2 (sorted in the columns, or in records when cut).
_WIDE = dict(elements="C0-60 H0-120 N0-10 O0-20 S0-3", rule="none", adduct="[M+H]+,[M+Na]+", max_candidates=None)

# (mass, options) of arrays that Plan.run makes by its own fast path: one
# ion and several, each sort it takes, a cut, no rows, each way the core
# orders many rows.
ARRAY_FAST_PATH_CASES = [
    (MANY_MASS, dict(MANY, sort="none")),
    (MANY_MASS, dict(MANY, adduct="[M+H]+,[M+Na]+")),
    (MANY_MASS, dict(MANY, limit=5)),
    (MANY_MASS, dict(MANY, limit=0, adduct="[M-H]-")),
    (1.0, dict(tolerance=1e-6, elements="C0-3")),
    (800.3, dict(_WIDE, tolerance=0.5)),
    (800.3, dict(_WIDE, tolerance=2.0)),
    (800.3, dict(_WIDE, tolerance=2.0, limit=40000)),
    (800.3, dict(_WIDE, tolerance=2.0, sort="none")),
]


@pytest.mark.parametrize("mass, options", ARRAY_FAST_PATH_CASES)
def test_arrays_of_the_fast_path_are_those_of_the_rows_finished(mass, options):
    # Plan.run's one core call (search, order, cut, columns) against the
    # search's rows finished by the step, column for column: dtype, shape,
    # strides, writability and every bit.
    pytest.importorskip("numpy")
    plan = search.Plan(as_array=True, **options)
    fast = plan.run(mass)
    prepared = plan.prepare(mass)
    assert prepared.rows_are_result
    straight = plan.finish(prepared.measured, list(enumerate(plan.search_windows(prepared.windows))))
    assert type(fast) is type(straight) is candidate.ArrayResult
    assert (fast.elements, fast.adducts) == (straight.elements, straight.adducts)
    for name in ("counts", "mass", "mz", "adduct"):
        ours, theirs = getattr(fast, name), getattr(straight, name)
        assert (ours.dtype, ours.shape, ours.strides) == (theirs.dtype, theirs.shape, theirs.strides), name
        assert not ours.flags.writeable and ours.flags.c_contiguous
        assert ours.tobytes() == theirs.tobytes(), name


@pytest.mark.parametrize("tolerance", [0.5, 2.0])
def test_large_arrays_by_error_hold_the_candidates_rows_bit_for_bit(tolerance):
    # Rows enough for the core's bucket sort over several buckets and two
    # adducts, gathered in the order by error (within the caches) or sorted
    # in the columns themselves (every row) or in records of their own (a
    # cut): the candidates' order and values, bit for bit.
    pytest.importorskip("numpy")
    wide = dict(_WIDE, tolerance=tolerance)
    for limit in (None, 9000):
        candidates = sumform.find(800.3, limit=limit, **wide)
        result = sumform.find(800.3, limit=limit, as_array=True, **wide)
        assert result.counts.tolist() == [[c.counts.get(n, 0) for n in result.elements] for c in candidates]
        assert result.mass.tolist() == [c.mass for c in candidates] and result.mz.tolist() == [c.mz for c in candidates]
        assert [result.adducts[i] for i in result.adduct] == [c.adduct for c in candidates]


def test_rows_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        _core.Rows()


def test_as_array_does_not_need_numpy_until_used():
    code = "import sys, sumform; sumform.find(180.0634, ppm=5); print('numpy' in sys.modules)"
    # From the tests folder, where no source folder shadows the installed package.
    here = Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=here)
    assert result.stdout.strip() == "False"


# The three ways candidates are made: by the search itself; from the rows a
# rule test in Python kept; from scored rows.
CANDIDATE_PATHS = {"search": {"rule": "none"}, "rule test": {"rule": "hc-ratio"}, "scores": {"rule": "none"}}


@pytest.mark.parametrize("path", CANDIDATE_PATHS)
@pytest.mark.parametrize("adduct", [None, "[M+H]+", "[M-H]-", "[2M+Na]+", "[M+FA-H]-", "[M+2H]2+", "[M]+."])
def test_candidate_fields_are_those_python_computes_from_the_counts(adduct, path):
    from sumform.adducts import ions_for

    (ion,) = ions_for(adduct, 0)
    measured = ion.mz(sumform.mass("C10H15NO3S")) + 1e-4
    peaks = [(measured, 100.0), (measured + 1.0034 / abs(ion.charge or 1), 11.0)] if path == "scores" else None
    found = sumform.find(measured, tolerance=0.01, adduct=adduct, elements="C0-12 H0-24 N0-2 O0-6 S0-1", peaks=peaks,
                         **CANDIDATE_PATHS[path])
    assert len(found) >= 2
    for c in found:
        mass = 0.0
        for name, count in c.counts.items():  # alphabet (mass) order, as the core sums
            mass += count * sumform.MASSES[name]
        assert c.mass == mass
        assert c.formula == sumform.hill(c.counts)
        mz = ion.mz(c.mass)
        assert (c.mz, c.adduct) == ((None, None) if adduct is None else (mz, ion.name))
        assert c.error == measured - mz and c.ppm == (measured - mz) / mz * 1e6
        assert (c.score is None, c.isotope_score is None) == (peaks is None, peaks is None)
        # The same candidate made from its values: equal, same hash, same repr.
        twin = sumform.Candidate(c.formula, dict(c.counts), c.mass, c.mz, c.adduct, c.error, c.ppm, c.dbe,
                                 isotope_score=c.isotope_score, score=c.score, explained=c.explained,
                                 poor_fit=c.poor_fit)
        assert twin == c and hash(twin) == hash(c) and repr(twin) == repr(c) and twin.as_dict() == c.as_dict()
        assert c.counts is c.counts
    assert found[0] != found[1]


def test_candidates_are_immutable_values_that_pickle():
    (c,) = sumform.find(181.0707, ppm=5, adduct="[M+H]+", elements=CHO)
    with pytest.raises(AttributeError):
        c.mass = 1.0
    assert pickle.loads(pickle.dumps(c)) == c
    assert hash(c) == hash(pickle.loads(pickle.dumps(c)))
    (scored,) = sumform.find(181.0707, ppm=5, adduct="[M+H]+", elements=CHO, peaks=[(181.0707, 100.0)])
    with pytest.raises(AttributeError):
        scored.score = 0.0
    assert pickle.loads(pickle.dumps(scored)) == scored
    assert scored.as_dict() == {**c.as_dict(), "isotope_score": scored.isotope_score, "score": scored.score,
                                "explained": scored.explained, "poor_fit": scored.poor_fit}
    assert scored != c and c.score is None and scored.score is not None
    # The scores take part in equality and hash like every other field.
    values = [c.formula, c.counts, c.mass, c.mz, c.adduct, c.error, c.ppm, c.dbe]
    assert sumform.Candidate(*values) == c
    assert sumform.Candidate(*values, scored.isotope_score, scored.score, scored.explained, scored.poor_fit) == scored
    assert sumform.Candidate(*values, scored.isotope_score, scored.score) != scored
    assert hash(sumform.Candidate(*values, score=scored.score)) != hash(c)
    assert sumform.Candidate(*values, isotope_score=1.0) != sumform.Candidate(*values, score=1.0)


def test_a_candidate_list_does_what_a_list_of_its_candidates_does():
    found = sumform.find(300.1, ppm=60, adduct="[M+H]+", elements="C0-20 H0-40 N0-4 O0-8", rule="none")
    assert type(found) is sumform.CandidateList and len(found) > 5
    plain = [found[i] for i in range(len(found))]
    assert found == plain and plain == found and not found != plain and found != plain[:-1] and found != plain[::-1]
    assert list(found) == plain and list(reversed(found)) == plain[::-1] and plain[2] in found
    assert found[-1] is plain[-1] and found[1] is found[1]  # made once, then the same object
    for key in (slice(None), slice(1, 4), slice(None, None, -2), slice(-3, None), slice(4, 1), slice(100, None)):
        assert found[key] == plain[key] and type(found[key]) is list
    with pytest.raises(IndexError):
        found[len(found)]
    with pytest.raises(IndexError):
        found[-len(found) - 1]
    with pytest.raises(TypeError):
        found[0] = plain[0]
    with pytest.raises(TypeError):
        hash(found)
    with pytest.raises(TypeError):
        sumform.CandidateList()
    assert sorted(found, key=lambda c: c.formula) == sorted(plain, key=lambda c: c.formula)
    assert repr(found) == repr(plain) and isinstance(found, collections.abc.Sequence)
    assert pickle.loads(pickle.dumps(found)) == plain
    empty = sumform.find(300.1, ppm=20, adduct="[M+H]+", elements="C0-1 H0-1", rule="none")
    assert empty == [] and not empty and repr(empty) == "[]" and list(empty) == []
    # A candidate outlives its list; a list read only in part frees what it made.
    first = found[0]
    del found
    assert first == plain[0] and first.formula == plain[0].formula


@pytest.mark.parametrize("adduct", [None, "[M+H]+", "[2M+Na]+"])
@pytest.mark.parametrize("by_error, limit", [(True, -1), (False, -1), (True, 3), (False, 0)])
def test_a_batch_core_call_makes_the_candidates_the_rows_give(adduct, by_error, limit):
    """search_candidates measures, orders and cuts each value's rows without
    the interpreter lock: the lists it makes are those of candidates() on the
    same rows, value by value."""
    plan = search.Plan(ppm=30, adduct=adduct, elements="C0-20 H0-40 N0-4 O0-8 S0-2", rule="none")
    query = plan.query
    values = [200.0 + 37.77 * k for k in range(6)]
    windows, entries = [], []
    for k, value in enumerate(values):
        prepared = plan.prepare(value)
        entries.append(None if k == 2 else (prepared.measured, [(query.core_ions[0], len(windows))]))
        windows.extend(prepared.windows)
    found, lists = query.decomposer.search_candidates(windows, query.dbe_max, by_error, limit, entries)
    assert lists[2] is None and sum(len(rows) for rows in found) > 20
    for entry, rows, made in zip(entries, found, lists):
        if entry is not None:
            expected = query.decomposer.candidates(memoryview(rows).tolist(), query.core_ions[0], entry[0],
                                                   by_error, limit)
            assert made == expected and [c.error for c in made] == [c.error for c in expected]


# 270 k rows at 2000 Da: past the rows a thread's search buffer keeps, so
# that window's candidates take the search's own buffer.
@pytest.mark.parametrize("mass, ppm", [(400.0, 30), (2000.0, 400)])
def test_candidates_that_took_a_windows_rows_share_them_with_its_rows(mass, ppm):
    """A window that one value reads gives that value's candidates its rows
    rather than a copy, and the window's Rows then reads those rows: each
    keeps them alive after the other goes. A window two values read is
    copied for each; the taken and the copied agree row for row."""
    plan = search.Plan(ppm=ppm, adduct="[M+H]+", elements="C0-200 H0-400 N0-20 O0-40 S0-5", rule="none",
                       max_candidates=None)
    query = plan.query
    prepared = plan.prepare(mass)
    measured, windows = prepared.measured, prepared.windows
    alone = [(measured, [(query.core_ions[0], 0)])]
    twice = alone + [None] + alone

    def call(entries, by_error=True):
        return query.decomposer.search_candidates(windows, query.dbe_max, by_error, -1, entries)

    (taken_rows,), (taken,) = call(alone)
    (copied_rows,), (first, none, second) = call(twice)
    rows = bytes(memoryview(taken_rows))
    assert none is None and len(taken) > 300 and bytes(memoryview(copied_rows)) == rows
    step = max(1, len(taken) // 500)
    assert taken[::step] == first[::step] == second[::step] and len(taken) == len(first) == len(second)
    del taken
    assert bytes(memoryview(taken_rows)) == rows
    (unsorted_rows,), (unsorted,) = call(alone, by_error=False)
    width = len(plan.alphabet.names)
    last = memoryview(unsorted_rows).cast("B").cast("i")[-width:].tolist()
    del unsorted_rows
    assert len(unsorted) * width * 4 == len(rows)
    assert unsorted[-1].counts == {name: k for name, k in zip(plan.alphabet.names, last) if k}


def test_a_chunks_text_stays_while_held_as_later_chunks_reuse_freed_blocks():
    """search_text writes a chunk's lines into one Text, each value's after
    the last; the blocks of Texts freed go to the next chunks' lines, never
    those of a Text still held (the command line holds a chunk's until it is
    written out)."""
    plan = search.Plan(ppm=30, adduct="[M+H]+", elements="C0-20 H0-40 N0-4 O0-8 S0-2", rule="none")
    query = plan.query
    layout = _core.TextLayout(",", True, 1, -1, (6, 6, 3, 3, 1))

    def chunk(values):
        windows, entries = [], []
        for k, value in enumerate(values):
            prepared = plan.prepare(value)
            entries.append(None if k == 1 else (f"v{k},", prepared.measured, [(query.core_ions[0], len(windows))]))
            windows.extend(prepared.windows)
        return query.decomposer.search_text(windows, query.dbe_max, layout, entries)

    found, (text, ends) = chunk([250.1 + 41 * k for k in range(4)])
    held = bytes(text)
    assert ends[1] is None and len(held) == ends[-1] == len(text)
    start = 0
    for k, (rows, end) in enumerate(zip(found, ends)):
        if end is not None:
            lines = held[start:end].decode().splitlines()
            assert len(lines) == len(rows) > 5 and all(line.startswith(f"v{k},") for line in lines)
            start = end
    for shift in range(8):
        chunk([260.1 + 23 * k + shift for k in range(4)])  # each Text freed at once
    assert bytes(text) == held


def test_core_candidates_from_rows_lists_and_buffers_alike():
    names, masses, valences = ("C", "H", "O"), tuple(sumform.MASSES[n] for n in ("C", "H", "O")), (4, 1, 2)
    decomposer = _core.Decomposer(names, masses, valences, (0, 10, 0, 20, 0, 10), ((0,), (0, 1, 2), (0, 1, 2)))
    ion = _core.Ion(1, sumform.MASSES["H"] - _core.ELECTRON_MASS, 0.0, 1, "[M+H]+", 0)
    rows = [[1, 4, 0], [6, 12, 6], [0, 2, 1]]
    made = decomposer.candidates(rows, ion, 181.0707, by_error=True)
    assert [c.formula for c in made] == ["C6H12O6", "H2O", "CH4"]  # by error
    assert all(type(c) is sumform.Candidate and c.adduct == "[M+H]+" for c in made)
    assert [c.formula for c in decomposer.candidates(rows, ion, 181.0707, by_error=True, limit=1)] == ["C6H12O6"]
    neutral = decomposer.candidates(rows, ion._replace(molecules=1, added=0.0, charge=0, name=""), 180.0634)
    assert [(c.formula, c.adduct, c.mz) for c in neutral] == [("CH4", None, None), ("C6H12O6", None, None),
                                                             ("H2O", None, None)]
    numpy = pytest.importorskip("numpy")
    assert decomposer.candidates(numpy.array(rows, dtype=numpy.int32), ion, 181.0707, by_error=True) == made
    scored = decomposer.candidates(rows, ion, 181.0707, True, isotope_scores=[1.0, 2.0, 3.0], scores=[4, 5, 6])
    assert [(c.isotope_score, c.score) for c in scored] == [(2.0, 5.0), (3.0, 6.0), (1.0, 4.0)]
    # Scored against a spectrum without peaks: no isotope scores.
    fragments = [(), None, ("a fragment",)]
    msms = decomposer.candidates(rows, ion, 181.0707, scores=[4, 5, 6], msms_scores=[1.0, -math.inf, 2.0],
                                 explained_intensities=[0.0, math.nan, 0.5], fragments=fragments)
    assert [(c.isotope_score, c.score, c.msms_score, c.explained_intensity, c.fragments) for c in msms] == [
        (None, 4.0, 1.0, 0.0, ()), (None, 5.0, -math.inf, None, None), (None, 6.0, 2.0, 0.5, ("a fragment",))]
    assert scored[0].msms_score is scored[0].explained_intensity is scored[0].fragments is None
    for rows_, extra, error, message in [
        ([[1, -4, 0]], {}, ValueError, "negative count"),
        ([[1, 4]], {}, ValueError, "3 counts expected"),
        (rows, {"isotope_scores": [1.0, 2.0, 3.0]}, TypeError, "scores"),
        (rows, {"isotope_scores": [1.0], "scores": [1.0]}, ValueError, "one of each per row"),
        (rows, {"scores": [1.0] * 3, "msms_scores": [1.0] * 3, "explained_intensities": [1.0] * 3,
                "fragments": [None]}, ValueError, "one of each per row"),
    ]:
        with pytest.raises(error, match=message):
            decomposer.candidates(rows_, ion, 181.0707, **extra)
    with pytest.raises(TypeError, match="derived from _core.Candidate"):
        _core.set_candidate_class(int)


def test_the_core_orders_scored_candidates_as_python_sorts_their_keys():
    """By score, then pre-score, then absolute error, stable, cut at the
    limit: ties and -inf (outside the shortlist) included."""
    plan = search.Plan(tolerance=0.2, adduct="[M+H]+", elements="C0-20 H0-40 N0-4 O0-8", rule="none")
    query = plan.query
    prepared = plan.prepare(300.1)
    measured, windows = prepared.measured, prepared.windows
    rows = memoryview(query.decomposer.search_windows(windows, query.dbe_max)[0]).tolist()
    assert len(rows) > 50
    rng = random.Random(5)
    isotope = [rng.choice([-math.inf, -1.0, -2.0, rng.uniform(-9, 0)]) for _ in rows]
    score = [s - rng.choice([0.0, 3.0]) for s in isotope]
    prescore = [rng.choice([0.0, 1.0, rng.random()]) for _ in rows]
    ion = query.core_ions[0]
    plain = query.decomposer.candidates(rows, ion, measured, isotope_scores=isotope, scores=score)
    order = sorted(range(len(rows)), key=lambda i: (-score[i], -prescore[i], abs(plain[i].error)))
    for limit in (-1, 0, 7):
        made = query.decomposer.candidates(rows, ion, measured, limit=limit, isotope_scores=isotope, scores=score,
                                           prescores=prescore)
        expected = [plain[i] for i in order]
        assert made == (expected if limit < 0 else expected[:limit])
    with pytest.raises(ValueError, match="one per row"):
        query.decomposer.candidates(rows, ion, measured, isotope_scores=isotope, scores=score, prescores=[1.0])


# ---------------------------------------------------------------- find_many


def test_find_many_on_threads_equals_serial_find():
    masses = [MANY_MASS + 0.37 * k for k in range(24)]
    serial = [sumform.find(m, **MANY) for m in masses]
    assert sum(map(len, serial)) > 100
    for threads in (1, 4, None):
        assert sumform.find_many(masses, threads=threads, **MANY) == serial
    arrays = sumform.find_many(masses, threads=3, as_array=True, **MANY)
    assert [a.counts.shape[0] for a in arrays] == [len(s) for s in serial]
    assert sumform.find_many([], ppm=5) == []


def test_find_many_checks_every_mass_first():
    with pytest.raises(ValueError, match=r"masses\[1\]: mass must be positive"):
        sumform.find_many([180.0634, -1.0], ppm=5, elements=CHO)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        sumform.find_many([180.0634, 181.0], ppm=5, threads=0)
    with pytest.raises(ValueError, match="iterable of numbers"):
        sumform.find_many(None, ppm=5)


def test_a_set_stop_ends_a_long_search():
    stop = _core.Stop()
    stop.set()
    names = ("C", "H", "N", "O", "P", "S")
    ranges = (0, 3000, 0, 6000, 0, 500, 0, 1000, 0, 100, 0, 200)
    masses = tuple(sumform.MASSES[n] for n in names)
    valences = (4, 1, 3, 2, 3, 2)
    with pytest.raises(KeyboardInterrupt):
        _core.search(names, masses, valences, ranges, 40000.0, 40000.001, -math.inf, math.inf, -1, False, stop=stop)


# ---------------------------------------------------------------- package


@pytest.mark.parametrize("module", [sumform, elements, formula, adducts, search, candidate, errors, ranking, rules,
                                    scoring, plot],
                         ids=lambda m: m.__name__)
def test_doctests(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
    assert result.attempted > 0


def test_every_public_function_and_class_has_an_example():
    for name in sumform.__all__:
        value = getattr(sumform, name)
        if callable(value):
            assert ">>>" in (value.__doc__ or ""), name


# call, error class, offending text, position in it (None: none told)
ERRORS = [
    ("a stray '(' before a count", lambda: sumform.parse_formula("C6H1(2O6"), errors.FormulaError, "C6H1(2O6", 4),
    ("an unknown element after blanks", lambda: sumform.mass("  C6H12Xx"), errors.FormulaError, "  C6H12Xx", 7),
    ("an unmatched ')'", lambda: sumform.parse_formula("C6)H2"), errors.FormulaError, "C6)H2", 2),
    ("an empty group", lambda: sumform.parse_formula("C6()H2"), errors.FormulaError, "C6()H2", 2),
    ("an unclosed '('", lambda: sumform.parse_formula("C6(H2"), errors.FormulaError, "C6(H2", 2),
    ("an inverted range", lambda: sumform.parse_elements("C0-10 H10-2"), errors.ElementsError, "H", None),
    ("an unknown isotope", lambda: sumform.parse_elements("[99C]0-1"), errors.ElementsError, "[99C]", None),
    ("a malformed adduct", lambda: sumform.parse_adduct("[M+H]"), errors.AdductError, "[M+H]", None),
    ("an adduct's bad part", lambda: sumform.parse_adduct("[M+Xx]+"), errors.AdductError, "[M+Xx]+", None),
    ("a charge against the adduct", lambda: sumform.find(181.07, ppm=5, adduct="[M+H]+", charge=2),
     errors.AdductError, "[M+H]+", None),
    ("malformed peaks", lambda: sumform.find(609.28, ppm=5, peaks="609.28:100,x"), errors.PeakListError, "x", None),
    ("peaks outside the window", lambda: sumform.find(609.28, ppm=5, peaks="700.0:100"), errors.PeakListError,
     ((700.0, 100.0),), None),
    ("beyond the budget", lambda: sumform.find(800.3, tolerance=2, max_candidates=100), errors.CandidateLimitError,
     None, None),
    ("a bad window", lambda: sumform.find(180.06, ppm=-5), errors.SumformError, -5, None),
    ("the index of a mass kept", lambda: sumform.find_many([180.06, "x"], ppm=5), errors.SumformError, "x", None),
]


@pytest.mark.parametrize("call, kind, text, position", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors_tell_their_kind_text_and_position_and_pickle(call, kind, text, position):
    with pytest.raises(kind) as caught:
        call()
    error = caught.value
    assert isinstance(error, ValueError) and isinstance(error, sumform.SumformError)
    assert (error.text, error.position) == (text, position)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.text, copy.position) == (type(error), str(error), text, position)


def test_a_formula_error_counts_from_1_in_its_message_and_from_0_in_position():
    with pytest.raises(sumform.FormulaError, match=r"unexpected '\$' at position 3") as caught:
        sumform.parse_formula("C6$H")
    assert caught.value.position == 2 and caught.value.text[2] == "$"


def test_find_find_many_and_plan_take_the_same_keywords_with_the_same_defaults():
    import inspect

    from sumform.plan import Plan

    def keywords(function):
        return {name: (p.default, p.annotation) for name, p in inspect.signature(function).parameters.items()
                if p.kind is p.KEYWORD_ONLY}

    plan = keywords(Plan)
    assert len(plan) == 21
    assert keywords(sumform.find) == plan
    many = keywords(sumform.find_many)
    assert {name: many.pop(name)[0] for name in ("threads", "errors")} == {"threads": None, "errors": "raise"}
    # A batch takes one spectrum per mass.
    assert many.pop("msms")[0] is plan.pop("msms")[0] is None
    assert many == plan


def _runtime_imports(path, package):
    """The sumform modules a module's source imports when run (in functions
    too; not those under `if TYPE_CHECKING:`)."""
    import ast

    tree = ast.parse(path.read_text(), str(path))
    skipped = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            skipped.update(id(child) for child in ast.walk(node))
    here = package.split(".")
    found = set()
    for node in ast.walk(tree):
        if id(node) in skipped:
            continue
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names if alias.name.split(".")[0] == "sumform")
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = ".".join(here[: len(here) - node.level + 1] + ([node.module] if node.module else []))
            elif node.module and node.module.split(".")[0] == "sumform":
                base = node.module
            else:
                continue
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
    return found


def _module_files():
    root = Path(sumform.__file__).parent
    for path in sorted(root.rglob("*.py")):
        parts = ("sumform",) + path.relative_to(root).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        package = name if parts[-1] == "__init__" else ".".join(parts[:-1])
        yield name, path, package


def test_no_module_imports_itself_back_at_run_time():
    files = list(_module_files())
    modules = {name for name, _, _ in files}
    graph = {name: _runtime_imports(path, package) & modules - {name} for name, path, package in files}
    # A package is imported before its modules, never the other way round.
    graph = {name: {m for m in imported if not name.startswith(m + ".")} for name, imported in graph.items()}
    path, state = [], {}

    def visit(name):
        state[name] = "open"
        path.append(name)
        for imported in sorted(graph[name]):
            if state.get(imported) == "open":
                raise AssertionError("import cycle: " + " -> ".join(path[path.index(imported):] + [imported]))
            if imported not in state:
                visit(imported)
        path.pop()
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name)
    assert "sumform.search" in graph["sumform"] and "sumform.batch" in graph["sumform.search"]


def test_the_command_line_and_the_batch_engine_use_the_library_only():
    for name, path, package in _module_files():
        imported = _runtime_imports(path, package)
        if name.startswith("sumform.cli"):
            assert "sumform._core" not in imported, name
        if name in ("sumform.batch", "sumform.plot"):
            assert not imported & {"sumform.search", "sumform.plan", "sumform.cli"}, name


def test_typing_files_are_installed():
    folder = Path(sumform.__file__).parent
    assert (folder / "py.typed").is_file()
    assert (folder / "_core.pyi").is_file()


def test_window_rows_do_not_depend_on_what_the_thread_searched_before():
    """Each window is searched in a row buffer its thread keeps from one window
    and call to the next: a window's rows and truncation are the same searched
    alone as after a row-limited window, a window so large that it takes the
    buffer, and another alphabet's windows."""
    inf = float("inf")
    wide = search.Plan(ppm=30, elements="C0-20 H0-40 N0-4 O0-8 S0-2", rule="none").query
    narrow = search.Plan(ppm=30, elements="C0-99 H0-199 O0-99", rule="none").query
    limited = [(250.0, 250.05, -1, -inf, False, 3), (250.0, 250.05, -1, -inf, False, 0)]
    small = limited + [(400.0, 400.02, -1, -inf, False, 0), (10.0, 10.001, -1, -inf, False, 0)]
    big = (0.0, 1e6, -1, -inf, False, 0)  # every row of narrow's two million

    def rows(query, windows):
        found = query.decomposer.search_windows(windows, query.dbe_max)
        return [(bytes(memoryview(r)), len(r), r.truncated) for r in found]

    alone = {(id(q), w): rows(q, [w])[0] for q in (wide, narrow) for w in small + [big]}
    assert alone[id(wide), limited[0]][1:] == (3, True) and alone[id(wide), limited[1]][1] > 3
    assert alone[id(narrow), big][1] == 100 * 200 * 100
    for query, windows in [(narrow, [big] + small), (wide, small), (narrow, small + [big] + small[::-1]),
                           (wide, small[::-1])]:
        assert rows(query, windows) == [alone[id(query), w] for w in windows]
