"""find and find_many: candidates for measured masses."""

from __future__ import annotations

import collections
import math
import numbers
import os
from typing import TYPE_CHECKING

from . import _core
from .adducts import Ion, ion_for
from .elements import DEFAULT_ELEMENTS, ELEMENTS, parse_elements, range_vector
from .formula import hill_of_row

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Sequence
    from typing import Any, Optional, Union

    from .elements import ElementRanges

    Result = Union["list[Candidate]", "ArrayResult"]

_LARGEST_CHARGE = 2**31 - 1  # as in the modules' charge field

_RULES = {"nitrogen": _core.RULE_NITROGEN, "seven": _core.RULE_SEVEN, "none": _core.RULE_NONE}
_SORTS = ("error", "formula", "none")
_DBE = _core.DBE_COEFFICIENTS

ArrayResult = collections.namedtuple("ArrayResult", ["counts", "elements", "mass"])
ArrayResult.__doc__ = """Counts of a search as NumPy arrays, without an object per row.

``counts``: rows x 13 int32 (read-only), columns in the order of
``elements`` (``ELEMENTS``); ``mass``: the neutral masses, float64.

>>> result = find(180.0634, ppm=5, elements="C0-10 H0-20 O0-10", as_array=True)
>>> result.counts.shape, result.counts[0, :3].tolist(), result.elements[:3]
((1, 13), [6, 12, 6], ('C', 'H', 'O'))
"""


class Candidate:
    """One formula that fits a measured mass.

    ``counts`` maps element names to counts (slot order, zeros left out);
    ``formula`` is the Hill formula; ``mass`` the monoisotopic mass of the
    neutral formula; ``mz`` the m/z of its ion (None without charge or
    adduct); ``error`` (u) and ``ppm`` compare ``mass`` with the neutral mass
    searched for, candidate minus measured; ``dbe`` is the double-bond
    equivalent (rings plus double bonds).

    >>> c = find(180.0634, ppm=5, elements="C0-10 H0-20 O0-10")[0]
    >>> c.formula, round(c.mass, 6), round(c.ppm, 2), c.dbe
    ('C6H12O6', 180.063388, -0.07, 1.0)
    """

    __slots__ = ("counts", "formula", "mass", "mz", "error", "ppm", "dbe")

    counts: dict[str, int]
    formula: str
    mass: float
    mz: Optional[float]
    error: float
    ppm: float
    dbe: float

    def __init__(self, counts, formula, mass, mz, error, ppm, dbe) -> None:  # type: ignore[no-untyped-def]
        set_ = object.__setattr__
        set_(self, "counts", counts)
        set_(self, "formula", formula)
        set_(self, "mass", mass)
        set_(self, "mz", mz)
        set_(self, "error", error)
        set_(self, "ppm", ppm)
        set_(self, "dbe", dbe)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Candidate is read-only")

    def _key(self) -> tuple:
        return (self.formula, self.mass, self.mz, self.error, self.ppm, self.dbe)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Candidate):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        mz = "" if self.mz is None else f", mz={self.mz:.6f}"
        return f"<Candidate {self.formula} mass={self.mass:.6f}{mz} ppm={self.ppm:+.3f} dbe={self.dbe:g}>"

    def as_dict(self) -> dict[str, Any]:
        """The fields as a plain dict (for JSON and the like)."""
        return {name: getattr(self, name) for name in self.__slots__}


