"""The installed modules against the plain loop nests of literal_reference.py,
on a few hundred seeded random queries each: small ranges, negative minima,
charges -3..3, tolerance 0, NaN and inverted windows, half-integer dbe
bounds, and masses taken from a combination in the ranges.

Standard library only, in the common subset of Python 2.7 and 3: the same
seeded queries, row for row, under both interpreters. The random numbers
come from random.Random.random() alone, whose sequence for a seed is the same
in both; its integer and choice helpers are not.
"""

from __future__ import division

import hashlib
import math
import struct
import unittest
from functools import reduce

import literal_reference as ref
from support import check_cases

try:
    import elcomp26
except ImportError:  # pragma: no cover - depends on the build
    elcomp26 = None
try:
    import elcomp
except ImportError:  # pragma: no cover - Boost.Python may be missing
    elcomp = None

NAN = float("nan")
INF = float("inf")
QUERIES = 400
BUDGET = 3000  # combinations per query, for the speed of the Python nest

# Widest span and chance of a non-trivial range, by slot (C .. F, dbeShift).
SPAN = (8, 20, 5, 3, 2, 2, 2, 3, 2, 3, 2, 2, 3, 2)
ACTIVE = (0.9, 0.95, 0.7, 0.45, 0.2, 0.2, 0.2, 0.25, 0.25, 0.25, 0.2, 0.25, 0.25, 0.3)


single = ref.f32


class Random(object):
    """Seeded integers, choices and reals built on random() alone."""

    def __init__(self, seed):
        import random
        self.random = random.Random(seed).random

    def randint(self, lo, hi):
        return lo + int(self.random() * (hi - lo + 1))

    def randrange(self, n):
        return int(self.random() * n)

    def choice(self, items):
        return items[self.randrange(len(items))]

    def uniform(self, lo, hi):
        return lo + (hi - lo) * self.random()


def random_ranges(rng, rows):
    ranges = []
    for slot in range(rows):
        lo = hi = 0
        if rng.random() < ACTIVE[slot]:
            u = rng.random()
            if u < 0.12:
                lo = rng.randint(-3, -1)
            elif u < 0.35:
                lo = rng.randint(1, 8 if slot == ref.C else 12 if slot == ref.H else 3)
            elif slot == ref.H and u < 0.42:
                lo = rng.randint(115, 130)  # around the 128-hydrogen exemption
            hi = lo + rng.randint(0, SPAN[slot])
        ranges.append([lo, hi])
    if rows == 7 and rng.random() < 0.7:  # plausible molecules, so that the seven rules pass some
        c = rng.randint(1, 14)
        h = rng.randint(0, 2 * c)
        ranges[ref.C] = [c, c + rng.randint(0, 6)]
        ranges[ref.H] = [h, h + rng.randint(0, 16)]
    if rng.random() < 0.03:
        r = ranges[rng.randrange(rows)]
        r[0] = r[1] + rng.randint(1, 3)
    while reduce(lambda n, r: n * max(0, r[1] - r[0] + 1), ranges, 1) > BUDGET:
        widest = max(ranges, key=lambda r: r[1] - r[0])
        widest[1] -= 1
    return [tuple(r) for r in ranges]


def pick(rng, ranges):
    return [lo if lo > hi else rng.randint(lo, hi) for lo, hi in ranges] + [0] * (14 - len(ranges))


def next_single(x, toward):
    """The single next to the single x in the direction of `toward`."""
    if x == toward or x != x:
        return x
    if x == 0:
        return math.copysign(struct.unpack("<f", struct.pack("<I", 1))[0], toward)
    bits = struct.unpack("<I", struct.pack("<f", x))[0]
    bits += 1 if (toward > x) == (x > 0) else -1
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def ulp(x):
    x = single(abs(x))
    return next_single(x, INF) - x


