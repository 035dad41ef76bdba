"""Module elcomp26: its shape, its two searches on worked examples, bad input,
the extremes of 32-bit input, and the interpreter-level failure paths
(reference counts, MemoryError, KeyboardInterrupt)."""

import math
import shutil
import subprocess
import sys

import numpy as np
import pytest

import support
from support import memory_growth

import elcomp26

TWELVE = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15")
SEVEN = TWELVE[:7]
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")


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


def running_single(count, mass):
    """What a loop's single-precision accumulator holds after stepping from 0."""
    acc = np.float32(0.0)
    for _ in range(count):
        acc = np.float32(float(acc) + mass)
    return acc


CHO = dict(C=(0, 10), H=(0, 20), O=(0, 10))
C12 = dict(C=(12, 12))
# Benzene, C6H6: its single-precision mass sum, as the seven-rules search forms
# it with both loops starting at 0.
BENZENE_MASS = float(np.float32(72.0 + float(running_single(6, 1.0078250321))))
BENZENE_RANGES = dict(C=(6, 6), H=(0, 6))


# ---------------------------------------------------------------- module shape

STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_namespace_holds_only_the_two_functions():
    assert set(dir(elcomp26)) - STANDARD_ATTRIBUTES == {"totalelcomp", "elcompSevenRules"}
    assert elcomp26.__doc__ is None


@pytest.mark.parametrize(
    "function, doc",
    [
        (elcomp26.totalelcomp, "Calculate chemical sum forms."),
        (elcomp26.elcompSevenRules, "Calculate chemical sum composition filtered due to the seven rules"),
    ],
    ids=["totalelcomp", "elcompSevenRules"],
)
def test_docstrings(function, doc):
    assert function.__doc__ == doc


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not found")
def test_init_entry_is_the_only_export():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", elcomp26.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_elcomp26"]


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


@pytest.mark.parametrize("args, expected", [c[1:] for c in TOTALELCOMP_CASES], ids=[c[0] for c in TOTALELCOMP_CASES])
def test_totalelcomp_examples(args, expected):
    assert elcomp26.totalelcomp(*args) == expected


def test_half_integer_dbe_is_compared_unchanged():
    ranges = dict(C=(6, 6), H=(13, 13), O=(6, 6))
    # C6H13O6 with 13 odd hydrogens fails the parity rule at charge 0, so take
    # charge 1 and the per-charge mass of the cation.
    mass = 6 * 12.0 + 13 * 1.0078250321 + 6 * 15.9949146221 - 0.00055
    assert elcomp26.totalelcomp(*twelve(mass, 0.001, (0, 1), 1, **ranges)) == [row12(C=6, H=13, O=6)]
    assert elcomp26.totalelcomp(*twelve(mass, 0.001, (0, 0), 1, **ranges)) == []
    assert elcomp26.totalelcomp(*twelve(mass, 0.001, (0.5, 0.5), 1, **ranges)) == [row12(C=6, H=13, O=6)]


# H12 built up in twelve single-precision steps from 0 lands on a different
# single than 12 x the mass rounded once; each H range accepts its own value.
RUNNING_SUM_H12 = 12.093899726867676
PRODUCT_H12 = 12.093900680541992


@pytest.mark.parametrize(
    "h, mass, accepted",
    [
        ((0, 12), RUNNING_SUM_H12, True),
        ((0, 12), PRODUCT_H12, False),
        ((12, 12), RUNNING_SUM_H12, False),
        ((12, 12), PRODUCT_H12, True),
    ],
    ids=["H 0-12, running sum", "H 0-12, product", "H 12-12, running sum", "H 12-12, product"],
)
def test_running_masses_not_products(h, mass, accepted):
    rows = elcomp26.totalelcomp(*twelve(mass, 0.0, (-10, 10), H=h))
    assert (row12(H=12) in rows) == accepted
    assert all(r[1] == 12 for r in rows)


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


@pytest.mark.parametrize("args, expected", [c[1:] for c in SEVEN_RULES_CASES], ids=[c[0] for c in SEVEN_RULES_CASES])
def test_seven_rules_examples(args, expected):
    assert elcomp26.elcompSevenRules(*args) == expected


def test_seven_rules_cap_never_raises_a_maximum():
    # 1 is far below 300 / 12: the carbon maximum stays 1.
    rows = elcomp26.elcompSevenRules(*seven(300.0, 300.0, (-100, 100), C=(0, 1), H=(0, 4), O=(0, 1)))
    assert row7(C=1, H=2, O=1) in rows
    assert max(r[0] for r in rows) == 1