def _real(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{what} must be a number, not {value!r}")
    try:
        number = float(value)
    except OverflowError:
        raise ValueError(f"{what} is too large, {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, not {number!r}")
    return number


def _integer(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{what} must be an integer, not {value!r}")
    return int(value)


class Plan:
    """A validated query, ready to be run for any number of measured values."""

    __slots__ = ("ranges", "ppm", "tolerance", "dbe_min", "dbe_max", "rule", "ion", "sort", "limit", "as_array")

    def __init__(
        self,
        *,
        ppm: Optional[float] = None,
        tolerance: Optional[float] = None,
        elements: ElementRanges = DEFAULT_ELEMENTS,
        dbe: Optional[Sequence[Optional[float]]] = None,
        charge: int = 0,
        adduct: Optional[str] = None,
        rule: str = "nitrogen",
        sort: str = "error",
        limit: Optional[int] = None,
        as_array: bool = False,
    ) -> None:
        if (ppm is None) == (tolerance is None):
            raise ValueError("give exactly one of ppm and tolerance")
        self.ppm = None if ppm is None else _real(ppm, "ppm")
        self.tolerance = None if tolerance is None else _real(tolerance, "tolerance")
        for what, value in (("ppm", self.ppm), ("tolerance", self.tolerance)):
            if value is not None and not value > 0.0:
                raise ValueError(f"{what} must be positive, not {value!r}")
        self.ranges = range_vector(parse_elements(elements))
        self.dbe_min, self.dbe_max = -math.inf, math.inf
        if dbe is not None:
            if isinstance(dbe, str) or not hasattr(dbe, "__len__") or len(dbe) != 2:
                raise ValueError(f"dbe must be (minimum, maximum) or None, not {dbe!r}")
            if dbe[0] is not None:
                self.dbe_min = _real(dbe[0], "dbe minimum")
            if dbe[1] is not None:
                self.dbe_max = _real(dbe[1], "dbe maximum")
            if self.dbe_min > self.dbe_max:
                raise ValueError(f"inverted dbe range: {self.dbe_min:g} > {self.dbe_max:g}")
        charge = _integer(charge, "charge")
        if abs(charge) > _LARGEST_CHARGE:
            raise ValueError(f"charge must fit in 32 bits, not {charge}")
        self.ion: Optional[Ion] = ion_for(adduct, charge)
        if not isinstance(rule, str) or rule not in _RULES:
            raise ValueError(f"rule must be one of {', '.join(_RULES)}, not {rule!r}")
        self.rule = _RULES[rule]
        if not isinstance(sort, str) or sort not in _SORTS:
            raise ValueError(f"sort must be one of {', '.join(_SORTS)}, not {sort!r}")
        if as_array and sort == "formula":
            raise ValueError("sort='formula' needs candidates; with as_array use 'error' or 'none'")
        self.sort = sort
        if limit is not None:
            limit = _integer(limit, "limit")
            if limit < 0:
                raise ValueError(f"limit must not be negative, not {limit}")
        self.limit = limit
        self.as_array = bool(as_array)

    def neutral(self, measured: object) -> float:
        """The neutral mass to search for a measured value (mass or m/z)."""
        value = _real(measured, "mass")
        if value <= 0.0:
            raise ValueError(f"mass must be positive, not {value!r}")
        neutral = value if self.ion is None else self.ion.neutral(value)
        if not neutral > 0.0:
            raise ValueError(f"m/z {value!r} as {self.ion.name} leaves no positive neutral mass ({neutral!r})")
        return neutral

    def run(self, measured: object, stop: Optional[_core.Stop] = None) -> Result:
        neutral = self.neutral(measured)
        tolerance = self.tolerance if self.ppm is None else neutral * self.ppm * 1e-6
        search_args = (self.ranges, neutral, tolerance, self.dbe_min, self.dbe_max, self.rule)
        if self.as_array:
            return self._array(_core.search(*search_args, as_array=True, stop=stop), neutral)
        candidates = [self._candidate(row, neutral) for row in _core.search(*search_args, stop=stop)]
        if self.sort == "error":
            candidates.sort(key=lambda c: abs(c.error))
        elif self.sort == "formula":
            candidates.sort(key=lambda c: c.formula)
        return candidates if self.limit is None else candidates[: self.limit]

    def _candidate(self, row: list[int], neutral: float) -> Candidate:
        mass = _core.exact_mass(row)
        error = mass - neutral
        dbe = (sum(count * k for count, k in zip(row, _DBE)) + 2) / 2
        return Candidate(
            {ELEMENTS[slot]: count for slot, count in enumerate(row) if count},
            hill_of_row(row),
            mass,
            None if self.ion is None else self.ion.mz(mass),
            error,
            error / neutral * 1e6,
            dbe,
        )

    def _array(self, rows: _core.Rows, neutral: float) -> ArrayResult:
        try:
            import numpy
        except ImportError:
            raise ImportError("as_array=True needs NumPy (Debian: python3-numpy)") from None
        counts = numpy.asarray(rows)
        # The same sum in slot order as the core's, one column at a time.
        mass = numpy.zeros(len(counts))
        for slot, element_mass in enumerate(_core.ELEMENT_MASSES):
            mass += counts[:, slot] * element_mass
        if self.sort == "error":
            order = numpy.argsort(numpy.abs(mass - neutral), kind="stable")
            counts, mass = counts[order], mass[order]
        if self.limit is not None:
            counts, mass = counts[: self.limit], mass[: self.limit]
        return ArrayResult(counts, ELEMENTS, mass)


def find(
    mass: float,
    *,
    ppm: Optional[float] = None,
    tolerance: Optional[float] = None,
    elements: ElementRanges = DEFAULT_ELEMENTS,
    dbe: Optional[Sequence[Optional[float]]] = None,
    charge: int = 0,
    adduct: Optional[str] = None,
    rule: str = "nitrogen",
    sort: str = "error",
    limit: Optional[int] = None,
    as_array: bool = False,
) -> Result:
    """Formulas whose monoisotopic mass fits a measured mass.

    ``mass`` is the measured neutral mass, or the m/z of an ion when
    ``adduct`` (``"[M+H]+"``, ``"[M+Na]+"``, ``"[M-H]-"``, ...) or ``charge``
    (a radical ion, ``M+`` for 1) is given; it is converted to the neutral
    mass M with the electron mass. The window is M +- ``tolerance`` (u) or
    M +- ``ppm`` * 1e-6 * M, inclusive; give exactly one of the two.

    ``elements``: ranges per element, ``"C0-60 H0-120 N0-4 [13C]0-1"`` or a
    mapping ``{"C": (0, 60), ...}``. ``dbe``: ``(minimum, maximum)``, either
    side None for no limit. ``rule``: ``"nitrogen"`` keeps even-electron
    neutral molecules (even sum of lowest valences: C, [13C] 4; H, D, Na, Li,
    Cl, F 1; N, [15N], P 3; O, S 2); ``"seven"`` applies the seven-rules
    filter as module elcomp26 does (it rejects, among others, every formula
    whose valence sum is below twice its atom count, so every saturated
    acyclic one such as ethanol, and C/H/N/O/P/S ratios outside fixed limits;
    isotopes count with their element); ``"none"`` no rule. ``sort``:
    ``"error"`` (by absolute error), ``"formula"`` (by Hill string) or
    ``"none"`` (enumeration order); ``limit`` keeps the first n after sorting.

    Returns a list of ``Candidate``; with ``as_array=True`` an
    ``ArrayResult`` of NumPy arrays instead, built without an object per row.
    Invalid arguments raise ``ValueError`` naming the offending part.

    >>> [c.formula for c in find(203.0526, ppm=5, adduct="[M+Na]+", elements="C0-12 H0-24 O0-12")]
    ['C6H12O6']
    """
    plan = Plan(
        ppm=ppm, tolerance=tolerance, elements=elements, dbe=dbe, charge=charge, adduct=adduct,
        rule=rule, sort=sort, limit=limit, as_array=as_array,
    )
    return plan.run(mass)


def find_many(
    masses: Iterable[float],
    *,
    ppm: Optional[float] = None,
    tolerance: Optional[float] = None,
    elements: ElementRanges = DEFAULT_ELEMENTS,
    dbe: Optional[Sequence[Optional[float]]] = None,
    charge: int = 0,
    adduct: Optional[str] = None,
    rule: str = "nitrogen",
    sort: str = "error",
    limit: Optional[int] = None,
    as_array: bool = False,
    threads: Optional[int] = None,
) -> list[Result]:
    """``find`` for each of ``masses``, on a pool of ``threads`` threads.

    Returns one result per mass, in input order, the same as ``find`` gives.
    The searches run without the interpreter lock, so they run in parallel;
    ``threads`` defaults to the number of processors. Every mass is checked
    before the first search starts.

    >>> [[c.formula for c in r] for r in find_many([180.0634, 342.1162], ppm=3, elements="C0-12 H0-24 O0-12")]
    [['C6H12O6'], ['C12H22O11']]
    """
    plan = Plan(
        ppm=ppm, tolerance=tolerance, elements=elements, dbe=dbe, charge=charge, adduct=adduct,
        rule=rule, sort=sort, limit=limit, as_array=as_array,
    )
    values = list(masses)
    for value in values:
        plan.neutral(value)
    results = []
    for result in run_many(plan, values, threads):
        if isinstance(result, ValueError):
            raise result
        results.append(result)
    return results


def thread_count(threads: Optional[int], jobs: int) -> int:
    if threads is None:
        threads = os.cpu_count() or 1
    else:
        threads = _integer(threads, "threads")
        if threads < 1:
            raise ValueError(f"threads must be at least 1, not {threads}")
    return max(1, min(threads, jobs))


def run_many(plan: Plan, masses: Sequence[object], threads: Optional[int]) -> Iterator[Result]:
    """Results of ``plan`` for each mass, yielded in input order as they finish.

    A mass that the plan refuses yields its ValueError instead of a result, so
    that one bad value does not cost the others.
    """
    workers = thread_count(threads, len(masses))
    if workers == 1:
        for value in masses:
            yield _attempt(plan, value, None)
        return
    from concurrent.futures import ThreadPoolExecutor

    stop = _core.Stop()
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="sumform") as pool:
        futures = [pool.submit(_attempt, plan, value, stop) for value in masses]
        try:
            for future in futures:
                yield future.result()
        finally:
            # Interrupted or abandoned: end the searches still running instead
            # of waiting for them, and start no others.
            stop.set()
            for future in futures:
                future.cancel()


def _attempt(plan: Plan, value: object, stop: Optional[_core.Stop]) -> Any:
    try:
        return plan.run(value, stop)
    except ValueError as error:
        return error