def random_query(rng, rows, mass_of, per_charge):
    """(ranges, mass, tolerance, dbeMin, dbeMax, charge), every real exactly a
    single-precision value, so that the module's parser keeps it unchanged."""
    ranges = random_ranges(rng, rows)
    charge = 0 if rng.random() < 0.45 else rng.randint(-3, 3)
    u = rng.random()
    tolerance = (0.0 if u < 0.15 else 10 ** rng.uniform(-4, -1.5) if u < 0.6
                 else 10 ** rng.uniform(-7.5, -5) if u < 0.7 else rng.uniform(0.5, 20) if u < 0.82
                 else -rng.choice([1e-7, 1e-3]) if u < 0.9 else NAN if u < 0.93 else rng.uniform(0.005, 0.5))
    tolerance = single(tolerance)
    combination = pick(rng, ranges)
    M = float(mass_of(ranges, combination, charge))
    divisor = abs(charge) if per_charge and charge else 1
    v = rng.random()
    if v < 0.3:
        mass = M / divisor
    elif v < 0.45:
        mass = next_single(single(M / divisor), rng.choice([-INF, INF]))
    elif v < 0.65:  # M on a window edge: a tolerance of whole ulps
        tolerance = rng.randint(0, 200) * ulp(M)
        mass = (M + rng.choice([-1, 1]) * tolerance) / divisor
    elif v < 0.97:
        spread = 1.5 * tolerance if tolerance > 0 else 0.01
        mass = (M + rng.uniform(-spread, spread)) / divisor
    else:
        mass = NAN
    w = rng.random()
    if w < 0.35:
        dbe = (-10.0, 30.0)
    elif w < 0.65:
        lo = rng.randint(-10, 20) * 0.5
        dbe = (lo, lo + rng.randint(0, 12) * 0.5)
    elif w < 0.8:
        lo = rng.uniform(-6, 6)
        dbe = (lo, lo + rng.uniform(0, 6))
    elif w < 0.92:
        hi = rng.randint(-6, 10) * 0.5
        dbe = (hi + rng.randint(1, 4) * 0.5, hi)
    else:
        dbe = rng.choice([(NAN, 30.0), (-10.0, NAN)])
    return ranges, single(mass), single(tolerance), single(dbe[0]), single(dbe[1]), charge


def describe(query):
    ranges, mass, tolerance, dbe_min, dbe_max, charge = query
    named = ", ".join("%s %d..%d" % (key, lo, hi) for key, (lo, hi) in zip(KEYS, ranges) if (lo, hi) != (0, 0))
    return "%s; mass %r, tolerance %r, dbe %r..%r, charge %d" % (named, mass, tolerance, dbe_min, dbe_max, charge)


KEYS = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15", "F", "dbeShift")


def flat(query):
    ranges, mass, tolerance, dbe_min, dbe_max, charge = query
    return [v for r in ranges for v in r] + [mass, tolerance, dbe_min, dbe_max, charge]


def queries(seed, rows, mass_of, per_charge):
    rng = Random(seed)
    return [random_query(rng, rows, mass_of, per_charge) for _ in range(QUERIES)]


# The seeded queries of each search, made once for all the tests below.
SEARCHES = {
    "totalelcomp": (1202, 12, ref.double_sum_mass, True, ref.twelve_field),
    "elcompSevenRules": (703, 7, ref.double_sum_mass, False, ref.seven_rules),
    "elcomp": (1401, 14, ref.fourteen_field_mass, True, ref.fourteen_field),
}
QUERIES_OF = dict((name, queries(*search[:4])) for name, search in SEARCHES.items())


def digest(query_list):
    """A digest of queries that reads every real in hexadecimal, so that it is
    the same text on every interpreter."""
    text = []
    for query in query_list:
        text.append(" ".join("%d" % v if isinstance(v, int) else float(v).hex() for v in flat(query)))
    return hashlib.sha256("\n".join(text).encode("ascii")).hexdigest()[:16]


class SeededQueries(unittest.TestCase):
    def test_queries_are_the_same_on_every_interpreter(self):
        # Pinned: a change of the generator, or an interpreter whose random
        # numbers differ, shows here rather than as other queries.
        got = dict((name, digest(q)) for name, q in QUERIES_OF.items())
        self.assertEqual(got, PINNED_DIGESTS)


PINNED_DIGESTS = {"totalelcomp": "e5b276c0b42111a2", "elcompSevenRules": "fa72f4c229be9552",
                  "elcomp": "3a166765a9358fab"}


