"""Package sumform: formulas, element ranges, adducts, the double-precision
search against a brute-force enumeration, sorting, arrays and the thread pool."""

import doctest
import itertools
import math
import random
import subprocess
import sys
from pathlib import Path

import pytest

import sumform
from sumform import _core, adducts, elements, formula, search

# The element table, written out here: name, mass. Slot order.
TABLE = [
    ("C", 12.0),
    ("H", 1.0078250321),
    ("O", 15.9949146221),
    ("N", 14.0030740052),
    ("P", 30.97376151),
    ("S", 31.97207069),
    ("Na", 22.98976967),
    ("D", 2.014101778),
    ("[13C]", 13.0033548378),
    ("Cl", 34.968852),
    ("Li", 7.016003),
    ("[15N]", 15.0001088984),
    ("F", 18.9984032),
]
NAMES = [name for name, _ in TABLE]
MASS = dict(TABLE)
SLOT = {name: slot for slot, name in enumerate(NAMES)}
ELECTRON = 0.00055
K39 = 38.9637064864
# Loops outermost first; H varies fastest.
NEST = ["F", "Cl", "Li", "[15N]", "[13C]", "D", "P", "S", "Na", "N", "O", "C", "H"]

GLUCOSE = 6 * 12.0 + 12 * 1.0078250321 + 6 * 15.9949146221  # slot order C, H, O
CHO = "C0-12 H0-24 O0-12"


def test_element_names_masses_and_slots_are_the_table():
    assert sumform.ELEMENTS == tuple(NAMES)
    assert sumform.MASSES == MASS
    assert sumform.ELECTRON_MASS == ELECTRON
    # A search for one atom of each element puts the count in that element's slot.
    for name, mass in TABLE:
        (row,) = _core.search(elements.range_vector({name: (1, 1)}), mass, 1e-9, -math.inf, math.inf, _core.RULE_NONE)
        assert row == [1 if n == name else 0 for n in NAMES], name


# ---------------------------------------------------------------- formulas

HILL_CASES = [
    ("glucose, any input order", {"O": 6, "H": 12, "C": 6}, "C6H12O6"),
    ("counts of 1 not written", {"C": 1, "H": 1, "N": 1}, "CHN"),
    ("with carbon: C, H, then alphabetical", {"S": 1, "Na": 1, "Cl": 2, "C": 2, "H": 3, "F": 1}, "C2H3Cl2FNaS"),
    ("without carbon: alphabetical, H too", {"Na": 1, "Cl": 1}, "ClNa"),
    ("water", {"H": 2, "O": 1}, "H2O"),
    ("sulfuric acid", {"H": 2, "S": 1, "O": 4}, "H2O4S"),
    ("ammonia", {"N": 1, "H": 3}, "H3N"),
    ("isotopes follow their element", {"C": 5, "[13C]": 1, "H": 11, "D": 1, "O": 6, "[15N]": 1, "N": 1},
     "C5[13C]H11DN[15N]O6"),
    ("carbon only as 13C still leads", {"[13C]": 1, "O": 2}, "[13C]O2"),
    ("deuterium sorts as hydrogen", {"D": 1, "F": 1}, "FD"),
    ("heavy water", {"D": 2, "O": 1}, "D2O"),
    ("zeros left out", {"C": 6, "N": 0, "H": 6}, "C6H6"),
]


@pytest.mark.parametrize("counts, expected", [c[1:] for c in HILL_CASES], ids=[c[0] for c in HILL_CASES])
def test_hill(counts, expected):
    assert sumform.hill(counts) == expected
    assert formula.hill_of_row([counts.get(n, 0) for n in NAMES]) == expected
    assert sumform.parse_formula(expected) == {n: counts[n] for n in NAMES if counts.get(n)}


def test_hill_rejects_unknown_element():
    with pytest.raises(ValueError, match="unknown element 'K'"):
        sumform.hill({"C": 1, "K": 1})


