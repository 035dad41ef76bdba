"""Module elcomp26: its shape, its two searches on worked examples, bad input,
the extremes of 32-bit input, and the interpreter-level failure paths
(reference counts, MemoryError, KeyboardInterrupt).

Standard library only, in the common subset of Python 2.7 and 3: pytest runs
it on Python 3, unittest on Python 2.7 (`./dev py27`)."""

from __future__ import division

import re
import subprocess
import sys
import unittest

import elcomp26
import support
from literal_reference import f32
from support import PY2, check_cases, memory_growth, raised

TWELVE = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15")
SEVEN = TWELVE[:7]
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")
INF = float("inf")


def query(keys, mass, tolerance, dbe=(0.0, 10.0), charge=0, **ranges):
    """Positional arguments of one call; rows not named are fixed at 0."""
    unknown = set(ranges) - set(keys)
    assert not unknown, unknown
    args = []
    for key in keys:
        args.extend(ranges.get(key, (0, 0)))
    return args + [mass, tolerance, dbe[0], dbe[1], charge]


def twelve(mass, tolerance, dbe=(0.0, 10.0), charge=0, **ranges):
    return query(TWELVE, mass, tolerance, dbe, charge, **ranges)


def seven(mass, tolerance, dbe=(0.0, 10.0), charge=0, **ranges):
    return query(SEVEN, mass, tolerance, dbe, charge, **ranges)


def row(keys, **counts):
    return [counts.get(key, 0) for key in keys]


def row12(**counts):
    return row(TWELVE, **counts)


def row7(**counts):
    return row(SEVEN, **counts)


def merged(*dicts):
    """One dict of several: Python 2 takes one ** per call."""
    result = {}
    for d in dicts:
        result.update(d)
    return result


def running_single(count, mass):
    """What a loop's single-precision accumulator holds after stepping from 0."""
    acc = 0.0
    for _ in range(count):
        acc = f32(acc + mass)
    return acc


CHO = dict(C=(0, 10), H=(0, 20), O=(0, 10))
C12 = dict(C=(12, 12))
# Benzene, C6H6: its single-precision mass sum, as the seven-rules search forms
# it with both loops starting at 0.
BENZENE_MASS = f32(72.0 + running_single(6, 1.0078250321))
BENZENE_RANGES = dict(C=(6, 6), H=(0, 6))


# ---------------------------------------------------------------- module shape

STANDARD_ATTRIBUTES = set(["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"])


class ModuleShape(unittest.TestCase):
    def test_namespace_holds_only_the_two_functions(self):
        self.assertEqual(set(dir(elcomp26)) - STANDARD_ATTRIBUTES, set(["totalelcomp", "elcompSevenRules"]))
        self.assertIsNone(elcomp26.__doc__)

    def test_docstrings(self):
        self.assertEqual(elcomp26.totalelcomp.__doc__, "Calculate chemical sum forms.")
        self.assertEqual(elcomp26.elcompSevenRules.__doc__,
                         "Calculate chemical sum composition filtered due to the seven rules")

    def test_init_entry_is_the_only_export(self):
        try:
            out = subprocess.check_output(["nm", "-D", "--defined-only", elcomp26.__file__],
                                          universal_newlines=True)
        except OSError:
            self.skipTest("nm not found")
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertEqual(names, [support.INIT_PREFIX + "elcomp26"])

    def test_results_are_lists_of_plain_ints(self):
        rows = elcomp26.totalelcomp(*twelve(180.0634, 0.001, **CHO))
        self.assertTrue(type(rows) is list and type(rows[0]) is list)
        self.assertTrue(all(type(v) is int for v in rows[0]))


# ------------------------------------------------------------- twelve-field