def test_seven_rules_rows_in_nest_order():
    rows = elcomp26.elcompSevenRules(*seven(300.0, 300.0, (-100, 100), C=(1, 8), H=(0, 12), O=(0, 3), N=(0, 2)))
    assert len(rows) > 10
    nest = [SEVEN.index(k) for k in ("P", "S", "Na", "N", "O", "C", "H")]
    keys = [[r[i] for i in nest] for r in rows]
    assert keys == sorted(keys)


# ------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "function, args, error, message",
    [
        (elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO)[:-1], TypeError, r"29 arguments \(28 given\)"),
        (elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO) + [0], TypeError, r"29 arguments \(30 given\)"),
        (elcomp26.totalelcomp, [tuple(twelve(180.0634, 0.001, **CHO))], TypeError, r"29 arguments \(1 given\)"),
        (elcomp26.totalelcomp, [], TypeError, r"29 arguments \(0 given\)"),
        (elcomp26.elcompSevenRules, seven(78.04695, 0.001)[:-1], TypeError, r"19 arguments \(18 given\)"),
        (elcomp26.elcompSevenRules, seven(78.04695, 0.001) + [0], TypeError, r"19 arguments \(20 given\)"),
        (elcomp26.elcompSevenRules, [tuple(seven(78.04695, 0.001))], TypeError, r"19 arguments \(1 given\)"),
        (elcomp26.totalelcomp, ["0"] + twelve(180.0634, 0.001)[1:], TypeError, "str"),
        (elcomp26.totalelcomp, [0.5] + twelve(180.0634, 0.001)[1:], TypeError, "float"),
        (elcomp26.elcompSevenRules, seven("78.0", 0.001), TypeError, "str"),
        (elcomp26.elcompSevenRules, seven(78.0, 0.001, charge=None), TypeError, "NoneType"),
        (elcomp26.totalelcomp, [2**31] + twelve(180.0634, 0.001)[1:], OverflowError, ""),
        (elcomp26.totalelcomp, twelve(180.0634, 0.001, charge=INT32_MIN - 1), OverflowError, ""),
        (elcomp26.elcompSevenRules, seven(78.0, 0.001, H=(0, 2**40)), OverflowError, ""),
    ],
    ids=[
        "28 args",
        "30 args",
        "29 values packed in one tuple",
        "no args",
        "18 args",
        "20 args",
        "19 values packed in one tuple",
        "string in an int field",
        "float in an int field",
        "string in a float field",
        "None as charge",
        "int above 32 bits",
        "charge below 32 bits",
        "maximum of 2**40",
    ],
)
def test_arguments_that_do_not_parse(function, args, error, message):
    with pytest.raises(error, match=message):
        function(*args)


@pytest.mark.parametrize("function, args", [
    (elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO)),
    (elcomp26.elcompSevenRules, seven(78.04695, 0.001, **BENZENE_RANGES)),
], ids=["totalelcomp", "elcompSevenRules"])
def test_keyword_arguments_are_refused(function, args):
    with pytest.raises(TypeError, match="keyword"):
        function(*args[:-1], charge=args[-1])


@pytest.mark.parametrize("key", TWELVE)
@pytest.mark.parametrize("pair", [(1, 0), (0, INT32_MAX), (INT32_MAX, INT32_MAX)], ids=["inverted", "max INT32_MAX", "min=max=INT32_MAX"])
def test_empty_range_in_any_row_gives_empty_list(key, pair):
    ranges = dict(CHO, **{key: pair})
    assert elcomp26.totalelcomp(*twelve(180.0634, 0.001, **ranges)) == []


@pytest.mark.parametrize("key", SEVEN)
def test_seven_rules_empty_range_in_any_row_gives_empty_list(key):
    ranges = dict(BENZENE_RANGES, **{key: (1, 0)})
    assert elcomp26.elcompSevenRules(*seven(BENZENE_MASS, 0.001, **ranges)) == []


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
    ("infinite mass", dict(mass=math.inf)),
    ("negative infinite tolerance", dict(tolerance=-math.inf)),
]


@pytest.mark.parametrize("change", [c[1] for c in WINDOW_CASES], ids=[c[0] for c in WINDOW_CASES])
def test_window_that_admits_nothing(change):
    base12 = dict(mass=144.0, tolerance=0.0, dbe=(0.0, 13.0))
    assert elcomp26.totalelcomp(*twelve(**base12, **C12)) == [row12(C=12)]
    assert elcomp26.totalelcomp(*twelve(**dict(base12, **change), **C12)) == []

    base7 = dict(mass=BENZENE_MASS, tolerance=0.0, dbe=(0.0, 10.0))
    assert elcomp26.elcompSevenRules(*seven(**base7, **BENZENE_RANGES)) == [row7(C=6, H=6)]
    assert elcomp26.elcompSevenRules(*seven(**dict(base7, **change), **BENZENE_RANGES)) == []