FORMULA_CASES = [
    ("repeated elements add", "CH3CH2OH", {"C": 2, "H": 6, "O": 1}),
    ("groups", "CH3(CH2)4CH3", {"C": 6, "H": 14}),
    ("nested groups", "C(C(H)2)2", {"C": 3, "H": 4}),
    ("isotopes", "C5[13C]H12O6", {"C": 5, "H": 12, "O": 6, "[13C]": 1}),
    ("bracketed deuterium", "[2H]2O", {"O": 1, "D": 2}),
    ("a zero count", "C0H4", {"H": 4}),
    ("surrounding spaces", " C6H6 ", {"C": 6, "H": 6}),
    ("C13 is thirteen carbons", "C13H18O2", {"C": 13, "H": 18, "O": 2}),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in FORMULA_CASES], ids=[c[0] for c in FORMULA_CASES])
def test_parse_formula(text, expected):
    assert sumform.parse_formula(text) == expected


FORMULA_ERRORS = [
    ("empty", "", "empty formula"),
    ("blank", "  ", "empty formula"),
    ("unmatched )", "C6H12O6)", r"unmatched '\)' at position 8"),
    ("unclosed (", "(CH2", r"unclosed '\('"),
    ("empty group", "C()2", "empty group"),
    ("leading count", "2H", "count 2 at position 1 follows no element"),
    ("unknown element", "CXx2", "unknown element 'Xx'"),
    ("unknown isotope", "[14C]O2", r"unknown element '\[14C\]'"),
    ("space inside", "C6 H6", "unexpected ' ' at position 3"),
    ("lower case", "c6", "unexpected 'c' at position 1"),
    ("sign", "C-1", "unexpected '-'"),
    ("not a string", 6, "formula must be a string"),
]


@pytest.mark.parametrize("text, message", [c[1:] for c in FORMULA_ERRORS], ids=[c[0] for c in FORMULA_ERRORS])
def test_malformed_formula(text, message):
    with pytest.raises(ValueError, match=message):
        sumform.parse_formula(text)
    with pytest.raises(ValueError, match=message):
        sumform.mass(text)


def test_mass_is_the_sum_in_slot_order():
    assert sumform.mass("C6H12O6") == GLUCOSE
    assert sumform.mass("OC6H12O5") == GLUCOSE
    assert sumform.mass("[13C]O2") == 13.0033548378 + 2 * 15.9949146221
    assert sumform.mass("NaCl") == 22.98976967 + 34.968852


# ---------------------------------------------------------------- element ranges

ELEMENT_CASES = [
    ("ranges and a bare count", "C0-10 H0-20 O6", {"C": (0, 10), "H": (0, 20), "O": (6, 6)}),
    ("commas, any order", "O0-3,C1-2, H4", {"C": (1, 2), "H": (4, 4), "O": (0, 3)}),
    ("no separator", "C0-10H0-20", {"C": (0, 10), "H": (0, 20)}),
    ("isotopes", "[13C]0-1 D0-2 [15N]1", {"D": (0, 2), "[13C]": (0, 1), "[15N]": (1, 1)}),
    ("mapping", {"H": (0, 4), "C": 2}, {"C": (2, 2), "H": (0, 4)}),
    ("mapping aliases", {"C13": (0, 1), "N15": [0, 2]}, {"[13C]": (0, 1), "[15N]": (0, 2)}),
    ("largest maximum", {"H": (0, 2**31 - 2)}, {"H": (0, 2**31 - 2)}),
]


@pytest.mark.parametrize("ranges, expected", [c[1:] for c in ELEMENT_CASES], ids=[c[0] for c in ELEMENT_CASES])
def test_parse_elements(ranges, expected):
    parsed = sumform.parse_elements(ranges)
    assert parsed == expected
    assert list(parsed) == [n for n in NAMES if n in expected]