TOTALELCOMP_CASES = [
    ("glucose", twelve(180.0634, 0.001, **CHO), [row12(C=6, H=12, O=6)]),
    ("glucose + H, charge 1", twelve(181.0707, 0.001, charge=1, **CHO), [row12(C=6, H=13, O=6)]),
    ("parity rejects C6H12O6 at charge 1", twelve(180.0628, 0.001, charge=1, **CHO), []),
    ("glucose - H, charge -1", twelve(179.0561, 0.001, charge=-1, **CHO), [row12(C=6, H=11, O=6)]),
    ("charge 2: twice the mass, two electrons off", twelve(90.03115, 0.0002, charge=2, **CHO), [row12(C=6, H=12, O=6)]),
    ("charge 2: one electron off is not enough", twelve(90.03142, 0.0002, charge=2, **CHO), []),
    ("charge 2: the mass is per charge", twelve(180.0623, 0.001, charge=2, **CHO), []),
    ("C12, dbe 13 at the top of the window", twelve(144, 0.0, (0, 13), **C12), [row12(C=12)]),
    ("C12, dbe 13 above 12.5", twelve(144.0, 0.0, (0, 12.5), **C12), []),
    (
        "enumeration order: N, then O, then C",
        twelve(58.04, 0.05, (-1, 10), C=(0, 6), H=(0, 14), O=(0, 3), N=(0, 2)),
        [
            row12(C=4, H=10),
            row12(C=3, H=6, O=1),
            row12(C=2, H=2, O=2),
            row12(C=1, O=2, N=1),
            row12(C=2, H=6, N=2),
            row12(C=1, H=2, O=1, N=2),
        ],
    ),
    ("parity applies at 127 H", twelve(847.9938, 0.01, (-5, 5), C=(60, 60), H=(126, 129)), []),
    ("parity not applied from 128 H", twelve(849.0016, 0.01, (-5, 5), C=(60, 60), H=(126, 129)), [row12(C=60, H=128)]),
    ("N15 enters parity only via b", twelve(18.0236, 0.001, (-1, 5), H=(3, 3), N15=(1, 1)), []),
    ("NH3 passes parity", twelve(17.0265, 0.001, (-1, 5), H=(3, 3), N=(1, 1)), [row12(H=3, N=1)]),
    ("a negative count weighs negative", twelve(-12.0, 0.0, (-10, 10), C=(-1, 1)), [row12(C=-1)]),
    ("min equal to max fixes a count", twelve(180.0634, 0.001, **dict(CHO, O=(6, 6))), [row12(C=6, H=12, O=6)]),
]


class TwelveField(unittest.TestCase):
    def test_totalelcomp_examples(self):
        check_cases(self, TOTALELCOMP_CASES,
                    lambda args, expected: self.assertEqual(elcomp26.totalelcomp(*args), expected))

    def test_half_integer_dbe_is_compared_unchanged(self):
        ranges = dict(C=(6, 6), H=(13, 13), O=(6, 6))
        # C6H13O6 with 13 odd hydrogens fails the parity rule at charge 0, so
        # take charge 1 and the per-charge mass of the cation.
        mass = 6 * 12.0 + 13 * 1.0078250321 + 6 * 15.9949146221 - 0.00055
        self.assertEqual(elcomp26.totalelcomp(*twelve(mass, 0.001, (0, 1), 1, **ranges)), [row12(C=6, H=13, O=6)])
        self.assertEqual(elcomp26.totalelcomp(*twelve(mass, 0.001, (0, 0), 1, **ranges)), [])
        self.assertEqual(elcomp26.totalelcomp(*twelve(mass, 0.001, (0.5, 0.5), 1, **ranges)),
                         [row12(C=6, H=13, O=6)])

    def test_running_masses_not_products(self):
        # H12 built up in twelve single-precision steps from 0 lands on a
        # different single than 12 x the mass rounded once; each H range
        # accepts its own value.
        running_sum_h12 = 12.093899726867676
        product_h12 = 12.093900680541992
        cases = [
            ("H 0-12, running sum", (0, 12), running_sum_h12, True),
            ("H 0-12, product", (0, 12), product_h12, False),
            ("H 12-12, running sum", (12, 12), running_sum_h12, False),
            ("H 12-12, product", (12, 12), product_h12, True),
        ]

        def check(h, mass, accepted):
            rows = elcomp26.totalelcomp(*twelve(mass, 0.0, (-10, 10), H=h))
            self.assertEqual(row12(H=12) in rows, accepted)
            self.assertTrue(all(r[1] == 12 for r in rows))

        check_cases(self, cases, check)


# ------------------------------------------------------------- seven rules