def run_differential(test, name, call):
    reference = SEARCHES[name][4]
    failures, with_rows = [], 0
    for i, query in enumerate(QUERIES_OF[name]):
        expected = reference(*query)
        got = call(flat(query))
        with_rows += bool(expected)
        if got != expected:
            failures.append("query %d: %s\n  module %d rows, reference %d rows; first module rows %s, reference %s"
                            % (i, describe(query), len(got), len(expected), got[:3], expected[:3]))
    test.assertFalse(failures, "\n".join(failures[:5]))
    test.assertTrue(with_rows >= QUERIES // 10, "the queries found too few rows to test much")


class ModulesAgainstLiteralNests(unittest.TestCase):
    @unittest.skipIf(elcomp26 is None, "elcomp26 is not importable")
    def test_totalelcomp_matches_literal_nest(self):
        run_differential(self, "totalelcomp", lambda args: elcomp26.totalelcomp(*args))

    @unittest.skipIf(elcomp26 is None, "elcomp26 is not importable")
    def test_elcompSevenRules_matches_literal_nest(self):
        run_differential(self, "elcompSevenRules", lambda args: elcomp26.elcompSevenRules(*args))

    @unittest.skipIf(elcomp is None, "elcomp is not importable")
    def test_elcomp_matches_literal_nest(self):
        run_differential(self, "elcomp", lambda args: elcomp.elcomp(tuple(args)))


# The Python nest itself, on worked examples of the searches, so that
# agreeing with it means something.
NEST_EXAMPLES = [
    ("glucose, twelve fields", ref.twelve_field, {"C": (0, 10), "H": (0, 20), "O": (0, 10)}, 180.0634, 0.001,
     (0, 10), 0, [[6, 12, 6] + [0] * 9]),
    ("parity rejects C6H12O6 at charge 1", ref.twelve_field, {"C": (0, 10), "H": (0, 20), "O": (0, 10)}, 180.0628,
     0.001, (0, 10), 1, []),
    ("127 H fail parity", ref.twelve_field, {"C": (60, 60), "H": (126, 129)}, 847.9938, 0.01, (-5, 5), 0, []),
    ("128 H exempt", ref.twelve_field, {"C": (60, 60), "H": (126, 129)}, 849.0016, 0.01, (-5, 5), 0,
     [[60, 128] + [0] * 10]),
    ("stepped running mass of 12 H", ref.twelve_field, {"H": (0, 12)}, 12.093899726867676, 0, (-10, 10), 0,
     [[0, 12] + [0] * 10]),
    ("single(12 m) only when entered at 12", ref.twelve_field, {"H": (12, 12)}, 12.093899726867676, 0, (-10, 10), 0,
     []),
    ("benzene, seven rules", ref.seven_rules, {"C": (0, 10), "H": (0, 20), "O": (0, 5), "N": (0, 2)}, 78.04695,
     0.001, (0, 10), 0, [[6, 6, 0, 0, 0, 0, 0]]),
    ("benzene's dbe is 5", ref.seven_rules, {"C": (0, 10), "H": (0, 20), "O": (0, 5), "N": (0, 2)}, 78.04695, 0.001,
     (0, 4), 0, []),
    ("31.99 caps O at 1", ref.seven_rules, {"O": (0, 3)}, 31.99, 0.011, (0, 10), 0, []),
    ("O2 at 32.0", ref.seven_rules, {"O": (0, 3)}, 32.0, 0.011, (0, 10), 0, [[0, 0, 2, 0, 0, 0, 0]]),
    ("methane, fourteen fields", ref.fourteen_field, {"C": (1, 1), "H": (4, 4)}, 16.0313, 0.001, (-10, 10), 0,
     [[1, 4] + [0] * 12]),
    ("HNO summed with H last", ref.fourteen_field, {"H": (1, 1), "N": (1, 1), "O": (1, 1)}, 31.0058155, 0,
     (-10, 10), 0, [[0, 1, 1, 1] + [0] * 10]),
    ("HNO summed in slot order misses", ref.fourteen_field, {"H": (1, 1), "N": (1, 1), "O": (1, 1)}, 31.0058136, 0,
     (-10, 10), 0, []),
    ("dbeShift 2.5 per unit", ref.fourteen_field, {"C": (1, 1), "H": (4, 4), "dbeShift": (0, 2)}, 16.0313, 0.001,
     (2, 3), 0, [[1, 4] + [0] * 11 + [1]]),
    ("negative tolerance", ref.fourteen_field, {"C": (1, 1), "H": (4, 4)}, 16.0313, -1e-7, (-10, 10), 0, []),
]


class LiteralNests(unittest.TestCase):
    def test_python_nest_worked_examples(self):
        def check(reference, ranges, mass, tolerance, dbe, charge, expected):
            rows = {ref.fourteen_field: 14, ref.twelve_field: 12, ref.seven_rules: 7}[reference]
            full = [ranges.get(key, (0, 0)) for key in KEYS[:rows]]
            self.assertEqual(reference(full, mass, tolerance, dbe[0], dbe[1], charge), expected)

        check_cases(self, NEST_EXAMPLES, check)

    def test_single_rounding_and_neighbours(self):
        # The struct-based singles against values worked out by hand.
        cases = [
            ("0.1 rounds to its single", single(0.1), 0.100000001490116119384765625),
            ("above the largest single: infinity", single(3.5e38), INF),
            ("below the negative largest: -infinity", single(-3.5e38), -INF),
            ("just above the largest single rounds down to it", single(3.4028235e38), 3.4028234663852886e38),
            ("next single above 1", next_single(1.0, INF), 1.0 + 2.0 ** -23),
            ("next single below 1", next_single(1.0, -INF), 1.0 - 2.0 ** -24),
            ("next single below -1", next_single(-1.0, -INF), -1.0 - 2.0 ** -23),
            ("next single above 0", next_single(0.0, INF), 2.0 ** -149),
            ("next single below 0", next_single(0.0, -INF), -(2.0 ** -149)),
            ("ulp of 1", ulp(1.0), 2.0 ** -23),
        ]
        check_cases(self, cases, lambda got, expected: self.assertEqual(got, expected))
