"""Module elcomp: its shape and MorvaneException, the call forms that
Boost.Python refuses, the fourteen-field search on worked examples, bad
queries, and the interpreter-level failure paths (reference counts, leaks,
MemoryError, KeyboardInterrupt)."""

import math
import os
import shutil
import subprocess
import sys
import textwrap
import warnings

import pytest

import support
from support import memory_growth

try:
    import elcomp
except ImportError as error:  # built only where a matching Boost.Python exists
    WHY = f"module elcomp not importable ({error}); it is built only where Boost.Python for this interpreter exists"
    # pytest lists skip reasons only on request; a warning is always shown.
    warnings.warn(WHY)
    pytest.skip(WHY, allow_module_level=True)

KEYS = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15", "F", "dbeShift")
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")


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


METHANE = dict(C=(1, 1), H=(4, 4))
METHANE_ROW = row(C=1, H=4)
WIDE = (-1e30, 1e30)


# ---------------------------------------------------------------- module shape

STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_namespace_holds_the_function_then_the_exception_class():
    names = [name for name in vars(elcomp) if name not in STANDARD_ATTRIBUTES]
    assert names == ["elcomp", "MorvaneException"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not found")
def test_init_entry_is_the_only_export():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", elcomp.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_elcomp"]


def test_morvane_exception_is_a_plain_exception_of_the_module():
    cls = elcomp.MorvaneException
    assert cls.__module__ == "elcomp"
    assert cls.__name__ == "MorvaneException"
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ is None
    # Nothing of its own beyond what every class gets.
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    with pytest.raises(elcomp.MorvaneException) as caught:
        raise elcomp.MorvaneException("measured mass out of range", 3)
    assert caught.value.args == ("measured mass out of range", 3)
    with pytest.raises(Exception):
        raise elcomp.MorvaneException()


