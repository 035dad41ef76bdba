"""Module elcomp: its shape and MorvaneException, the call forms that
Boost.Python refuses, the fourteen-field search on worked examples, bad
queries, and the interpreter-level failure paths (reference counts, leaks,
MemoryError, KeyboardInterrupt).

Standard library only, in the common subset of Python 2.7 and 3: pytest runs
it on Python 3, unittest on Python 2.7 (`./dev py27`)."""

from __future__ import division

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import support
from support import PY2, check_cases, memory_growth, raised

try:
    import elcomp
except ImportError as error:  # built only where a matching Boost.Python exists
    WHY = ("module elcomp not importable (%s); it is built only where Boost.Python for this interpreter exists"
           % error)
    # pytest lists skip reasons only on request; a warning is always shown.
    warnings.warn(WHY)
    raise unittest.SkipTest(WHY)

KEYS = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15", "F", "dbeShift")
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")
INF = float("inf")


def query(mass, tolerance, dbe=(-10.0, 10.0), charge=0, **ranges):
    """The 33-item query tuple; rows not named are fixed at 0."""
    unknown = set(ranges) - set(KEYS)
    assert not unknown, unknown
    items = []
    for key in KEYS:
        items.extend(ranges.get(key, (0, 0)))
    return tuple(items + [mass, tolerance, dbe[0], dbe[1], charge])


def row(**counts):
    return [counts.get(key, 0) for key in KEYS]


def merged(*dicts):
    """One dict of several: Python 2 takes one ** per call."""
    result = {}
    for d in dicts:
        result.update(d)
    return result


METHANE = dict(C=(1, 1), H=(4, 4))
METHANE_ROW = row(C=1, H=4)
WIDE = (-1e30, 1e30)


# ---------------------------------------------------------------- module shape

STANDARD_ATTRIBUTES = set(["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"])


class ModuleShape(unittest.TestCase):
    def test_namespace_holds_the_function_then_the_exception_class(self):
        names = [name for name in vars(elcomp) if name not in STANDARD_ATTRIBUTES]
        if PY2:  # whose module dictionary keeps no order
            names.sort(reverse=True)
        self.assertEqual(names, ["elcomp", "MorvaneException"])

    def test_init_entry_is_the_only_export(self):
        try:
            out = subprocess.check_output(["nm", "-D", "--defined-only", elcomp.__file__], universal_newlines=True)
        except OSError:
            self.skipTest("nm not found")
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertEqual(names, [support.INIT_PREFIX + "elcomp"])

    def test_morvane_exception_is_a_plain_exception_of_the_module(self):
        cls = elcomp.MorvaneException
        self.assertEqual(cls.__module__, "elcomp")
        self.assertEqual(cls.__name__, "MorvaneException")
        self.assertEqual(cls.__bases__, (Exception,))
        self.assertIsNone(cls.__doc__)
        # Nothing of its own beyond what every class gets.
        self.assertTrue(set(vars(cls)) <= set(["__module__", "__doc__", "__weakref__", "__dict__"]), vars(cls))
        caught = raised(lambda: raise_(elcomp.MorvaneException("measured mass out of range", 3)),
                        elcomp.MorvaneException)
        self.assertEqual(caught.args, ("measured mass out of range", 3))
        raised(lambda: raise_(elcomp.MorvaneException()), Exception)

    def test_morvane_exception_named_for_the_package_when_imported_as_submodule(self):
        folder = tempfile.mkdtemp()
        try:
            package = os.path.join(folder, "pkg")
            os.mkdir(package)
            open(os.path.join(package, "__init__.py"), "w").close()
            module_folder = os.path.dirname(elcomp.__file__)
            for name in os.listdir(module_folder):  # the module and the libraries beside it
                if name == os.path.basename(elcomp.__file__) or name.startswith("libboost_python"):
                    shutil.copy(os.path.join(module_folder, name), package)
            code = "\n".join([
                "from __future__ import print_function",
                "import sys",
                "sys.path.insert(0, %r)" % folder,
                "import pkg.elcomp",
                "print(pkg.elcomp.__name__, pkg.elcomp.MorvaneException.__module__)",
                "print(pkg.elcomp.elcomp(%r))" % (query(16.0313, 0.001, **METHANE),),
            ])
            status, out, err = support.run_code(code, timeout=60)
        finally:
            shutil.rmtree(folder)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), ["pkg.elcomp pkg.elcomp", str([METHANE_ROW])])