ELEMENT_ERRORS = [
    ("unknown element", "C0-5 Xx0-5", "unknown element 'Xx'"),
    ("unknown in a mapping", {"K": (0, 1)}, "unknown element 'K'"),
    ("C13 in a string is thirteen carbons", "C13 C0-2", "element C given twice"),
    ("open range", "C0-", "malformed element range 'C0-'"),
    ("no count", "C H0-4", "malformed element range 'C'"),
    ("space before the count", "C 0-4", "malformed element range 'C'"),
    ("trailing text", "C0-4x", "malformed element range 'C0-4x'"),
    ("negative in a string", "C-1-4", "malformed element range 'C-1-4'"),
    ("inverted", "C10-5", "inverted range for C: 10-5"),
    ("duplicate", "H0-4 C0-5 H6", "element H given twice"),
    ("negative minimum", {"C": (-1, 5)}, "minimum of C is negative: -1"),
    ("NaN", {"H": (0, float("nan"))}, "maximum of H must be an integer, not nan"),
    ("infinite", {"H": (0, float("inf"))}, "maximum of H must be an integer, not inf"),
    ("fraction", {"O": 1.5}, "minimum of O must be an integer"),
    ("boolean", {"O": True}, "minimum of O must be an integer"),
    ("beyond 32 bits", {"C": (0, 2**31 - 1)}, "maximum of C is too large"),
    ("not a pair", {"C": (0, 1, 2)}, r"range for C must be \(minimum, maximum\)"),
    ("nothing", "", "no elements given"),
    ("not a ranges", 5, "elements must be a string or a mapping"),
]


@pytest.mark.parametrize("ranges, message", [c[1:] for c in ELEMENT_ERRORS], ids=[c[0] for c in ELEMENT_ERRORS])
def test_bad_elements(ranges, message):
    with pytest.raises(ValueError, match=message):
        sumform.parse_elements(ranges)
    with pytest.raises(ValueError, match=message):
        sumform.find(100.0, ppm=5, elements=ranges)


# ---------------------------------------------------------------- find arguments

FIND_ERRORS = [
    ("no window", dict(), "exactly one of ppm and tolerance"),
    ("two windows", dict(ppm=5, tolerance=0.01), "exactly one of ppm and tolerance"),
    ("zero ppm", dict(ppm=0), "ppm must be positive"),
    ("negative tolerance", dict(tolerance=-0.1), "tolerance must be positive"),
    ("NaN tolerance", dict(tolerance=float("nan")), "tolerance must be finite"),
    ("infinite ppm", dict(ppm=float("inf")), "ppm must be finite"),
    ("ppm as text", dict(ppm="5"), "ppm must be a number"),
    ("NaN mass", dict(mass=float("nan"), ppm=5), "mass must be finite"),
    ("infinite mass", dict(mass=float("inf"), ppm=5), "mass must be finite"),
    ("negative mass", dict(mass=-1.0, ppm=5), "mass must be positive"),
    ("zero mass", dict(mass=0, tolerance=1), "mass must be positive"),
    ("inverted dbe", dict(ppm=5, dbe=(5, 1)), "inverted dbe range"),
    ("NaN dbe", dict(ppm=5, dbe=(0, float("nan"))), "dbe maximum must be finite"),
    ("dbe not a pair", dict(ppm=5, dbe=5), "dbe must be"),
    ("unknown rule", dict(ppm=5, rule="golden"), "rule must be one of nitrogen, seven, none"),
    ("unknown sort", dict(ppm=5, sort="mass"), "sort must be one of error, formula, none"),
    ("negative limit", dict(ppm=5, limit=-1), "limit must not be negative"),
    ("fractional charge", dict(ppm=5, charge=1.5), "charge must be an integer"),
    ("unknown adduct atom", dict(ppm=5, adduct="[M+Xx]+"), "unknown element 'Xx' in adduct"),
    ("adduct without brackets", dict(ppm=5, adduct="M+H"), "malformed adduct 'M\\+H'"),
    ("adduct without charge", dict(ppm=5, adduct="[M+H]"), "malformed adduct"),
    ("adduct charge 0", dict(ppm=5, adduct="[M+H]0+"), "a count of 0"),
    ("charge against adduct", dict(ppm=5, adduct="[M+H]+", charge=2), "charge 2 disagrees with adduct"),
    ("m/z below the adduct", dict(mass=0.5, ppm=5, adduct="[M+Na]+"), "leaves no positive neutral mass"),
    ("formula sort of arrays", dict(ppm=5, sort="formula", as_array=True), "sort='formula' needs candidates"),
]


