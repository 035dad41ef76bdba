"""find and find_many: candidates for measured masses."""

from __future__ import annotations

import collections
import math
import numbers
import os
import sys
from typing import TYPE_CHECKING

from . import _core
from .adducts import Ion, ions_for
from .elements import DEFAULT_ELEMENTS, Alphabet, element_of, hill_key, parse_elements, parse_valences
from .rules import DEFAULT_RULE, Judge, resolve
from .scoring import DEFAULT_MONOISOTOPIC_PENALTY, DEFAULT_PRIOR, DEFAULT_PRIOR_PENALTY, Scorer

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Mapping, Sequence
    from typing import Any, Optional, Union

    from .elements import ElementRanges
    from .rules import RuleNames
    from .scoring import Peaks

    Result = Union["list[Candidate]", "ArrayResult"]
    Adducts = Union[str, Sequence[str], None]

_LARGEST_CHARGE = 2**31 - 1  # as in the modules' charge field

_SORTS = ("score", "error", "formula", "none")
_ANY_PARITY = -1

ArrayResult = collections.namedtuple("ArrayResult", ["counts", "elements", "mass", "mz", "adduct", "adducts"])
ArrayResult.__doc__ = """Counts of a search as NumPy arrays, without an object per row.

``counts``: rows x len(elements) int32 (read-only), columns in the order of
``elements``; ``mass``: the masses of the formulas M, ``mz``: the m/z of
their ions (the mass for a neutral search), both float64; ``adduct``: per
row the index of its ion in ``adducts``.

>>> result = find(180.0634, ppm=5, elements="C0-10 H0-20 O0-10", as_array=True)
>>> result.counts.shape, result.counts[0].tolist(), result.elements
((1, 3), [6, 12, 6], ('C', 'H', 'O'))
"""


class Candidate(_core.Candidate):
    """One formula that fits a measured value.

    ``formula`` is the Hill formula of M and ``counts`` its atoms; ``mass``
    the monoisotopic mass of M; ``adduct`` the ion searched (None for a
    neutral search) and ``mz`` the ion's m/z (None for a neutral search);
    ``error`` (u) and ``ppm`` are measured minus theoretical, of the m/z (of
    the mass for a neutral search); ``dbe`` is the double-bond equivalent of
    M (rings plus double bonds). With measured peaks, ``isotope_score`` is
    the log-likelihood of the peaks given the candidate's isotope pattern and
    ``score`` that with the prior (higher is better; -inf for candidates the
    pre-score left out), see ``sumform.scoring``; both None without peaks.

    >>> c = find(181.0707, ppm=5, adduct="[M+H]+", elements="C0-10 H0-20 O0-10")[0]
    >>> c.formula, round(c.mass, 6), round(c.mz, 6), round(c.ppm, 2), c.dbe
    ('C6H12O6', 180.063388, 181.070665, 0.2, 1.0)
    """

    # Made by the searches at C level, fields read from the row when first
    # asked for; Candidate(formula, counts, mass, mz, adduct, error, ppm,
    # dbe, isotope_score=None, score=None) makes one from values. Immutable;
    # equal when every field is, the hash leaving out counts; pickles.
    __slots__ = ()
    __match_args__ = FIELDS = ("formula", "counts", "mass", "mz", "adduct", "error", "ppm", "dbe", "isotope_score",
                               "score")

    @property
    def mda(self) -> float:
        """The error in mDa."""
        return self.error * 1e3

    def __repr__(self) -> str:
        ion = "" if self.mz is None else f" {self.adduct} mz={self.mz:.6f}"
        score = "" if self.score is None else f" score={self.score:.2f}"
        return f"<Candidate {self.formula} mass={self.mass:.6f}{ion} ppm={self.ppm:+.3f} dbe={self.dbe:g}{score}>"

    def as_dict(self) -> dict[str, Any]:
        """The fields as a plain dict (for JSON and the like)."""
        return {name: getattr(self, name) for name in self.FIELDS}

    def pattern(self, resolution: Optional[float] = None) -> list[tuple[float, float]]:
        """The isotope pattern of the candidate's ion (see ``isotope_pattern``)."""
        from .scoring import isotope_pattern

        return isotope_pattern(self.formula, self.adduct, resolution)

    def plot(self, peaks: Optional[Peaks] = None, path: Optional[str] = None,
             resolution: Optional[float] = None) -> Any:
        """A matplotlib figure of the candidate's isotope pattern against
        measured ``peaks`` (if given), saved as ``path`` (PNG) if given."""
        from .plot import plot_candidates

        return plot_candidates([self], peaks, path, resolution=resolution)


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