def raise_(error):
    raise error


# ------------------------------------------------------------ call forms

GOOD = query(16.0313, 0.001, **METHANE)


class CallForms(unittest.TestCase):
    def test_wrong_call_form_raises_boost_argument_error(self):
        cases = [
            ("no argument", lambda: elcomp.elcomp()),
            ("two arguments", lambda: elcomp.elcomp(GOOD, GOOD)),
            ("query as keyword", lambda: elcomp.elcomp(query=GOOD)),
            ("extra keyword", lambda: elcomp.elcomp(GOOD, charge=0)),
        ]

        def check(call):
            caught = raised(call, TypeError)
            error = type(caught)
            self.assertEqual((error.__module__, error.__name__), ("Boost.Python", "ArgumentError"))
            self.assertTrue(str(caught).startswith("Python argument types in\n    elcomp.elcomp("), str(caught))

        check_cases(self, cases, check)


# ------------------------------------------------------------- bad queries

# (label, argument, error, message on Python 3, message on Python 2): the two
# interpreters word the parser's type errors differently.
PARSE_FAILURES = [
    ("32 items", GOOD[:-1], TypeError, r"33 arguments \(32 given\)", None),
    ("34 items", GOOD + (0,), TypeError, r"33 arguments \(34 given\)", None),
    ("empty tuple", (), TypeError, r"33 arguments \(0 given\)", None),
    ("string in an int field", ("1",) + GOOD[1:], TypeError, "str", "an integer is required"),
    ("float in an int field", (1.0,) + GOOD[1:], TypeError, "float", "integer argument expected, got float"),
    ("string as the mass", GOOD[:28] + ("16.0313",) + GOOD[29:], TypeError, "str", "a float is required"),
    ("None as the charge", GOOD[:-1] + (None,), TypeError, "NoneType", "an integer is required"),
    ("int above 32 bits", (2**31,) + GOOD[1:], OverflowError, "", None),
    ("charge below 32 bits", GOOD[:-1] + (INT32_MIN - 1,), OverflowError, "", None),
    ("dbeShift maximum of 2**40", GOOD[:27] + (2**40,) + GOOD[28:], OverflowError, "", None),
]


class BadQueries(unittest.TestCase):
    def test_non_tuple_argument_raises_type_error_not_system_error(self):
        # The tuple parser itself would raise SystemError ("new style getargs
        # format but argument is not a tuple").
        cases = [("list", list(GOOD)), ("None", None), ("number", 16.0313), ("dict", {"mass": 16.0313}),
                 ("string", "C1H4")]

        def check(argument):
            caught = raised(lambda: elcomp.elcomp(argument), TypeError)
            self.assertTrue(type(caught) is TypeError)
            self.assertTrue(str(caught).startswith("elcomp() argument must be a tuple of 33 numbers"), str(caught))
            self.assertIn(type(argument).__name__, str(caught))

        check_cases(self, cases, check)

    def test_tuple_subclass_is_a_tuple(self):
        class Query(tuple):
            pass

        self.assertEqual(elcomp.elcomp(Query(GOOD)), [METHANE_ROW])

    def test_queries_the_parser_rejects(self):
        def check(argument, error, message3, message2):
            message = message2 if PY2 and message2 is not None else message3
            caught = raised(lambda: elcomp.elcomp(argument), error)
            assert re.search(message, str(caught)), "%r does not match %r" % (str(caught), message)

        check_cases(self, PARSE_FAILURES, check)


# ------------------------------------------------------- worked examples