SEVEN_RULES_CASES = [
    ("benzene", seven(78.04695, 0.001, C=(0, 10), H=(0, 20), O=(0, 5), N=(0, 2)), [row7(C=6, H=6)]),
    ("benzene has dbe 5", seven(78.04695, 0.001, (0, 4), C=(0, 10), H=(0, 20), O=(0, 5), N=(0, 2)), []),
    ("glucose", seven(180.06339, 0.001, C=(0, 10), H=(0, 20), O=(0, 6), N=(0, 2)), [row7(C=6, H=12, O=6)]),
    ("O2 searched: maximum 2 is not above the quotient", seven(31.99, 0.01, O=(0, 2)), [row7(O=2)]),
    ("O2 not searched: maximum 3 capped to trunc(31/16)", seven(31.99, 0.01, O=(0, 3)), []),
    ("cap lowers the maximum below the minimum", seven(31.99, 100.0, O=(2, 3)), []),
    ("Na lowers the dbe like H", seven(100.0, 100.0, (4.5, 4.5), C=(6, 6), H=(6, 6), Na=(1, 1)), [row7(C=6, H=6, Na=1)]),
    ("C6H6Na has dbe 4.5, not 5", seven(100.0, 100.0, (5, 5), C=(6, 6), H=(6, 6), Na=(1, 1)), []),
    ("target is the mass, charge 2 only shifts by two electrons", seven(78.0458, 0.0003, charge=2, **BENZENE_RANGES), [row7(C=6, H=6)]),
    ("charge 1 lowers the sum", seven(BENZENE_MASS, 0.0003, charge=1, **BENZENE_RANGES), []),
    ("charge -1 raises the sum", seven(BENZENE_MASS + 0.00055, 0.0001, charge=-1, **BENZENE_RANGES), [row7(C=6, H=6)]),
    ("tolerance 0 at the exact single sum", seven(BENZENE_MASS, 0.0, **BENZENE_RANGES), [row7(C=6, H=6)]),
]


class SevenRules(unittest.TestCase):
    def test_seven_rules_examples(self):
        check_cases(self, SEVEN_RULES_CASES,
                    lambda args, expected: self.assertEqual(elcomp26.elcompSevenRules(*args), expected))

    def test_seven_rules_cap_never_raises_a_maximum(self):
        # 1 is far below 300 / 12: the carbon maximum stays 1.
        rows = elcomp26.elcompSevenRules(*seven(300.0, 300.0, (-100, 100), C=(0, 1), H=(0, 4), O=(0, 1)))
        self.assertIn(row7(C=1, H=2, O=1), rows)
        self.assertEqual(max(r[0] for r in rows), 1)

    def test_seven_rules_rows_in_nest_order(self):
        rows = elcomp26.elcompSevenRules(*seven(300.0, 300.0, (-100, 100), C=(1, 8), H=(0, 12), O=(0, 3),
                                                N=(0, 2)))
        self.assertTrue(len(rows) > 10)
        nest = [SEVEN.index(k) for k in ("P", "S", "Na", "N", "O", "C", "H")]
        keys = [[r[i] for i in nest] for r in rows]
        self.assertEqual(keys, sorted(keys))


# ------------------------------------------------------------- bad input

# (label, function, arguments, error, message on Python 3, message on Python 2):
# the two interpreters word the parser's type errors differently.
PARSE_FAILURES = [
    ("28 args", elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO)[:-1], TypeError,
     r"29 arguments \(28 given\)", None),
    ("30 args", elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO) + [0], TypeError,
     r"29 arguments \(30 given\)", None),
    ("29 values packed in one tuple", elcomp26.totalelcomp, [tuple(twelve(180.0634, 0.001, **CHO))], TypeError,
     r"29 arguments \(1 given\)", None),
    ("no args", elcomp26.totalelcomp, [], TypeError, r"29 arguments \(0 given\)", None),
    ("18 args", elcomp26.elcompSevenRules, seven(78.04695, 0.001)[:-1], TypeError, r"19 arguments \(18 given\)", None),
    ("20 args", elcomp26.elcompSevenRules, seven(78.04695, 0.001) + [0], TypeError, r"19 arguments \(20 given\)",
     None),
    ("19 values packed in one tuple", elcomp26.elcompSevenRules, [tuple(seven(78.04695, 0.001))], TypeError,
     r"19 arguments \(1 given\)", None),
    ("string in an int field", elcomp26.totalelcomp, ["0"] + twelve(180.0634, 0.001)[1:], TypeError, "str",
     "an integer is required"),
    ("float in an int field", elcomp26.totalelcomp, [0.5] + twelve(180.0634, 0.001)[1:], TypeError, "float",
     "integer argument expected, got float"),
    ("string in a float field", elcomp26.elcompSevenRules, seven("78.0", 0.001), TypeError, "str",
     "a float is required"),
    ("None as charge", elcomp26.elcompSevenRules, seven(78.0, 0.001, charge=None), TypeError, "NoneType",
     "an integer is required"),
    ("int above 32 bits", elcomp26.totalelcomp, [2**31] + twelve(180.0634, 0.001)[1:], OverflowError, "", ""),
    ("charge below 32 bits", elcomp26.totalelcomp, twelve(180.0634, 0.001, charge=INT32_MIN - 1), OverflowError,
     "", ""),
    ("maximum of 2**40", elcomp26.elcompSevenRules, seven(78.0, 0.001, H=(0, 2**40)), OverflowError, "", ""),
]