def _positive(value: Optional[object], what: str) -> Optional[float]:
    if value is None:
        return None
    number = _real(value, what)
    if not number > 0.0:
        raise ValueError(f"{what} must be positive, not {number!r}")
    return number


def _integer(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{what} must be an integer, not {value!r}")
    return int(value)


def _dbe_window(dbe: Optional[Sequence[Optional[float]]]) -> tuple[float, float]:
    if dbe is None:
        return -math.inf, math.inf
    if isinstance(dbe, str) or not hasattr(dbe, "__len__") or len(dbe) != 2:
        raise ValueError(f"dbe must be (minimum, maximum) or None, not {dbe!r}")
    low = -math.inf if dbe[0] is None else _real(dbe[0], "dbe minimum")
    high = math.inf if dbe[1] is None else _real(dbe[1], "dbe maximum")
    if low > high:
        raise ValueError(f"inverted dbe range: {low:g} > {high:g}")
    return low, high


class Plan:
    """A validated query, ready to be run for any number of measured values."""

    __slots__ = ("alphabet", "hill_columns", "ranges", "ppm", "tolerance", "dbe_min", "dbe_max", "ions", "rules",
                 "judges", "scorer", "sort", "limit", "as_array")

    def __init__(
        self,
        *,
        ppm: Optional[float] = None,
        tolerance: Optional[float] = None,
        elements: ElementRanges = DEFAULT_ELEMENTS,
        valences: Optional[Mapping[str, int]] = None,
        dbe: Optional[Sequence[Optional[float]]] = None,
        charge: int = 0,
        adduct: Adducts = None,
        rule: RuleNames = DEFAULT_RULE,
        sort: Optional[str] = None,
        limit: Optional[int] = None,
        as_array: bool = False,
        peaks: Optional[Peaks] = None,
        instrument: str = "orbitrap",
        score_settings: Optional[Mapping[str, Any]] = None,
        prior: Optional[RuleNames] = DEFAULT_PRIOR,
        prior_penalty: float = DEFAULT_PRIOR_PENALTY,
        monoisotopic_penalty: Sequence[float] = DEFAULT_MONOISOTOPIC_PENALTY,
    ) -> None:
        self.ppm = _positive(ppm, "ppm")
        self.tolerance = _positive(tolerance, "tolerance")
        if self.ppm is None and self.tolerance is None:
            raise ValueError("give ppm or tolerance (or both: the wider window holds)")
        ranges = {name: bounds for name, bounds in parse_elements(elements).items() if bounds[1] > 0}
        if not ranges:
            raise ValueError("empty alphabet: every element range is 0-0")
        self.alphabet = Alphabet.of(ranges, parse_valences(valences))
        self.ranges = tuple(bound for name in self.alphabet.names for bound in ranges[name])
        self.hill_columns = _hill_columns(self.alphabet.names)
        self.dbe_min, self.dbe_max = _dbe_window(dbe)
        charge = _integer(charge, "charge")
        if abs(charge) > _LARGEST_CHARGE:
            raise ValueError(f"charge must fit in 32 bits, not {charge}")
        self.ions: list[Ion] = ions_for(adduct, charge)
        self.rules = resolve(rule)
        self.judges = {ion.name: Judge(self.alphabet, ion, self.rules) for ion in self.ions}
        self.scorer = None if peaks is None else Scorer(peaks, instrument, score_settings, prior, prior_penalty,
                                                          monoisotopic_penalty)
        if sort is None:
            sort = "error" if self.scorer is None else "score"
        if not isinstance(sort, str) or sort not in _SORTS:
            raise ValueError(f"sort must be one of {', '.join(_SORTS)}, not {sort!r}")
        if sort == "score" and self.scorer is None:
            raise ValueError("sort='score' needs peaks")
        if as_array and sort == "formula":
            raise ValueError("sort='formula' needs candidates; with as_array use 'error' or 'none'")
        if as_array and self.scorer is not None:
            raise ValueError("peaks give scored candidates; as_array=True gives none")
        self.sort = sort
        if limit is not None:
            limit = _integer(limit, "limit")
            if limit < 0:
                raise ValueError(f"limit must not be negative, not {limit}")
        self.limit = limit
        if not isinstance(as_array, bool):
            raise ValueError(f"as_array must be True or False, not {as_array!r}")
        self.as_array = as_array

    @property
    def neutral_search(self) -> bool:
        return len(self.ions) == 1 and self.ions[0].charge == 0 and self.ions[0].kind == "neutral"

    def measured(self, value: object) -> float:
        """A measured mass or m/z, checked."""
        number = _real(value, "mass" if self.neutral_search else "m/z")
        if number <= 0.0:
            raise ValueError(f"{'mass' if self.neutral_search else 'm/z'} must be positive, not {number!r}")
        return number

    def window(self, measured: float) -> tuple[float, float]:
        """[low, high] of the measured value: +- the wider of the two tolerances."""
        half = 0.0 if self.tolerance is None else self.tolerance
        if self.ppm is not None:
            half = max(half, measured * (self.ppm * 1e-6))
        return measured - half, measured + half

    def run(self, measured: object, stop: Optional[_core.Stop] = None) -> Result:
        value = self.measured(measured)
        low, high = self.window(value)
        half = (high - low) / 2
        if self.scorer is not None:
            self.scorer.check(value, half)
        if self.as_array:
            found = [(index, self._kept(ion, low, high, stop)) for index, ion in enumerate(self.ions)]
            return self._array(found, value)
        # One ion, by error or in search order: the core sorts and cuts at the limit.
        in_core = len(self.ions) == 1 and self.sort in ("error", "none")
        candidates: list[Candidate] = []
        prescores: list[float] = []
        for ion in self.ions:
            source = self._candidate(ion, value, in_core)
            if self.scorer is None and not self._judge(ion, low, high).tests:
                candidates += self._search(ion, low, high, stop, source)
            else:
                candidates += self._made(ion, self._kept(ion, low, high, stop), source, value, half, prescores)
        if in_core:
            return candidates
        if self.sort == "score":
            # Ties of score (-inf outside the shortlist) by pre-score, then error.
            keys = [(-c.score, -p, abs(c.error)) for c, p in zip(candidates, prescores)]
            candidates = [candidates[i] for i in sorted(range(len(candidates)), key=keys.__getitem__)]
        elif self.sort == "error":
            candidates.sort(key=lambda c: abs(c.error))
        elif self.sort == "formula":
            candidates.sort(key=lambda c: c.formula)
        return candidates if self.limit is None else candidates[: self.limit]

    def _mass_window(self, ion: Ion, low: float, high: float) -> tuple[float, float]:
        if ion.molecules == 1 and ion.charge == 0 and ion.added_mass == 0.0 and ion.lost_mass == 0.0:
            # mz(M) is M itself: the window needs no bisection.
            return max(low, 0.0), high
        return ion.mass_window(low, high)

    def _search(self, ion: Ion, low: float, high: float, stop: Optional[_core.Stop], candidates: Any = None) -> Any:
        mass_low, mass_high = self._mass_window(ion, low, high)
        # The empty formula, of mass 0, is never a candidate.
        mass_low = max(mass_low, 5e-324)
        hints = self.judges[ion.name].hints
        parity = _ANY_PARITY if hints.parity is None else hints.parity
        dbe_min = self.dbe_min if hints.dbe_min is None else max(self.dbe_min, hints.dbe_min)
        a = self.alphabet
        return _core.search(a.names, a.masses, a.valences, self.ranges, mass_low, mass_high, dbe_min, self.dbe_max,
                            parity, hints.legacy_seven, as_array=self.as_array, stop=stop, candidates=candidates)

    def _judge(self, ion: Ion, low: float, high: float) -> Judge:
        """The ion's judge with only the tests the search leaves to Python."""
        return self.judges[ion.name].for_masses_above(self._mass_window(ion, low, high)[0])

    def _kept(self, ion: Ion, low: float, high: float, stop: Optional[_core.Stop]) -> Any:
        """The rows of the search that pass the rules it could not apply itself."""
        rows = self._search(ion, low, high, stop)
        judge = self._judge(ion, low, high)
        if not judge.tests:
            return rows
        if isinstance(rows, list):
            return [row for row in rows if judge.keeps(row)]
        import numpy

        array = numpy.asarray(rows).reshape(-1, len(self.alphabet.names))
        return array[numpy.fromiter((judge.keeps(row) for row in array.tolist()), dtype=bool, count=len(array))]

    def _made(self, ion: Ion, rows: list, source: tuple, measured: float, half: float,
              prescores: list[float]) -> list[Candidate]:
        """The candidates of rows, made by the core, with their scores when
        there are peaks (their pre-scores appended to ``prescores``)."""
        a = self.alphabet
        if self.scorer is None:
            return _core.candidates(a.names, a.masses, a.valences, rows, source)
        isotope, prescore, penalty = self.scorer.score(a, ion, rows, measured, half)
        prescores += prescore
        score = [s - p for s, p in zip(isotope, penalty)]
        return _core.candidates(a.names, a.masses, a.valences, rows, source, isotope_scores=isotope, scores=score)

    def _candidate(self, ion: Ion, measured: float, in_core: bool) -> tuple:
        """What the core needs to make the Candidate objects of one ion's rows,
        with m/z as Ion.mz computes it; in_core: it also sorts and limits."""
        carbon, with_carbon, without_carbon = self.hill_columns
        by_error = in_core and self.sort == "error"
        # No list holds more than sys.maxsize rows: a larger limit cuts nothing.
        limit = min(self.limit, sys.maxsize) if in_core and self.limit is not None else -1
        return (Candidate, measured, ion.molecules, ion.added_mass, ion.lost_mass, ion.charge, ion.name,
                ion.kind == "neutral", with_carbon, without_carbon, carbon, by_error, limit)

    def _array(self, found: list, measured: float) -> ArrayResult:
        try:
            import numpy
        except ImportError:
            raise ImportError("as_array=True needs NumPy (Debian: python3-numpy)") from None
        width = len(self.alphabet.names)
        parts = [numpy.asarray(rows).reshape(-1, width) for _, rows in found]
        counts = numpy.concatenate(parts) if len(parts) > 1 else parts[0]
        # The same sum in alphabet order as the core's, one column at a time.
        mass = numpy.zeros(len(counts))
        for column, element_mass in enumerate(self.alphabet.masses):
            mass += counts[:, column] * element_mass
        adduct = numpy.concatenate([numpy.full(len(p), index, dtype=numpy.int32) for (index, _), p in zip(found, parts)])
        mz = numpy.empty(len(counts))
        for index, ion in enumerate(self.ions):
            rows = adduct == index
            mz[rows] = _ion_mz(ion, mass[rows])
        if self.sort == "error":
            order = numpy.argsort(numpy.abs(measured - mz), kind="stable")
            counts, mass, mz, adduct = counts[order], mass[order], mz[order], adduct[order]
        if self.limit is not None:
            counts, mass, mz, adduct = (x[: self.limit] for x in (counts, mass, mz, adduct))
        return ArrayResult(counts, self.alphabet.names, mass, mz, adduct, tuple(ion.name for ion in self.ions))


def _hill_columns(names: Sequence[str]) -> tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]:
    """Columns of carbon atoms, and all columns in Hill order with and without carbon."""
    carbon = tuple(i for i, name in enumerate(names) if element_of(name) == "C")
    with_carbon, without_carbon = (
        tuple(sorted(range(len(names)), key=lambda i: hill_key(names[i], carbon_first))) for carbon_first in (True, False)
    )
    return carbon, with_carbon, without_carbon