SEARCH_CASES = [
    ("methane", query(16.0313, 0.001, **METHANE), [METHANE_ROW]),
    ("no H count reaches methane", query(16.0313, 0.001, C=(1, 1), H=(0, 3)), []),
    ("CH5+, the electron term lowers the sum", query(17.0385, 0.001, charge=1, C=(1, 1), H=(5, 5)), [row(C=1, H=5)]),
    ("CH5 neutral fails parity: 17 is odd", query(17.0391, 0.001, C=(1, 1), H=(5, 5)), []),
    ("CH3-, the electron term raises the sum", query(15.0240, 0.001, charge=-1, C=(1, 1), H=(3, 3)), [row(C=1, H=3)]),
    ("CH3+ at the anion's mass", query(15.0240, 0.001, charge=1, C=(1, 1), H=(3, 3)), []),
    ("charge 2: the target is twice the mass", query(16.03075, 0.001, charge=2, C=(2, 2), H=(8, 8)), [row(C=2, H=8)]),
    ("CO2 fails parity: 43 is odd", query(43.98983, 0.001, C=(1, 1), O=(2, 2)), []),
    ("NH3: N makes q odd", query(17.02655, 0.001, N=(1, 1), H=(3, 3)), [row(N=1, H=3)]),
    ("N15H3: N15 is off the mass but not in q", query(18.02358, 0.001, N15=(1, 1), H=(3, 3)), []),
    ("CD4: D is taken off the mass", query(20.05641, 0.001, C=(1, 1), D=(4, 4)), [row(C=1, D=4)]),
    ("C60H128: no parity from 128 H", query(849.0016, 0.01, (-100, 100), C=(60, 60), H=(128, 128)), [row(C=60, H=128)]),
    ("C60H127: parity still applies", query(847.99378, 0.01, (-100, 100), C=(60, 60), H=(127, 127)), []),
    (
        "dbeShift: massless, 2.5 per unit",
        query(16.0313, 0.001, (0, 10), dbeShift=(0, 2), **METHANE),
        [row(C=1, H=4), row(C=1, H=4, dbeShift=1), row(C=1, H=4, dbeShift=2)],
    ),
    ("dbeShift: window 2..3 keeps dbe 2.5", query(16.0313, 0.001, (2, 3), dbeShift=(0, 2), **METHANE), [row(C=1, H=4, dbeShift=1)]),
    ("dbe 1.5 in the window 1.5..1.5", query(27.0235, 0.001, (1.5, 1.5), charge=1, C=(2, 2), H=(3, 3)), [row(C=2, H=3)]),
    ("dbe 1.5 outside the window 1..1", query(27.0235, 0.001, (1, 1), charge=1, C=(2, 2), H=(3, 3)), []),
    (
        "rows in nest order, odd H fail parity",
        query(20, 20, C=(1, 2), H=(0, 4)),
        [row(C=1), row(C=1, H=2), row(C=1, H=4), row(C=2), row(C=2, H=2), row(C=2, H=4)],
    ),
    (
        # CO itself weighs 27.99, truncated to the odd 27, not rounded to 28.
        "O loops outside C and H",
        query(20, 30, C=(1, 2), H=(0, 4), O=(0, 1)),
        [row(C=1), row(C=1, H=2), row(C=1, H=4), row(C=2), row(C=2, H=2), row(C=2, H=4),
         row(C=1, H=2, O=1), row(C=1, H=4, O=1), row(C=2, H=2, O=1), row(C=2, H=4, O=1)],
    ),
    ("tolerance 0: exactly the single sum", query(16.0313, 0.0, **METHANE), [METHANE_ROW]),
    ("tolerance 0: one place off", query(16.0314, 0.0, **METHANE), []),
    # HNO: H is added last; the sum in slot order would give 31.0058136.
    ("tolerance 0: H added last", query(31.0058155, 0.0, H=(1, 1), N=(1, 1), O=(1, 1)), [row(H=1, N=1, O=1)]),
    ("tolerance 0: not the slot-order sum", query(31.0058136, 0.0, H=(1, 1), N=(1, 1), O=(1, 1)), []),
    ("a negative count weighs negative", query(-12.0, 0.0, C=(-1, 1)), [row(C=-1)]),
]


class Searches(unittest.TestCase):
    def test_search_examples(self):
        check_cases(self, SEARCH_CASES, lambda argument, expected: self.assertEqual(elcomp.elcomp(argument), expected))

    def test_each_range_lands_in_its_own_slot(self):
        # 128 hydrogens lift the parity rule, and the windows admit
        # everything, so the one combination comes back whatever its mass and
        # dbe.
        def check(key):
            ranges = {"H": (128, 128), key: (1, 1)}
            self.assertEqual(elcomp.elcomp(query(500.0, 1e6, (-1000, 1000), **ranges)), [row(**{"H": 128, key: 1})])

        check_cases(self, [(key, key) for key in KEYS if key != "H"], check)

    def test_empty_range_in_any_row_gives_empty_list(self):
        pairs = [("inverted", (1, 0)), ("max INT32_MAX", (0, INT32_MAX)), ("min=max=INT32_MAX", (INT32_MAX, INT32_MAX))]
        cases = [("%s %s" % (key, label), key, pair) for key in KEYS for label, pair in pairs]

        def check(key, pair):
            base = dict(C=(0, 2), H=(0, 8)) if key not in ("C", "H") else METHANE
            ranges = merged(base, {key: pair})
            self.assertEqual(elcomp.elcomp(query(16.0313, 1e6, WIDE, **ranges)), [])

        check_cases(self, cases, check)