def check_parse_failure(function, args, error, message3, message2):
    message = message2 if PY2 and message2 is not None else message3
    caught = raised(lambda: function(*args), error)
    assert re.search(message, str(caught)), "%r does not match %r" % (str(caught), message)


# Queries that would match exactly, spoilt in one field.
WINDOW_CASES = [
    ("NaN mass", dict(mass=NAN)),
    ("NaN tolerance", dict(tolerance=NAN)),
    ("NaN dbeMin", dict(dbe=(NAN, 10.0))),
    ("NaN dbeMax", dict(dbe=(0.0, NAN))),
    ("inverted dbe window", dict(dbe=(10.0, 0.0))),
    ("negative tolerance", dict(tolerance=-0.5)),
    # The bounds target -+ tolerance, formed in double, round back to the
    # target itself: only the sign of the tolerance can refuse the match.
    ("tiny negative tolerance", dict(tolerance=-1e-30)),
    ("smallest negative single", dict(tolerance=-1.4e-45)),
    ("infinite mass", dict(mass=INF)),
    ("negative infinite tolerance", dict(tolerance=-INF)),
]


class BadInput(unittest.TestCase):
    def test_arguments_that_do_not_parse(self):
        check_cases(self, PARSE_FAILURES, check_parse_failure)

    def test_keyword_arguments_are_refused(self):
        cases = [
            ("totalelcomp", elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO)),
            ("elcompSevenRules", elcomp26.elcompSevenRules, seven(78.04695, 0.001, **BENZENE_RANGES)),
        ]

        def check(function, args):
            caught = raised(lambda: function(*args[:-1], charge=args[-1]), TypeError)
            self.assertIn("keyword", str(caught))

        check_cases(self, cases, check)

    def test_empty_range_in_any_row_gives_empty_list(self):
        pairs = [("inverted", (1, 0)), ("max INT32_MAX", (0, INT32_MAX)), ("min=max=INT32_MAX", (INT32_MAX, INT32_MAX))]
        cases = [("%s %s" % (key, label), key, pair) for key in TWELVE for label, pair in pairs]

        def check(key, pair):
            ranges = merged(CHO, {key: pair})
            self.assertEqual(elcomp26.totalelcomp(*twelve(180.0634, 0.001, **ranges)), [])

        check_cases(self, cases, check)

    def test_seven_rules_empty_range_in_any_row_gives_empty_list(self):
        def check(key):
            ranges = merged(BENZENE_RANGES, {key: (1, 0)})
            self.assertEqual(elcomp26.elcompSevenRules(*seven(BENZENE_MASS, 0.001, **ranges)), [])

        check_cases(self, [(key, key) for key in SEVEN], check)

    def test_window_that_admits_nothing(self):
        base12 = dict(mass=144.0, tolerance=0.0, dbe=(0.0, 13.0))
        base7 = dict(mass=BENZENE_MASS, tolerance=0.0, dbe=(0.0, 10.0))
        self.assertEqual(elcomp26.totalelcomp(*twelve(**merged(base12, C12))), [row12(C=12)])
        self.assertEqual(elcomp26.elcompSevenRules(*seven(**merged(base7, BENZENE_RANGES))), [row7(C=6, H=6)])

        def check(change):
            self.assertEqual(elcomp26.totalelcomp(*twelve(**merged(base12, change, C12))), [])
            self.assertEqual(elcomp26.elcompSevenRules(*seven(**merged(base7, change, BENZENE_RANGES))), [])

        check_cases(self, WINDOW_CASES, check)

    def test_negative_zero_tolerance_is_zero(self):
        self.assertEqual(elcomp26.totalelcomp(*twelve(144.0, -0.0, (0, 13), **C12)), [row12(C=12)])
        self.assertEqual(elcomp26.elcompSevenRules(*seven(BENZENE_MASS, -0.0, **BENZENE_RANGES)), [row7(C=6, H=6)])