def _ion_mz(ion: Ion, mass: Any) -> Any:
    """Ion.mz over an array, step for step the same arithmetic."""
    value = ion.molecules * mass
    value += ion.added_mass
    value -= ion.lost_mass
    if ion.charge == 0:
        return value
    value -= ion.charge * _core.ELECTRON_MASS
    return value / abs(ion.charge)


def find(
    mass: float,
    *,
    ppm: Optional[float] = None,
    tolerance: Optional[float] = None,
    elements: ElementRanges = DEFAULT_ELEMENTS,
    valences: Optional[Mapping[str, int]] = None,
    dbe: Optional[Sequence[Optional[float]]] = None,
    charge: int = 0,
    adduct: Adducts = None,
    rule: RuleNames = DEFAULT_RULE,
    sort: Optional[str] = None,
    limit: Optional[int] = None,
    as_array: bool = False,
    peaks: Optional[Peaks] = None,
    instrument: str = "orbitrap",
    score_settings: Optional[Mapping[str, Any]] = None,
    prior: Optional[RuleNames] = DEFAULT_PRIOR,
    prior_penalty: float = DEFAULT_PRIOR_PENALTY,
    monoisotopic_penalty: Sequence[float] = DEFAULT_MONOISOTOPIC_PENALTY,
) -> Result:
    """Formulas whose monoisotopic mass fits a measured mass or m/z.

    ``mass`` is the measured neutral mass, or the measured m/z when
    ``adduct`` is given: one name or several (``"[M+H]+"``, ``"[M+Na]+"``,
    ``"[M-H]-"``, ``"[2M+H]+"``, ``"[M+FA-H]-"``, ``"[M]+"`` for an
    intrinsically charged ion, ``"[M]+."`` for a radical; a list, or one
    string separated by commas), each candidate carrying its adduct.
    ``charge`` alone means a radical ion of that charge. The window is
    +- ``ppm`` * 1e-6 of the measured value, or +- ``tolerance`` (u, on the
    m/z), inclusive; with both the wider holds.

    ``elements``: ranges per element or isotope, ``"C0-60 H0-120 Br0-4
    [13C]0-6"`` or a mapping ``{"C": (0, 60), ...}``; a bare symbol is the
    most abundant isotope. ``valences``: overrides of the default valences
    (``{"S": 6}``), for dbe and the rules. ``dbe``: ``(minimum,
    maximum)`` of M's dbe, either side None for no limit. ``rule``: a rule
    or rule set of ``sumform.rules`` (``sumform --list-rules``), a
    comma-separated string or a list of them, applied to M; the default
    keeps even-electron M (transition metals, whose parity is ambiguous,
    exempt), dbe >= 0 (>= -0.5 for ``[M]+``) and SENIOR's valence sums;
    ``"golden"`` adds the Seven Golden Rules' limits, ``"legacy-seven"`` is
    the seven-rules filter of module elcomp26, ``"nitrogen"`` the strict
    parity alone, ``"none"`` no rule. ``sort``: ``"score"`` (the default with
    peaks), ``"error"`` (by absolute error, the default without),
    ``"formula"`` (by Hill string) or ``"none"`` (search order, adduct by
    adduct); ``limit`` keeps the first n after sorting.

    ``peaks``: the measured isotope pattern, (m/z, intensity) pairs with the
    monoisotopic peak first (intensities in any unit), or text
    ``"609.2806:100,610.2840:37.2"``; each candidate then gets an
    ``isotope_score`` and a combined ``score`` (see ``sumform.scoring``),
    with the settings of ``instrument`` (``"orbitrap"`` or ``"qtof"``,
    ``score_settings()``) changed by ``score_settings``; ``prior`` (rules,
    default ``"golden"``, or None) lowers the score by ``prior_penalty`` for
    each of them a formula fails, and ``monoisotopic_penalty`` (per element
    present, per atom) for F, P and I.

    Returns a list of ``Candidate``; with ``as_array=True`` an
    ``ArrayResult`` of NumPy arrays instead, built without an object per row.
    Invalid arguments raise ``ValueError`` naming the offending part.

    >>> [(c.formula, c.adduct) for c in find(203.0526, ppm=5, adduct="[M+H]+,[M+Na]+", elements="C0-12 H0-24 O0-12")]
    [('C6H12O6', '[M+Na]+')]
    """
    plan = Plan(
        ppm=ppm, tolerance=tolerance, elements=elements, valences=valences, dbe=dbe, charge=charge, adduct=adduct,
        rule=rule, sort=sort, limit=limit, as_array=as_array, peaks=peaks, instrument=instrument,
        score_settings=score_settings, prior=prior, prior_penalty=prior_penalty,
        monoisotopic_penalty=monoisotopic_penalty,
    )
    return plan.run(mass)