@pytest.mark.parametrize("kwargs, message", [c[1:] for c in FIND_ERRORS], ids=[c[0] for c in FIND_ERRORS])
def test_bad_find_arguments(kwargs, message):
    kwargs = dict(kwargs)
    mass = kwargs.pop("mass", 180.0634)
    with pytest.raises(ValueError, match=message):
        sumform.find(mass, elements=CHO, **kwargs)


# ---------------------------------------------------------------- adducts

# Glucose as each common ion, the m/z written out from the masses.
ION_CASES = [
    ("[M+H]+", GLUCOSE + 1.0078250321 - ELECTRON),
    ("[M+Na]+", GLUCOSE + 22.98976967 - ELECTRON),
    ("[M+K]+", GLUCOSE + K39 - ELECTRON),
    ("[M+NH4]+", GLUCOSE + 14.0030740052 + 4 * 1.0078250321 - ELECTRON),
    ("[M-H]-", GLUCOSE - 1.0078250321 + ELECTRON),
    ("[M+Cl]-", GLUCOSE + 34.968852 + ELECTRON),
    ("[M+2H]2+", (GLUCOSE + 2 * 1.0078250321 - 2 * ELECTRON) / 2),
    ("M+", GLUCOSE - ELECTRON),
    ("M-", GLUCOSE + ELECTRON),
    ("[2M+Na]+", 2 * GLUCOSE + 22.98976967 - ELECTRON),
    ("[M+H-H2O]+", GLUCOSE + 1.0078250321 - (2 * 1.0078250321 + 15.9949146221) - ELECTRON),
    ("[M]2-", (GLUCOSE + 2 * ELECTRON) / 2),
]


@pytest.mark.parametrize("adduct, mz", ION_CASES, ids=[c[0] for c in ION_CASES])
def test_adduct_mz_and_search(adduct, mz):
    ion = sumform.parse_adduct(adduct)
    assert ion.mz(GLUCOSE) == pytest.approx(mz, abs=1e-9)
    assert ion.neutral(mz) == pytest.approx(GLUCOSE, abs=1e-9)
    # 1 ppm is narrower than one electron mass here, so a wrong electron sign
    # or count finds nothing.
    (best,) = sumform.find(mz, ppm=1, adduct=adduct, elements=CHO, limit=1)
    assert best.formula == "C6H12O6"
    assert best.mass == GLUCOSE
    assert best.mz == pytest.approx(mz, abs=1e-9)


def test_glucose_as_sodium_adduct_at_203_0526():
    found = sumform.find(203.0526, ppm=5, adduct="[M+Na]+", elements=CHO)
    assert [c.formula for c in found] == ["C6H12O6"]
    assert found[0].error == pytest.approx(GLUCOSE - (203.0526 - 22.98976967 + ELECTRON), abs=1e-12)


def test_charge_alone_is_a_radical_ion():
    mz = (GLUCOSE - 2 * ELECTRON) / 2
    (c,) = sumform.find(mz, ppm=1, charge=2, elements=CHO)
    assert c.formula == "C6H12O6" and c.mz == pytest.approx(mz, abs=1e-12)
    # A charge that agrees with the adduct changes nothing.
    assert sumform.find(mz, ppm=1, charge=2, adduct="[M]2+", elements=CHO) == [c]
    assert sumform.find(GLUCOSE, ppm=1, elements=CHO)[0].mz is None


# ---------------------------------------------------------------- windows

EXACT_GLUCOSE = dict(elements="C6 H12 O6", rule="none")