# Methane at tolerance 0 matches; each change spoils one field.
WINDOW_CASES = [
    ("NaN mass", dict(mass=NAN)),
    ("NaN tolerance", dict(tolerance=NAN)),
    ("NaN dbeMin", dict(dbe=(NAN, 10.0))),
    ("NaN dbeMax", dict(dbe=(-10.0, NAN))),
    ("inverted dbe window", dict(dbe=(10.0, -10.0))),
    ("negative tolerance", dict(tolerance=-0.5)),
    # target -+ tolerance rounds back to the target in single precision: only
    # the sign of the tolerance can refuse the exact match.
    ("tiny negative tolerance", dict(tolerance=-1e-30)),
    ("smallest negative single", dict(tolerance=-1.4e-45)),
    ("negative infinite tolerance", dict(tolerance=-INF)),
    ("infinite mass", dict(mass=INF)),
]


class Windows(unittest.TestCase):
    def test_window_that_admits_nothing(self):
        base = dict(mass=16.0313, tolerance=0.0)
        self.assertEqual(elcomp.elcomp(query(**merged(base, METHANE))), [METHANE_ROW])
        check_cases(self, WINDOW_CASES,
                    lambda change: self.assertEqual(elcomp.elcomp(query(**merged(base, change, METHANE))), []))

    def test_negative_zero_tolerance_is_zero(self):
        self.assertEqual(elcomp.elcomp(query(16.0313, -0.0, **METHANE)), [METHANE_ROW])


C_BIG = (INT32_MAX - 1, INT32_MAX - 1)

# Where 32-bit arithmetic would overflow, the 64-bit value decides; None
# marks a call that only has to come back with a list.
EXTREME_CASES = [
    ("dbe numerator 2**31 is positive", query(12 * 2.0**30, 1e6, (0, 1e30), C=(2**30, 2**30)), [row(C=2**30)]),
    ("dbe numerator 2**31 is not negative", query(12 * 2.0**30, 1e6, (-1e30, 0), C=(2**30, 2**30)), []),
    ("charge INT32_MIN", query(16.0313, 0.001, charge=INT32_MIN, **METHANE), []),
    ("charge INT32_MIN, window wide open", query(1.0, 1e30, WIDE, charge=INT32_MIN, C=(6, 6), H=(200, 200)), [row(C=6, H=200)]),
    ("charge INT32_MAX", query(16.0313, 0.001, charge=INT32_MAX, **METHANE), []),
    ("huge counts in the dbe numerator and k", query(1e9, 1e30, WIDE, C=C_BIG, C13=C_BIG, N15=C_BIG, dbeShift=C_BIG, D=(INT32_MIN, INT32_MIN)), None),
    ("counts at INT32_MIN", query(0.0, 1.0, WIDE, H=(INT32_MIN, INT32_MIN + 1), F=(INT32_MIN, INT32_MIN)), None),
]


class Extremes(unittest.TestCase):
    def test_32_bit_extremes(self):
        def check(argument, expected):
            got = elcomp.elcomp(argument)
            if expected is None:
                self.assertTrue(isinstance(got, list))
            else:
                self.assertEqual(got, expected)

        check_cases(self, EXTREME_CASES, check)


# ---------------------------------------------------- reference counts, leaks

NEST_ORDER = query(20, 30, C=(1, 2), H=(0, 4), O=(0, 1), dbeShift=(0, 1))

LEAK_CALLS = [
    ("accepting", (NEST_ORDER,), {}),
    ("empty result", (query(16.0313, -1.0, **METHANE),), {}),
    ("parse failure", (GOOD[:-1],), {}),
    ("parse failure late in the tuple", (GOOD[:-1] + ("x",),), {}),
    ("not a tuple", (list(GOOD),), {}),
    ("wrong call form", (GOOD, GOOD), {}),
    ("keyword", (), {"query": GOOD}),
]


