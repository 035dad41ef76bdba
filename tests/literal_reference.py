"""Plain loop nests of the three module searches, for differential tests.

Each function visits every combination of the ranges in the searches' order
and repeats every rounding step: f32() rounds a Python float (a double) to
single precision through struct, so every single-precision operation is
written as the double operation rounded once by f32(). For +, - and * of two
singles that gives the single-precision result itself, since a double holds
more than twice a single's digits. Slow and literal on purpose; standard
library only, in the common subset of Python 2.7 and 3.

As in the modules, sums that could leave 32 bits (the dbe numerator, the
isotope sums, |charge|) are plain Python integers here, the truncations of
the seven-rules cap saturate at the int32 limits, and a negative tolerance
accepts nothing.
"""

from __future__ import division

import struct

try:
    range = xrange  # noqa: A001 - Python 2: no list of every count
except NameError:
    pass

INF = float("inf")


def f32(x):
    """x rounded to the nearest single, as a C cast does; out of range, the
    infinity of its sign."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return INF if x > 0 else -INF

# Slot order: C H O N P S Na D C13 Cl Li N15 F (dbeShift has no mass).
MASS = (12.0, 1.0078250321, 15.9949146221, 14.0030740052, 30.97376151, 31.97207069, 22.98976967,
        2.014101778, 13.0033548378, 34.968852, 7.016003, 15.0001088984, 18.9984032)
C, H, O, N, P, S, NA, D, C13, CL, LI, N15, F, DBE_SHIFT = range(14)

# Outermost loop first.
FOURTEEN_NEST = (DBE_SHIFT, F, CL, LI, N15, C13, D, P, S, NA, N, O, C, H)
TWELVE_NEST = (CL, LI, N15, C13, D, P, S, NA, N, O, C, H)
SEVEN_NEST = (P, S, NA, N, O, C, H)

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


def rem(a, b):
    """Remainder with the sign of the dividend, as C's % gives it."""
    r = abs(a) % b
    return -r if a < 0 else r


def counts_of(ranges):
    """range() of each loop: up to maximum + 1 formed in 32 bits, so a
    maximum of INT32_MAX wraps the bound and runs no count."""
    return [range(lo, INT32_MIN if hi == INT32_MAX else hi + 1) for lo, hi in ranges]


def electron_term(charge):
    return f32(charge * -0.00055)


def nest(ranges, order, entry, step, body):
    """Runs `body(counts, masses)` for every combination, in `order`,
    outermost first; each loop sets its running mass on entry and steps it
    once per pass."""
    rows = len(order)
    counts = [0] * 14
    masses = [0.0] * 14
    loops = counts_of(ranges)

    def level(i):
        slot = order[i]
        massive = slot < 13
        if massive:
            masses[slot] = entry(ranges[slot][0], slot)
        for count in loops[slot]:
            counts[slot] = count
            if i + 1 == rows:
                body(counts, masses)
            else:
                level(i + 1)
            if massive:
                masses[slot] = step(masses[slot], slot)

    level(0)


def step(acc, slot):
    return f32(float(acc) + MASS[slot])


# ---- fourteen fields (module elcomp) ------------------------------------------

def fourteen_field(ranges, mass, tolerance, dbe_min, dbe_max, charge):
    mass, tolerance, dbe_min, dbe_max = f32(mass), f32(tolerance), f32(dbe_min), f32(dbe_max)
    if tolerance < 0:
        return []
    e = electron_term(charge)
    target = f32(f32(abs(charge)) * mass) if charge != 0 else mass  # single * single
    lo, hi = f32(target - tolerance), f32(target + tolerance)  # single-precision bounds
    result = []

    def entry(minimum, slot):
        return f32(float(f32(minimum)) * MASS[slot])

    def body(c, a):
        n = (2 * (c[C] + c[C13]) + (c[N] + c[N15] + c[P]) + 5 * c[DBE_SHIFT]
             - (c[H] + c[D] + c[NA] + c[LI] + c[CL] + c[F]))
        dbe = f32(float(f32(float(f32(n)) + 2.0)) * 0.5)
        if not (dbe_min <= dbe <= dbe_max):
            return
        m = a[C]
        for slot in (O, N, P, S, NA, D, C13, CL, LI, N15, F):
            m = f32(m + a[slot])  # single + single: rounded to single each time
        m = f32(m + e)
        m = f32(m + a[H])
        if not (lo <= m <= hi):
            return
        if c[H] < 128:
            k = abs(c[D] + c[C13] + c[N15])
            y = f32(abs(m) - f32(k))
            if rem(int(y), 2) != rem(rem(abs(charge), 2) + rem(c[N], 2), 2):
                return
        result.append(list(c))

    nest(ranges, FOURTEEN_NEST, entry, step, body)
    return result


def twelve_entry(minimum, slot):
    return f32(minimum * MASS[slot])


# ---- twelve fields (elcomp26.totalelcomp) -------------------------------------