def test_absolute_window_is_inclusive_at_both_edges():
    half = 0.5
    below = half - math.ulp(GLUCOSE)  # the window one step of the mass narrower
    for target in (GLUCOSE - half, GLUCOSE + half):
        assert GLUCOSE in (target + half, target - half)  # the edge is exact
        assert GLUCOSE not in (target + below, target - below)
        assert len(sumform.find(target, tolerance=half, **EXACT_GLUCOSE)) == 1
        assert sumform.find(target, tolerance=below, **EXACT_GLUCOSE) == []


@pytest.mark.parametrize("adduct", [None, "[M+Na]+", "[M+2H]2+"])
@pytest.mark.parametrize("offset", [+3e-6, -3e-6])
def test_ppm_window_is_relative_to_the_neutral_mass(adduct, offset):
    """The edges of a ppm window, for a target 3 ppm off glucose."""
    neutral = GLUCOSE * (1 + offset)
    ion = None if adduct is None else sumform.parse_adduct(adduct)
    measured = neutral if ion is None else ion.mz(neutral)
    searched = neutral if ion is None else ion.neutral(measured)
    ppm = abs(GLUCOSE - searched) / searched * 1e6
    (c,) = sumform.find(measured, ppm=ppm * (1 + 1e-9), adduct=adduct, **EXACT_GLUCOSE)
    assert c.ppm == pytest.approx((GLUCOSE - searched) / searched * 1e6, rel=1e-12)
    assert c.error == GLUCOSE - searched
    assert sumform.find(measured, ppm=ppm * (1 - 1e-9), adduct=adduct, **EXACT_GLUCOSE) == []


# ---------------------------------------------------------------- rules

NITROGEN_RULE_CASES = [
    ("glucose", "C6H12O6", True),
    ("methyl radical", "CH3", False),
    ("nitric oxide", "NO", False),
    ("nitrogen dioxide", "NO2", False),
    ("15N ammonia", "[15N]H3", True),
    ("15N aniline", "C6H7[15N]", True),
    ("15N radical", "[15N]O", False),
    ("mass defect crossing an integer", "C2Cl6", True),
    ("pentachlorophenol", "C6HCl5O", True),
    ("deuterated methanol", "CD3OD", True),
    ("lithium fluoride", "LiF", True),
    ("phosphine", "PH3", True),
    ("sodium chloride", "NaCl", True),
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
def test_seven_rules(text, kept):
    counts = sumform.parse_formula(text)
    exact = {name: (count, count) for name, count in counts.items()}
    found = sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="seven")
    assert len(found) == (1 if kept else 0)
    assert len(sumform.find(sumform.mass(text), tolerance=1e-6, elements=exact, rule="none")) == 1


# ---------------------------------------------------------------- against brute force


def seven_rules(C, H, O, N, P, S):
    valence_electrons = 4 * C + H + 5 * N + 6 * O + 5 * P + 6 * S
    atoms = C + H + N + O + P + S
    valence = 4 * C + H + 3 * N + 2 * O + 3 * P + 2 * S
    max_valence = 4 * C + H + 5 * N + 2 * O + 5 * P + 6 * S
    if 2 * (atoms - 1) > max_valence or math.fmod(valence, 2) == 1 or valence_electrons <= 8 or 2 * atoms > valence:
        return False
    if C > 0:
        for count, low, high in ((H, 0.2, 3.1), (N, 0, 1.3), (P, 0, 0.3), (S, 0, 0.8)) + (((O, 0, 1.2),) if O else ()):
            if not low <= count / C <= high:
                return False
    e1 = N > 1 and O > 1 and P > 1 and S > 1 and (N > 9 or O > 19 or P > 3 or S > 2)
    e2 = N > 3 and O > 3 and P > 3 and (N > 10 or O > 21 or P > 5)
    e3 = O > 1 and P > 1 and S > 1 and (O > 13 or P > 2 or S > 2)
    e4 = N > 1 and P > 1 and S > 1 and (N > 3 or P > 2 or S > 2)
    e5 = N > 6 and O > 6 and S > 6 and (N > 18 or O > 13 or S > 7)
    fires = [e1, e2, e3, e4, e5]
    return not any(fires)