class ReferencesAndLeaks(unittest.TestCase):
    def test_rows_are_owned_by_the_result_only(self):
        rows = elcomp.elcomp(NEST_ORDER)
        result_refs = sys.getrefcount(rows)  # `rows` and the argument
        row_refs = [sys.getrefcount(r) for r in rows]  # the result, `r` and the argument
        big = elcomp.elcomp(query(1.2e9, 1e3, WIDE, C=(10**8, 10**8), H=(300, 300)))
        count = big[0][0]  # an integer too large to be cached
        int_refs = sys.getrefcount(count)  # the row, `count` and the argument
        self.assertEqual((len(rows), result_refs, row_refs, int_refs), (20, 2, [3] * 20, 3))

    def test_the_query_tuple_is_only_borrowed(self):
        argument = query(16.0313, 0.001, **METHANE)
        before = sys.getrefcount(argument)
        for _ in range(100):
            elcomp.elcomp(argument)
        self.assertEqual(sys.getrefcount(argument), before)

    def test_repeated_calls_leave_nothing_behind(self):
        def check(args, kwargs):
            def call():
                try:
                    elcomp.elcomp(*args, **kwargs)
                except TypeError:
                    pass

            per_call, objects = memory_growth(call)
            # One leaked row of fourteen integers per call would be more than
            # 100 bytes a call, one leaked exception more than that, and each
            # a garbage-collected object per call.
            self.assertTrue(per_call < 7, "%.1f bytes a call" % per_call)
            self.assertTrue(objects < 100, "%d objects more" % objects)

        check_cases(self, LEAK_CALLS, check)


# --------------------------------------------- MemoryError, KeyboardInterrupt


def run_child(body, timeout=120):
    return support.run_child("elcomp", body, timeout)


# About 1.36 million accepted rows: everything passes the windows, about half
# the parity rule.
BIG_RESULT = query(100.0, 1e6, (-1e6, 1e6), C=(0, 99), H=(0, 199), O=(0, 99))
BIG_ROWS = 1355140


class Failures(unittest.TestCase):
    def test_memory_error_when_the_interpreter_cannot_allocate(self):
        # The core keeps 56 bytes per row (up to about 130 while its buffer
        # grows); the result list needs about 180 more per row while the
        # buffer is still held. So 30 bytes of headroom per row stop the
        # search and 200 let it finish but stop the list.
        cases = [("the row buffer cannot grow", 30), ("the result list cannot be built", 200)]

        def check(headroom_per_row):
            out = run_child(
                """
                headroom = limit_address_space(%d * %d)
                try:
                    elcomp.elcomp(%r)
                except MemoryError:
                    print("MemoryError")
                # Nothing of the failed call is kept: most of the headroom is
                # free. Taken in blocks below the size that malloc maps on its
                # own, so that memory freed into its heap counts as free.
                blocks = [bytearray(65536) for _ in range(headroom * 3 // 4 // 65536)]
                del blocks
                print(elcomp.elcomp(%r) == [%r])
                """ % (headroom_per_row, BIG_ROWS, BIG_RESULT, GOOD, METHANE_ROW))
            self.assertEqual(out, ["MemoryError", "True"])

        check_cases(self, cases, check)

    def test_big_result_has_the_expected_size(self):
        # Pins the row count the memory limits above are sized for.
        self.assertEqual(len(elcomp.elcomp(BIG_RESULT)), BIG_ROWS)

    def test_keyboard_interrupt_stops_a_long_search(self):
        # The windows admit everything in reach and the parity rule (charge
        # 1, truncated mass 100) refuses all of it, so nothing can be pruned
        # away.
        slow = query(100.5, 0.4, WIDE, 1, C=(-1000, 1000), H=(-200000, 127), O=(-1000, 1000),
                     P=(-1000, 1000), S=(-1000, 1000), Na=(-1000, 1000))
        out = run_child(
            """
            # SIGINT from another thread: it can only run because the search
            # does not hold the interpreter lock.
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                print("finished", len(elcomp.elcomp(%r)))
            except KeyboardInterrupt:
                print("KeyboardInterrupt")
            print(elcomp.elcomp(%r) == [%r])
            """ % (slow, GOOD, METHANE_ROW),
            timeout=60,
        )
        self.assertEqual(out, ["KeyboardInterrupt", "True"])