def twelve_field(ranges, mass, tolerance, dbe_min, dbe_max, charge):
    mass, tolerance, dbe_min, dbe_max = f32(mass), f32(tolerance), f32(dbe_min), f32(dbe_max)
    if tolerance < 0:
        return []
    e = electron_term(charge)
    target = f32(abs(charge) * float(mass)) if charge != 0 else mass
    lo = float(target) - float(tolerance)  # double bounds, never rounded
    hi = float(target) + float(tolerance)
    result = []

    def body(c, a):
        n = 2 * c[C] - c[H] - c[CL] + c[N] - c[NA] + c[P] - c[D] + 2 * c[C13] + c[N15]
        dbe = f32(float(f32(n + 2)) / 2)
        if not (dbe_min <= dbe <= dbe_max):
            return
        total = float(a[C])
        for slot in (H, O, N, P, S, NA, D, C13, CL, LI, N15):
            total += float(a[slot])
        m = f32(total + float(e))
        if not (lo <= float(m) <= hi):
            return
        if c[H] <= 127:
            v = int(m)
            b = rem(abs(v) - abs(c[C13] + c[D] + c[N15]), 2)
            if b != rem(rem(abs(charge), 2) + rem(c[N], 2), 2):
                return
        result.append(c[:12])

    nest(ranges, TWELVE_NEST, twelve_entry, step, body)
    return result


# ---- seven rules (elcomp26.elcompSevenRules) ------------------------------------

def trunc_int32(x):
    if x <= INT32_MIN:
        return INT32_MIN
    if x >= INT32_MAX:
        return INT32_MAX
    return int(x)


def passes_seven_rules(c, h, o, n, p, s):
    valence_electrons = 4 * c + h + 5 * n + 6 * o + 5 * p + 6 * s
    atom_count = c + h + n + o + p + s
    valence_sum = 4 * c + h + 3 * n + 2 * o + 3 * p + 2 * s
    max_valence_sum = 4 * c + h + 5 * n + 2 * o + 5 * p + 6 * s
    if (2 * (atom_count - 1) > max_valence_sum or rem(valence_sum, 2) == 1
            or valence_electrons <= 8 or 2 * atom_count > valence_sum):
        return False
    if c > 0:
        def outside(count, lowest, highest):
            return not (lowest <= count / c <= highest)
        if (outside(h, 0.2, 3.1) or outside(n, 0.0, 1.3) or (o > 0 and outside(o, 0.0, 1.2))
                or outside(p, 0.0, 0.3) or outside(s, 0.0, 0.8)):
            return False
    if (n > 1 and o > 1 and p > 1 and s > 1) and (n > 9 or o > 19 or p > 3 or s > 2):
        return False
    if (n > 3 and o > 3 and p > 3) and (n > 10 or o > 21 or p > 5):
        return False
    if (o > 1 and p > 1 and s > 1) and (o > 13 or p > 2 or s > 2):
        return False
    if (n > 1 and p > 1 and s > 1) and (n > 3 or p > 2 or s > 2):
        return False
    if (n > 6 and o > 6 and s > 6) and (n > 18 or o > 13 or s > 7):
        return False
    return True


def seven_rules_capped(ranges, mass):
    capped = []
    for slot, (lo, hi) in enumerate(ranges):
        if hi > float(mass) / MASS[slot]:  # False for NaN
            if slot == H:
                hi = trunc_int32(float(mass) / MASS[H])
            else:
                hi = trunc_int32(trunc_int32(float(mass)) / MASS[slot])
        capped.append((lo, hi))
    return capped


def seven_rules(ranges, mass, tolerance, dbe_min, dbe_max, charge):
    mass, tolerance, dbe_min, dbe_max = f32(mass), f32(tolerance), f32(dbe_min), f32(dbe_max)
    if tolerance < 0:
        return []
    e = electron_term(charge)
    lo = float(mass) - float(tolerance)
    hi = float(mass) + float(tolerance)
    result = []

    def body(c, a):
        if not passes_seven_rules(c[C], c[H], c[O], c[N], c[P], c[S]):
            return
        n = 2 * c[C] - c[H] + c[N] + c[P] - c[NA]
        dbe = f32(2.0 + n / 2.0)
        if not (dbe_min <= dbe <= dbe_max):
            return
        total = float(a[C])
        for slot in (H, O, N, P, S, NA):
            total += float(a[slot])
        m = f32(total + float(e))
        if not (float(m) >= lo and float(m) <= hi):
            return
        result.append(c[:7])

    nest(seven_rules_capped(ranges, mass), SEVEN_NEST, twelve_entry, step, body)
    return result


# ---- one combination, for building queries ---------------------------------------

def stepped(ranges, counts, entry):
    masses = []
    for slot, (lo, _) in enumerate(ranges[:13]):
        acc = entry(lo, slot)
        for _ in range(counts[slot] - lo):
            acc = step(acc, slot)
        masses.append(acc)
    return masses


def fourteen_field_mass(ranges, counts, charge):
    a = stepped(ranges, counts, lambda lo, slot: f32(float(f32(lo)) * MASS[slot]))
    m = a[C]
    for slot in (O, N, P, S, NA, D, C13, CL, LI, N15, F):
        m = f32(m + a[slot])
    return f32(f32(m + electron_term(charge)) + a[H])


def double_sum_mass(ranges, counts, charge):
    a = stepped(ranges, counts, twelve_entry)
    total = 0.0
    for acc in a:
        total += float(acc)
    return f32(total + float(electron_term(charge)))