def brute_force(ranges, target, tolerance, dbe, rule):
    """Every combination in the nest order, tested one by one."""
    low, high = target - tolerance, target + tolerance
    dbe_min, dbe_max = (-math.inf, math.inf) if dbe is None else dbe
    loops = [range(ranges.get(name, (0, 0))[0], ranges.get(name, (0, 0))[1] + 1) for name in NEST]
    found = []
    for combination in itertools.product(*loops):
        n = dict(zip(NEST, combination))
        mass = 0.0
        for name, element_mass in TABLE:
            mass += n[name] * element_mass
        if not low <= mass <= high:
            continue
        numerator = 2 * (n["C"] + n["[13C]"]) + n["N"] + n["[15N]"] + n["P"]
        numerator -= n["H"] + n["D"] + n["Na"] + n["Li"] + n["Cl"] + n["F"]
        d = (numerator + 2) / 2
        if not dbe_min <= d <= dbe_max:
            continue
        if rule == "nitrogen":
            odd = n["H"] + n["D"] + n["Na"] + n["Li"] + n["Cl"] + n["F"] + n["N"] + n["[15N]"] + n["P"]
            if odd % 2:
                continue
        elif rule == "seven":
            if not seven_rules(n["C"] + n["[13C]"], n["H"] + n["D"], n["O"], n["N"] + n["[15N]"], n["P"], n["S"]):
                continue
        found.append(({name: n[name] for name in NAMES if n[name]}, mass, d))
    return found


def random_query(rng):
    names = rng.sample(NAMES, rng.randint(2, 6))
    if "H" not in names and rng.random() < 0.7:
        names.append("H")
    ranges = {}
    size = 1
    for name in names:
        width = rng.randint(0, 12 if name == "H" else 5)
        low = rng.randint(0, 2)
        if size * (width + 1) > 4000:
            width = 0
        size *= width + 1
        ranges[name] = (low, low + width)
    # Aim at a composition inside the ranges: exactly at it, at a window edge
    # (tolerances that are powers of two keep the edge exact), or near it.
    centre = {name: rng.randint(lo, hi) for name, (lo, hi) in ranges.items()}
    centre_mass = 0.0
    for name, element_mass in TABLE:
        centre_mass += centre.get(name, 0) * element_mass
    tolerance = rng.choice([2.0**-10, 0.25, 0.5, 2.0, 0.003, 1e-9])
    how = rng.choice(["at", "below", "above", "near"])
    target = {"at": centre_mass, "below": centre_mass - tolerance, "above": centre_mass + tolerance,
              "near": centre_mass + rng.uniform(-2, 2) * tolerance}[how]
    if target <= 0:
        target = centre_mass + tolerance
    dbe = rng.choice([None, (0, 4), (-1.5, 2.5), (1, 1), (-10, 0)])
    rule = rng.choice(["nitrogen", "seven", "none"])
    return ranges, target, tolerance, dbe, rule


@pytest.mark.parametrize("seed", range(10))
def test_search_agrees_with_brute_force(seed):
    rng = random.Random(seed)
    hits = 0
    for _ in range(80):
        ranges, target, tolerance, dbe, rule = random_query(rng)
        query = dict(tolerance=tolerance, elements=ranges, dbe=dbe, rule=rule, sort="none")
        expected = brute_force(ranges, target, tolerance, dbe, rule)
        found = sumform.find(target, **query)
        assert [(c.counts, c.mass, c.dbe) for c in found] == expected, (ranges, target, tolerance, dbe, rule)
        for c in found:
            assert c.error == c.mass - target
            assert sumform.parse_formula(c.formula) == c.counts
            assert sumform.mass(c.formula) == c.mass
        hits += len(found)
    assert hits > 0  # the targets are aimed at compositions, so some are found


def test_pruned_search_keeps_formulas_far_from_the_running_sums():
    """Large counts: a mass computed as count * mass, with no drift."""
    found = sumform.find(1000 * 1.0078250321 + 12.0, tolerance=1e-9, elements="C1 H990-1010", rule="none")
    assert [c.formula for c in found] == ["CH1000"]
    assert found[0].mass == 12.0 + 1000 * 1.0078250321