def find_many(
    masses: Iterable[float],
    *,
    ppm: Optional[float] = None,
    tolerance: Optional[float] = None,
    elements: ElementRanges = DEFAULT_ELEMENTS,
    valences: Optional[Mapping[str, int]] = None,
    dbe: Optional[Sequence[Optional[float]]] = None,
    charge: int = 0,
    adduct: Adducts = None,
    rule: RuleNames = DEFAULT_RULE,
    sort: Optional[str] = None,
    limit: Optional[int] = None,
    as_array: bool = False,
    threads: Optional[int] = None,
    peaks: Optional[Peaks] = None,
    instrument: str = "orbitrap",
    score_settings: Optional[Mapping[str, Any]] = None,
    prior: Optional[RuleNames] = DEFAULT_PRIOR,
    prior_penalty: float = DEFAULT_PRIOR_PENALTY,
    monoisotopic_penalty: Sequence[float] = DEFAULT_MONOISOTOPIC_PENALTY,
) -> list[Result]:
    """``find`` for each of ``masses``, on a pool of ``threads`` threads.

    Returns one result per mass, in input order, the same as ``find`` gives.
    The searches run without the interpreter lock, so they run in parallel;
    ``threads`` defaults to the number of processors. Every mass is checked
    before the first search starts; a bad one raises ValueError naming its
    index.

    >>> [[c.formula for c in r] for r in find_many([180.0634, 342.1162], ppm=3, elements="C0-12 H0-24 O0-12")]
    [['C6H12O6'], ['C12H22O11']]
    """
    plan = Plan(
        ppm=ppm, tolerance=tolerance, elements=elements, valences=valences, dbe=dbe, charge=charge, adduct=adduct,
        rule=rule, sort=sort, limit=limit, as_array=as_array, peaks=peaks, instrument=instrument,
        score_settings=score_settings, prior=prior, prior_penalty=prior_penalty,
        monoisotopic_penalty=monoisotopic_penalty,
    )
    if masses is None or isinstance(masses, (str, bytes)) or not hasattr(masses, "__iter__"):
        raise ValueError(f"masses must be an iterable of numbers, not {type(masses).__name__}")
    values = list(masses)
    for index, value in enumerate(values):
        try:
            plan.measured(value)
        except ValueError as error:
            raise ValueError(f"masses[{index}]: {error}") from None
    results = []
    for index, result in enumerate(run_many(plan, values, threads)):
        if isinstance(result, ValueError):
            raise ValueError(f"masses[{index}]: {result}")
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