def test_negative_zero_tolerance_is_zero():
    assert elcomp26.totalelcomp(*twelve(144.0, -0.0, (0, 13), **C12)) == [row12(C=12)]
    assert elcomp26.elcompSevenRules(*seven(BENZENE_MASS, -0.0, **BENZENE_RANGES)) == [row7(C=6, H=6)]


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


@pytest.mark.parametrize("function, args, expected", [c[1:] for c in EXTREME_CASES], ids=[c[0] for c in EXTREME_CASES])
def test_32_bit_extremes(function, args, expected):
    got = function(*args)
    if expected is None:
        assert isinstance(got, list)
    else:
        assert got == expected


# ---------------------------------------------------- reference counts, leaks


def test_rows_are_owned_by_the_result_only():
    rows = elcomp26.totalelcomp(*twelve(58.04, 0.05, (-1, 10), C=(0, 6), H=(0, 14), O=(0, 3), N=(0, 2)))
    # Counted outside the asserts, whose rewriting holds references of its own.
    result_refs = sys.getrefcount(rows)  # `rows` and the argument
    row_refs = [sys.getrefcount(r) for r in rows]  # the result, `r` and the argument
    big = elcomp26.totalelcomp(*twelve(1.2e9, 1e3, WIDE_DBE, C=(10**8, 10**8), H=(300, 300)))
    int_refs = sys.getrefcount(big[0][0])  # the row and the argument; too large to be cached
    assert (result_refs, row_refs, int_refs) == (2, [3] * 6, 2)


LEAK_CALLS = [
    ("accepting", elcomp26.totalelcomp, twelve(58.04, 0.05, (-1, 10), C=(0, 6), H=(0, 14), O=(0, 3), N=(0, 2))),
    ("accepting, seven rules", elcomp26.elcompSevenRules, seven(300.0, 300.0, (-100, 100), C=(1, 8), H=(0, 12), O=(0, 3))),
    ("empty result", elcomp26.totalelcomp, twelve(180.0634, -1.0, **CHO)),
    ("parse failure", elcomp26.totalelcomp, twelve(180.0634, 0.001, **CHO)[:-1]),
    ("parse failure late in the tuple", elcomp26.elcompSevenRules, seven(78.0, 0.001, charge="x")),
]


@pytest.mark.parametrize("function, args", [c[1:] for c in LEAK_CALLS], ids=[c[0] for c in LEAK_CALLS])
def test_repeated_calls_leave_nothing_behind(function, args):
    def call():
        try:
            function(*args)
        except TypeError:
            pass

    grown = memory_growth(call)
    # One leaked row of twelve integers per call would be more than 400 kB.
    assert grown < 20_000


# --------------------------------------------- MemoryError, KeyboardInterrupt


def run_child(body, timeout=120):
    return support.run_child("elcomp26", body, timeout)


# About 1.36 million accepted rows: everything in the ranges passes the
# windows, about half the parity rule. Never run without a memory limit in the
# child, so that the limit is measured from a clean start.
BIG_RESULT = twelve(100.0, 1e6, (-1e6, 1e6), C=(0, 99), H=(0, 199), O=(0, 99))


@pytest.mark.parametrize(
    "headroom_per_row",
    [30, 180],
    ids=["the row buffer cannot grow", "the result list cannot be built"],
)
def test_memory_error_when_the_interpreter_cannot_allocate(headroom_per_row):
    # The core keeps 48 bytes per row (at most twice that while its buffer
    # grows); the result list needs about 170 more per row. So 30 bytes of
    # headroom per row stop the search and 180 let it finish but stop the list.
    out = run_child(
        f"""
        args = {BIG_RESULT!r}
        rows = 1_360_000
        headroom = limit_address_space({headroom_per_row} * rows)
        try:
            elcomp26.totalelcomp(*args)
        except MemoryError:
            print("MemoryError")
        # Nothing of the failed call is kept: most of the headroom is free.
        block = bytearray(headroom * 3 // 4)
        del block
        print(elcomp26.totalelcomp(*{twelve(180.0634, 0.001, **CHO)!r}))
        """
    )
    assert out == ["MemoryError", "[[6,", "12,", "6,", "0,", "0,", "0,", "0,", "0,", "0,", "0,", "0,", "0]]"]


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


@pytest.mark.parametrize("name, args", SLOW_SEARCHES, ids=[s[0] for s in SLOW_SEARCHES])
def test_keyboard_interrupt_stops_a_long_search(name, args):
    out = run_child(
        f"""
        # SIGINT from another thread: it can only run because the search does
        # not hold the interpreter lock.
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            result = elcomp26.{name}(*{args!r})
            print("finished", len(result))
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(len(elcomp26.totalelcomp(*{twelve(180.0634, 0.001, **CHO)!r})))
        """,
        timeout=60,
    )
    assert out == ["KeyboardInterrupt", "1"]