# ---------------------------------------------------------------- sorting, limits, arrays

MANY = dict(tolerance=0.03, elements="C0-40 H0-80 N0-5 O0-10 S0-2", dbe=(0, 20))
MANY_MASS = 400.2


def test_sort_orders_and_limits():
    unsorted = sumform.find(MANY_MASS, sort="none", **MANY)
    assert len(unsorted) > 20
    by_error = sumform.find(MANY_MASS, **MANY)
    by_formula = sumform.find(MANY_MASS, sort="formula", **MANY)
    assert sorted(by_error, key=lambda c: c.formula) == by_formula == sorted(unsorted, key=lambda c: c.formula)
    errors = [abs(c.error) for c in by_error]
    assert errors == sorted(errors)
    # Equal errors keep enumeration order.
    assert by_error == sorted(unsorted, key=lambda c: abs(c.error))
    for sort, full in (("error", by_error), ("formula", by_formula), ("none", unsorted)):
        for limit in (0, 1, 7, len(full), len(full) + 5):
            assert sumform.find(MANY_MASS, sort=sort, limit=limit, **MANY) == full[:limit]


def test_arrays_hold_the_same_rows():
    np = pytest.importorskip("numpy")
    for sort, limit in (("none", None), ("error", None), ("error", 5), ("none", 3)):
        candidates = sumform.find(MANY_MASS, sort=sort, limit=limit, **MANY)
        result = sumform.find(MANY_MASS, sort=sort, limit=limit, as_array=True, **MANY)
        assert result.elements == tuple(NAMES)
        assert result.counts.dtype == np.int32 and result.counts.shape == (len(candidates), 13)
        assert result.counts.tolist() == [[c.counts.get(n, 0) for n in NAMES] for c in candidates]
        assert result.mass.tolist() == [c.mass for c in candidates]  # bit for bit
    raw = _core.search(elements.range_vector({"C": (0, 5)}), 12.0, 1e-9, -math.inf, math.inf, 2, as_array=True)
    view = memoryview(raw)
    assert (view.readonly, view.format, view.shape, len(raw)) == (True, "i", (1, 13), 1)
    with pytest.raises(ValueError, match="read-only"):
        np.asarray(raw)[0, 0] = 1
    empty = sumform.find(1.0, tolerance=1e-6, elements="C0-3", as_array=True)
    assert empty.counts.shape == (0, 13) and empty.mass.shape == (0,)


def test_as_array_does_not_need_numpy_until_used():
    code = "import sys, sumform; sumform.find(180.0634, ppm=5); print('numpy' in sys.modules)"
    # From the tests folder, where no source folder shadows the installed package.
    here = Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=here)
    assert result.stdout.strip() == "False"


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
    with pytest.raises(ValueError, match="mass must be positive"):
        sumform.find_many([180.0634, -1.0], ppm=5, elements=CHO)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        sumform.find_many([180.0634, 181.0], ppm=5, threads=0)


def test_a_set_stop_ends_a_long_search():
    stop = _core.Stop()
    stop.set()
    huge = elements.range_vector(elements.parse_elements("C0-3000 H0-6000 N0-500 O0-1000 S0-200 P0-100"))
    with pytest.raises(KeyboardInterrupt):
        _core.search(huge, 40000.0, 1e-4, -math.inf, math.inf, _core.RULE_NONE, stop=stop)


# ---------------------------------------------------------------- package


@pytest.mark.parametrize("module", [sumform, elements, formula, adducts, search], ids=lambda m: m.__name__)
def test_doctests(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
    assert result.attempted > 0


def test_every_public_function_and_class_has_an_example():
    for name in sumform.__all__:
        value = getattr(sumform, name)
        if callable(value):
            assert ">>>" in (value.__doc__ or ""), name


def test_typing_files_are_installed():
    folder = Path(sumform.__file__).parent
    assert (folder / "py.typed").is_file()
    assert (folder / "_core.pyi").is_file()