# ------------------------------------------------------- 32-bit extremes

C_BIG = (INT32_MAX - 1, INT32_MAX - 1)
WIDE_DBE = (-1e30, 1e30)

# Where 32-bit arithmetic would overflow, the 64-bit value decides; None
# marks a call that only has to come back with a list (no crash, no undefined
# behaviour).
EXTREME_CASES = [
    # n = 2 * 2**30 is +2**31, not the wrapped -2**31.
    ("dbe numerator 2**31 is positive", elcomp26.totalelcomp, twelve(12 * 2.0**30, 1e6, (0, 1e30), C=(2**30, 2**30)), [row12(C=2**30)]),
    ("dbe numerator 2**31 is not negative", elcomp26.totalelcomp, twelve(12 * 2.0**30, 1e6, (-1e30, 0), C=(2**30, 2**30)), []),
    # M is about 2.6e10, a multiple of 2048: even when truncated in 64 bits,
    # where saturating to INT32_MAX would make it odd and fail the parity.
    ("mass truncated in 64 bits for the parity rule", elcomp26.totalelcomp, twelve(3e10, 1e10, WIDE_DBE, C=C_BIG), [row12(C=INT32_MAX - 1)]),
    ("charge INT32_MIN", elcomp26.totalelcomp, twelve(180.0634, 0.001, charge=INT32_MIN, **CHO), []),
    ("charge INT32_MAX", elcomp26.totalelcomp, twelve(180.0634, 0.001, charge=INT32_MAX, **CHO), []),
    ("charge INT32_MIN, window wide open", elcomp26.totalelcomp, twelve(1.0, 1e30, WIDE_DBE, charge=INT32_MIN, C=(6, 6), H=(200, 200)), [row12(C=6, H=200)]),
    ("dbe numerator and parity sums of huge counts", elcomp26.totalelcomp, twelve(1e9, 1e30, WIDE_DBE, C=C_BIG, C13=C_BIG, D=(INT32_MIN, INT32_MIN)), None),
    ("counts at INT32_MIN", elcomp26.totalelcomp, twelve(0.0, 1.0, WIDE_DBE, H=(INT32_MIN, INT32_MIN + 1), Cl=(INT32_MIN, INT32_MIN)), None),
    ("seven rules, charge INT32_MIN", elcomp26.elcompSevenRules, seven(78.04695, 1e30, WIDE_DBE, charge=INT32_MIN, **BENZENE_RANGES), None),
    ("seven rules, cap of a huge mass", elcomp26.elcompSevenRules, seven(3e38, 0.001, C=(0, 3), H=(0, 3)), []),
    ("seven rules, cap of a huge negative mass", elcomp26.elcompSevenRules, seven(-3e38, 3e38, C=(0, 3), H=(0, 3)), []),
    ("seven rules, huge counts", elcomp26.elcompSevenRules, seven(3e38, 3e38, WIDE_DBE, C=C_BIG, H=C_BIG, N=C_BIG, O=C_BIG), None),
]


class Extremes(unittest.TestCase):
    def test_32_bit_extremes(self):
        def check(function, args, expected):
            got = function(*args)
            if expected is None:
                self.assertTrue(isinstance(got, list))
            else:
                self.assertEqual(got, expected)

        check_cases(self, EXTREME_CASES, check)


# ---------------------------------------------------- reference counts, leaks

LEAK_CALLS = [
    ("accepting", elcomp26.totalelcomp, twelve(58.04, 0.05, (-1, 10), C=(0, 6), H=(0, 14), O=(0, 3), N=(0, 2))),
    ("accepting, seven rules", elcomp26.elcompSevenRules, seven(300.0, 300.0, (-100, 100), C=(1, 8), H=(0, 12), O=(0, 3))),
    ("empty result", elcomp26.totalelcomp, twelve(180.0634, -1.0, **CHO)),
    ("parse failure", elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO)[:-1]),
    ("parse failure late in the tuple", elcomp26.elcompSevenRules, seven(78.0, 0.001, charge="x")),
]