def test_morvane_exception_named_for_the_package_when_imported_as_submodule(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(elcomp.__file__, package / os.path.basename(elcomp.__file__))
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import pkg.elcomp
        print(pkg.elcomp.__name__, pkg.elcomp.MorvaneException.__module__)
        print(pkg.elcomp.elcomp({query(16.0313, 0.001, **METHANE)!r}))
        """
    )
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["pkg.elcomp pkg.elcomp", str([METHANE_ROW])]


# ------------------------------------------------------------ call forms

GOOD = query(16.0313, 0.001, **METHANE)


@pytest.mark.parametrize(
    "call",
    [lambda: elcomp.elcomp(), lambda: elcomp.elcomp(GOOD, GOOD), lambda: elcomp.elcomp(query=GOOD),
     lambda: elcomp.elcomp(GOOD, charge=0)],
    ids=["no argument", "two arguments", "query as keyword", "extra keyword"],
)
def test_wrong_call_form_raises_boost_argument_error(call):
    with pytest.raises(TypeError) as caught:
        call()
    error = type(caught.value)
    assert (error.__module__, error.__name__) == ("Boost.Python", "ArgumentError")
    assert str(caught.value).startswith("Python argument types in\n    elcomp.elcomp(")


# ------------------------------------------------------------- bad queries

@pytest.mark.parametrize(
    "argument",
    [list(GOOD), None, 16.0313, {"mass": 16.0313}, "C1H4"],
    ids=["list", "None", "number", "dict", "string"],
)
def test_non_tuple_argument_raises_type_error_not_system_error(argument):
    # The tuple parser itself would raise SystemError ("new style getargs
    # format but argument is not a tuple").
    with pytest.raises(TypeError, match=r"^elcomp\(\) argument must be a tuple of 33 numbers") as caught:
        elcomp.elcomp(argument)
    assert type(caught.value) is TypeError
    assert type(argument).__name__ in str(caught.value)


def test_tuple_subclass_is_a_tuple():
    class Query(tuple):
        pass

    assert elcomp.elcomp(Query(GOOD)) == [METHANE_ROW]


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (GOOD[:-1], TypeError, r"33 arguments \(32 given\)"),
        (GOOD + (0,), TypeError, r"33 arguments \(34 given\)"),
        ((), TypeError, r"33 arguments \(0 given\)"),
        (("1",) + GOOD[1:], TypeError, "str"),
        ((1.0,) + GOOD[1:], TypeError, "float"),
        (GOOD[:28] + ("16.0313",) + GOOD[29:], TypeError, "str"),
        (GOOD[:-1] + (None,), TypeError, "NoneType"),
        ((2**31,) + GOOD[1:], OverflowError, ""),
        (GOOD[:-1] + (INT32_MIN - 1,), OverflowError, ""),
        (GOOD[:27] + (2**40,) + GOOD[28:], OverflowError, ""),
    ],
    ids=[
        "32 items",
        "34 items",
        "empty tuple",
        "string in an int field",
        "float in an int field",
        "string as the mass",
        "None as the charge",
        "int above 32 bits",
        "charge below 32 bits",
        "dbeShift maximum of 2**40",
    ],
)
def test_queries_the_parser_rejects(argument, error, message):
    with pytest.raises(error, match=message):
        elcomp.elcomp(argument)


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


@pytest.mark.parametrize("argument, expected", [c[1:] for c in SEARCH_CASES], ids=[c[0] for c in SEARCH_CASES])
def test_search_examples(argument, expected):
    assert elcomp.elcomp(argument) == expected


@pytest.mark.parametrize("key", [k for k in KEYS if k != "H"])
def test_each_range_lands_in_its_own_slot(key):
    # 128 hydrogens lift the parity rule, and the windows admit everything,
    # so the one combination comes back whatever its mass and dbe.
    ranges = {"H": (128, 128), key: (1, 1)}
    assert elcomp.elcomp(query(500.0, 1e6, (-1000, 1000), **ranges)) == [row(H=128, **{key: 1})]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("pair", [(1, 0), (0, INT32_MAX), (INT32_MAX, INT32_MAX)], ids=["inverted", "max INT32_MAX", "min=max=INT32_MAX"])
def test_empty_range_in_any_row_gives_empty_list(key, pair):
    ranges = dict(C=(0, 2), H=(0, 8), **{key: pair}) if key not in ("C", "H") else dict(METHANE, **{key: pair})
    assert elcomp.elcomp(query(16.0313, 1e6, WIDE, **ranges)) == []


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
    ("negative infinite tolerance", dict(tolerance=-math.inf)),
    ("infinite mass", dict(mass=math.inf)),
]


@pytest.mark.parametrize("change", [c[1] for c in WINDOW_CASES], ids=[c[0] for c in WINDOW_CASES])
def test_window_that_admits_nothing(change):
    base = dict(mass=16.0313, tolerance=0.0)
    assert elcomp.elcomp(query(**base, **METHANE)) == [METHANE_ROW]
    assert elcomp.elcomp(query(**dict(base, **change), **METHANE)) == []


def test_negative_zero_tolerance_is_zero():
    assert elcomp.elcomp(query(16.0313, -0.0, **METHANE)) == [METHANE_ROW]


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


@pytest.mark.parametrize("argument, expected", [c[1:] for c in EXTREME_CASES], ids=[c[0] for c in EXTREME_CASES])
def test_32_bit_extremes(argument, expected):
    got = elcomp.elcomp(argument)
    if expected is None:
        assert isinstance(got, list)
    else:
        assert got == expected


# ---------------------------------------------------- reference counts, leaks

NEST_ORDER = query(20, 30, C=(1, 2), H=(0, 4), O=(0, 1), dbeShift=(0, 1))


def test_rows_are_owned_by_the_result_only():
    rows = elcomp.elcomp(NEST_ORDER)
    assert len(rows) == 20
    assert sys.getrefcount(rows) == 2  # `rows` and the argument
    for r in rows:
        assert sys.getrefcount(r) == 3  # the result, `r` and the argument
    big = elcomp.elcomp(query(1.2e9, 1e3, WIDE, C=(10**8, 10**8), H=(300, 300)))
    count = big[0][0]  # an integer too large to be cached
    assert sys.getrefcount(count) == 3  # the row, `count` and the argument


def test_the_query_tuple_is_only_borrowed():
    argument = query(16.0313, 0.001, **METHANE)
    before = sys.getrefcount(argument)
    for _ in range(100):
        elcomp.elcomp(argument)
    assert sys.getrefcount(argument) == before


LEAK_CALLS = [
    ("accepting", (NEST_ORDER,), {}),
    ("empty result", (query(16.0313, -1.0, **METHANE),), {}),
    ("parse failure", (GOOD[:-1],), {}),
    ("parse failure late in the tuple", (GOOD[:-1] + ("x",),), {}),
    ("not a tuple", (list(GOOD),), {}),
    ("wrong call form", (GOOD, GOOD), {}),
    ("keyword", (), {"query": GOOD}),
]


@pytest.mark.parametrize("args, kwargs", [c[1:] for c in LEAK_CALLS], ids=[c[0] for c in LEAK_CALLS])
def test_repeated_calls_leave_nothing_behind(args, kwargs):
    def call():
        try:
            elcomp.elcomp(*args, **kwargs)
        except TypeError:
            pass

    grown = memory_growth(call)
    # One leaked row of fourteen integers per call would be more than 400 kB,
    # one leaked exception more than that.
    assert grown < 20_000


# --------------------------------------------- MemoryError, KeyboardInterrupt


def run_child(body, timeout=120):
    return support.run_child("elcomp", body, timeout)


# About 1.36 million accepted rows: everything passes the windows, about half
# the parity rule.
BIG_RESULT = query(100.0, 1e6, (-1e6, 1e6), C=(0, 99), H=(0, 199), O=(0, 99))
BIG_ROWS = 1_355_140


@pytest.mark.parametrize(
    "headroom_per_row",
    [30, 200],
    ids=["the row buffer cannot grow", "the result list cannot be built"],
)
def test_memory_error_when_the_interpreter_cannot_allocate(headroom_per_row):
    # The core keeps 56 bytes per row (up to about 130 while its buffer
    # grows); the result list needs about 180 more per row while the buffer
    # is still held. So 30 bytes of headroom per row stop the search and 200
    # let it finish but stop the list.
    out = run_child(
        f"""
        headroom = limit_address_space({headroom_per_row} * {BIG_ROWS})
        try:
            elcomp.elcomp({BIG_RESULT!r})
        except MemoryError:
            print("MemoryError")
        # Nothing of the failed call is kept: most of the headroom is free.
        block = bytearray(headroom * 3 // 4)
        del block
        print(elcomp.elcomp({GOOD!r}) == [{METHANE_ROW!r}])
        """
    )
    assert out == ["MemoryError", "True"]


def test_big_result_has_the_expected_size():
    # Pins the row count the memory limits above are sized for.
    assert len(elcomp.elcomp(BIG_RESULT)) == BIG_ROWS


def test_keyboard_interrupt_stops_a_long_search():
    # The windows admit everything in reach and the parity rule (charge 1,
    # truncated mass 100) refuses all of it, so nothing can be pruned away.
    slow = query(100.5, 0.4, WIDE, 1, C=(-1000, 1000), H=(-200000, 127), O=(-1000, 1000),
                 P=(-1000, 1000), S=(-1000, 1000), Na=(-1000, 1000))
    out = run_child(
        f"""
        # SIGINT from another thread: it can only run because the search does
        # not hold the interpreter lock.
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            print("finished", len(elcomp.elcomp({slow!r})))
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(elcomp.elcomp({GOOD!r}) == [{METHANE_ROW!r}])
        """,
        timeout=60,
    )
    assert out == ["KeyboardInterrupt", "True"]