class ReferencesAndLeaks(unittest.TestCase):
    def test_rows_are_owned_by_the_result_only(self):
        rows = elcomp26.totalelcomp(*twelve(58.04, 0.05, (-1, 10), C=(0, 6), H=(0, 14), O=(0, 3), N=(0, 2)))
        result_refs = sys.getrefcount(rows)  # `rows` and the argument
        row_refs = [sys.getrefcount(r) for r in rows]  # the result, `r` and the argument
        big = elcomp26.totalelcomp(*twelve(1.2e9, 1e3, WIDE_DBE, C=(10**8, 10**8), H=(300, 300)))
        int_refs = sys.getrefcount(big[0][0])  # the row and the argument; too large to be cached
        self.assertEqual((result_refs, row_refs, int_refs), (2, [3] * 6, 2))

    def test_repeated_calls_leave_nothing_behind(self):
        def check(function, args):
            def call():
                try:
                    function(*args)
                except TypeError:
                    pass

            per_call, objects = memory_growth(call)
            # One leaked row of twelve integers per call would be more than
            # 100 bytes a call, and a garbage-collected object per call.
            self.assertTrue(per_call < 7, "%.1f bytes a call" % per_call)
            self.assertTrue(objects < 100, "%d objects more" % objects)

        check_cases(self, LEAK_CALLS, check)


# --------------------------------------------- MemoryError, KeyboardInterrupt


def run_child(body, timeout=120):
    return support.run_child("elcomp26", body, timeout)


# About 1.36 million accepted rows: everything in the ranges passes the
# windows, about half the parity rule. Never run without a memory limit in the
# child, so that the limit is measured from a clean start.
BIG_RESULT = twelve(100.0, 1e6, (-1e6, 1e6), C=(0, 99), H=(0, 199), O=(0, 99))

# Searches that visit an astronomical number of combinations and accept none:
# the windows admit everything, and the last test (the parity rule at charge
# 1 for even integer masses, the seven-rules valence check on H > 0 with no
# carbon or nitrogen) refuses everything, so nothing can be pruned.
SLOW_SEARCHES = [
    (
        "totalelcomp",
        twelve(100.5, 0.4, (-1e30, 1e30), 1, C=(-1000, 1000), H=(-200000, 127), O=(-1000, 1000),
               P=(-1000, 1000), S=(-1000, 1000), Na=(-1000, 1000)),
    ),
    ("elcompSevenRules", seven(100.5, 1e30, (-1e30, 1e30), H=(1, 1000), O=(-10**6, 6), S=(-10**6, 3), Na=(-10**6, 4))),
]


class Failures(unittest.TestCase):
    def test_memory_error_when_the_interpreter_cannot_allocate(self):
        # The core keeps 48 bytes per row (at most twice that while its
        # buffer grows); the result list needs about 170 more per row. So 30
        # bytes of headroom per row stop the search and 180 let it finish but
        # stop the list.
        cases = [("the row buffer cannot grow", 30), ("the result list cannot be built", 180)]

        def check(headroom_per_row):
            out = run_child(
                """
                args = %r
                rows = 1360000
                headroom = limit_address_space(%d * rows)
                try:
                    elcomp26.totalelcomp(*args)
                except MemoryError:
                    print("MemoryError")
                # Nothing of the failed call is kept: most of the headroom is
                # free. Taken in blocks below the size that malloc maps on its
                # own, so that memory freed into its heap counts as free.
                blocks = [bytearray(65536) for _ in range(headroom * 3 // 4 // 65536)]
                del blocks
                print(elcomp26.totalelcomp(*%r) == [%r])
                """ % (BIG_RESULT, headroom_per_row, twelve(180.0634, 0.001, **CHO), row12(C=6, H=12, O=6)))
            self.assertEqual(out, ["MemoryError", "True"])

        check_cases(self, cases, check)

    def test_keyboard_interrupt_stops_a_long_search(self):
        def check(name, args):
            out = run_child(
                """
                # SIGINT from another thread: it can only run because the
                # search does not hold the interpreter lock.
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
                try:
                    result = elcomp26.%s(*%r)
                    print("finished", len(result))
                except KeyboardInterrupt:
                    print("KeyboardInterrupt")
                print(len(elcomp26.totalelcomp(*%r)))
                """ % (name, args, twelve(180.0634, 0.001, **CHO)),
                timeout=60,
            )
            self.assertEqual(out, ["KeyboardInterrupt", "1"])

        check_cases(self, [(name, name, args) for name, args in SLOW_SEARCHES], check)
