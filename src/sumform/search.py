"""find, find_many and find_iter: candidates for measured masses.

One mass goes from here to a Plan (the query, the selection and the peaks,
checked once), through the batch engine's stream (chunks of core searches)
and back through rows.results (the step from rows to results).
"""

from __future__ import annotations

import collections
import collections.abc
import contextlib
from typing import TYPE_CHECKING

from .adducts import ABBREVIATIONS
from .batch import stream
from .candidate import ArrayResult, Candidate
from .elements import DEFAULT_ELEMENTS
from .errors import CandidateLimitError, SumformError, prefixed
from .msms import DEFAULT_SCORER
from .plan import Plan
from .rows import maker_for, results
from .rules import DEFAULT_RULE, DEPRECATED, resolve, rule_names
from .scoring import DEFAULT_PRIOR, DEFAULT_PRIOR_PENALTY
from .selection import DEFAULT_MAX_CANDIDATES, batch_sort

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Mapping, Sequence
    from typing import Any, Optional, Union

    from .elements import ElementRanges
    from .msms import Msms
    from .rules import RuleNames
    from .scoring import Peaks

    Result = Union["list[Candidate]", "ArrayResult"]
    Adducts = Union[str, Sequence[str], None]

__all__ = ["ArrayResult", "Candidate", "CandidateLimitError", "Plan", "find", "find_iter", "find_many", "run_many"]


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
    max_candidates: Optional[int] = DEFAULT_MAX_CANDIDATES,
    peaks: Optional[Peaks] = None,
    instrument: str = "orbitrap",
    score_settings: Optional[Mapping[str, Any]] = None,
    prior: Optional[RuleNames] = DEFAULT_PRIOR,
    prior_penalty: float = DEFAULT_PRIOR_PENALTY,
    monoisotopic_penalty: Optional[Sequence[float]] = None,
    msms: Optional[Msms] = None,
    msms_scorer: str = DEFAULT_SCORER,
    msms_settings: Optional[Mapping[str, Any]] = None,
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
    ``"formula"`` (Hill order by count: C, then H, then the others
    alphabetically) or ``"none"`` (search order, adduct by adduct);
    ``limit`` keeps the first n after sorting (with ``sort="none"`` the
    search stops there). ``max_candidates`` (default 1,000,000, as the
    command line's; None: no bound): a search that finds more raises
    ``CandidateLimitError`` (a ValueError) instead of exhausting memory;
    it counts the rows of the search, before the rules that only
    Python tests (those of ``golden``, SENIOR for light M).

    ``peaks``: the measured isotope pattern, (m/z, intensity) pairs with the
    monoisotopic peak first (intensities in any unit), or text
    ``"609.2806:100,610.2840:37.2"``; each candidate then gets an
    ``isotope_score`` and a combined ``score`` (see ``sumform.scoring``),
    with the settings of ``instrument`` (``"orbitrap"`` or ``"qtof"``,
    ``score_settings()``) changed by ``score_settings``; ``prior`` (rules,
    default ``"golden"``, or None) lowers the score by ``prior_penalty`` for
    each of them a formula fails, and ``monoisotopic_penalty`` (per element
    present, per atom; default (2.0, 0.3) with ``peaks``, none without, since
    it stands in for what a pattern cannot count) for F, P and I.

    ``msms``: the MS/MS spectrum of the ion searched, (m/z, intensity)
    pairs, an n x 2 array or text ``"120.0808:100,91.0542:15"``; its
    precursor m/z is the value searched (so ``adduct`` or ``charge`` is
    needed). The candidates of the shortlist (see ``sumform.ranking``) then
    get an ``msms_score``, the ``explained_intensity`` and their
    ``fragments``, and ``score`` adds the MS/MS score times the setting
    ``msms_weight`` (with ``peaks`` too, to the isotope score; see
    ``sumform.ranking``); ``msms_scorer``: ``"tree"``
    (default), ``"explained"`` or ``"genform"``; ``instrument`` picks the
    fragment defaults of ``sumform.msms.msms_settings()`` and
    ``msms_settings`` (a mapping) overrides them. An empty spectrum scores
    every candidate 0.0, explaining nothing.

    Returns a list of ``Candidate``; with ``as_array=True`` an
    ``ArrayResult`` of NumPy arrays instead, built without an object per row.
    Invalid arguments raise ``ValueError`` naming the offending part.

    >>> [(c.formula, c.adduct) for c in find(203.0526, ppm=5, adduct="[M+H]+,[M+Na]+", elements="C0-12 H0-24 O0-12")]
    [('C6H12O6', '[M+Na]+')]
    """
    options = dict(
        ppm=ppm, tolerance=tolerance, elements=elements, valences=valences, dbe=dbe, charge=charge, adduct=adduct,
        rule=rule, sort=sort, limit=limit, as_array=as_array, max_candidates=max_candidates, peaks=peaks,
        instrument=instrument, score_settings=score_settings, prior=prior, prior_penalty=prior_penalty,
        monoisotopic_penalty=monoisotopic_penalty, msms=msms, msms_scorer=msms_scorer, msms_settings=msms_settings,
    )
    return _plan_of(options).run(mass)


# The plan of the last find() whose arguments were all plain values, and
# their snapshot: find called in a loop checks and prepares them once. One
# plan only, so that no more tables stay alive than _decomposers holds.
_last_plan: Optional[tuple[tuple, Plan]] = None


def _plan_of(options: dict) -> Plan:
    """The plan of find()'s options, the last one's when they are the same values."""
    global _last_plan
    key = _snapshot(options)
    last = _last_plan
    if key is not None and last is not None and last[0] == key:
        return last[1]
    plan = Plan(**options)
    if key is not None:
        _last_plan = (key, plan)
    return plan


def _snapshot(options: dict) -> Optional[tuple]:
    """The options as a key that equals another only for the same values
    (types included, so that 1, 1.0 and True differ), copied so that a
    container changed later changes its key; None when an option is not
    plain data (peaks, spectra, other objects) or the rules it names warn."""
    if options["peaks"] is not None or options["msms"] is not None:
        return None
    try:
        names = rule_names(options["rule"])
    except ValueError:
        return None
    if any(name in DEPRECATED for name in names):
        return None  # the plan warns each time it is made
    try:
        # The rules, and the abbreviations an adduct may use, as they stand
        # now, not by their names alone.
        rules = resolve(options["rule"])
        abbreviations = None if options["adduct"] is None else tuple(ABBREVIATIONS.items())
        return tuple((name, _frozen(value)) for name, value in options.items()) + (rules, abbreviations)
    except (ValueError, TypeError):
        return None


_PLAIN = (type(None), bool, int, str)


def _frozen(value: object) -> tuple:
    """A tagged copy of a plain value; TypeError for any other."""
    kind = type(value)
    if kind in _PLAIN:
        return (kind, value)
    if kind is float:
        return (kind, value.hex())  # tells -0.0 from 0.0
    if kind in (tuple, list):
        return (kind,) + tuple(_frozen(item) for item in value)  # type: ignore[attr-defined]
    if kind is dict:
        return (kind,) + tuple((_frozen(k), _frozen(v)) for k, v in value.items())  # type: ignore[attr-defined]
    raise TypeError(kind)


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
    max_candidates: Optional[int] = DEFAULT_MAX_CANDIDATES,
    threads: Optional[int] = None,
    errors: str = "raise",
    peaks: Optional[Peaks] = None,
    instrument: str = "orbitrap",
    score_settings: Optional[Mapping[str, Any]] = None,
    prior: Optional[RuleNames] = DEFAULT_PRIOR,
    prior_penalty: float = DEFAULT_PRIOR_PENALTY,
    monoisotopic_penalty: Optional[Sequence[float]] = None,
    msms: Optional[Sequence[Optional[Msms]]] = None,
    msms_scorer: str = DEFAULT_SCORER,
    msms_settings: Optional[Mapping[str, Any]] = None,
) -> list[Union[Result, ValueError]]:
    """``find`` for each of ``masses``, on a pool of ``threads`` threads.

    Returns one result per mass, in input order, the same as ``find`` gives.
    The searches run without the interpreter lock, in chunks sized to their
    cost, so they run in parallel; ``threads`` defaults to the number of
    processors. ``errors="raise"``: every mass is checked before the first
    search starts, and a bad one (or a result beyond ``max_candidates``)
    raises ValueError naming its index; ``errors="record"``: its ValueError
    stands in the list in place of its result, and the others are searched.
    ``msms``: one MS/MS spectrum per mass (None: none for that mass), each
    as ``find`` takes it; the MS/MS scores are computed by the threads.

    >>> [[c.formula for c in r] for r in find_many([180.0634, 342.1162], ppm=3, elements="C0-12 H0-24 O0-12")]
    [['C6H12O6'], ['C12H22O11']]
    >>> find_many([180.0634, -1.0], ppm=3, errors="record")[1]
    SumformError('mass must be positive, not -1.0')
    """
    if errors not in ("raise", "record"):
        raise SumformError(f"errors must be 'raise' or 'record', not {errors!r}", errors)
    plan = Plan(
        ppm=ppm, tolerance=tolerance, elements=elements, valences=valences, dbe=dbe, charge=charge, adduct=adduct,
        rule=rule, sort=batch_sort(sort, msms is not None), limit=limit, as_array=as_array,
        max_candidates=max_candidates, peaks=peaks, instrument=instrument, score_settings=score_settings, prior=prior,
        prior_penalty=prior_penalty, monoisotopic_penalty=monoisotopic_penalty, msms_scorer=msms_scorer,
        msms_settings=msms_settings,
    )
    values = list(_values(masses))
    spectra = None if msms is None else list(_spectra(msms))
    if spectra is not None and len(spectra) != len(values):
        raise SumformError(f"msms: one spectrum per mass (or None), not {len(spectra)} for {len(values)} masses")
    planned = list(_planned(plan, values, spectra))
    if errors == "raise":
        for index, (chosen, value) in enumerate(planned):
            if isinstance(chosen, ValueError):
                raise chosen
            try:
                chosen.measured(value)
            except ValueError as error:
                raise prefixed(error, f"masses[{index}]") from None
    found: list[Any] = []
    searched = sum(1 for chosen, _ in planned if not isinstance(chosen, ValueError))
    for index, result in enumerate(_run_planned(plan, planned, threads, searched)):
        if isinstance(result, ValueError) and errors == "raise":
            raise prefixed(result, f"masses[{index}]")
        found.append(result)
    return found


def find_iter(
    masses: Iterable[float],
    *,
    threads: Optional[int] = None,
    **options: Any,
) -> Iterator[Union[Result, ValueError]]:
    """``find`` for each of ``masses``, yielded in input order as they finish.

    Takes the options of ``find`` (and ``max_candidates``); ``msms``, as
    for ``find_many``, one spectrum per mass, read beside them. ``masses`` is
    read as the searches need it, and only a few chunks of results are held
    at a time, so a batch of any length runs in bounded memory. A value the
    plan refuses yields its ValueError in place of its result; an exception
    raised by ``masses`` itself comes after the results of every mass read
    before it.

    >>> results = find_iter(iter([180.0634, 342.1162]), ppm=3, elements="C0-12 H0-24 O0-12")
    >>> [c.formula for c in next(results)]
    ['C6H12O6']
    """
    spectra = options.pop("msms", None)
    plan = Plan(**{**options, "sort": batch_sort(options.get("sort"), spectra is not None)})
    if spectra is None:
        yield from run_many(plan, _values(masses), threads)
    else:
        yield from _run_planned(plan, _planned(plan, _values(masses), _spectra(spectra)), threads)


def _values(masses: object) -> Iterable[object]:
    if masses is None or isinstance(masses, (str, bytes)) or not hasattr(masses, "__iter__"):
        raise SumformError(f"masses must be an iterable of numbers, not {type(masses).__name__}", masses)
    return masses  # type: ignore[return-value]


def run_many(plan: Plan, masses: Iterable[object], threads: Optional[int]) -> Iterator[Union[Result, ValueError]]:
    """Results of ``plan`` for each mass, yielded in input order as they finish.

    A mass that the plan refuses, or whose result is beyond its budget,
    yields its ValueError instead of a result, so that one bad value does
    not cost the others.
    """
    maker = maker_for(plan.selection, plan.scorer)
    length = len(masses) if isinstance(masses, collections.abc.Sized) else None
    return results(stream(((plan, value, None) for value in masses), threads, maker, length=length))


def _spectra(msms: object) -> Iterable[Optional[Msms]]:
    if isinstance(msms, (str, bytes)) or not hasattr(msms, "__iter__") or hasattr(msms, "shape"):
        raise SumformError("msms of a batch: one spectrum per mass (or None), not one spectrum", msms)
    return msms  # type: ignore[return-value]


def _planned(plan: Plan, masses: Iterable[object],
             spectra: Optional[Iterable[Optional[Msms]]]) -> Iterator[tuple[Union[Plan, ValueError], object]]:
    """Per mass its plan, with its own spectrum if any, or the ValueError
    of a spectrum the plan refuses; the spectra are read beside the masses,
    as many as there are."""
    if spectra is None:
        yield from ((plan, value) for value in masses)
        return
    spectra = iter(spectra)
    for index, value in enumerate(masses):
        spectrum = next(spectra, _MISSING)
        if spectrum is _MISSING:
            raise SumformError(f"msms: no spectrum for mass {index} (one per mass, or None)")
        try:
            chosen: Union[Plan, ValueError] = plan if spectrum is None else plan.with_msms(spectrum)
        except ValueError as error:
            chosen = prefixed(error, f"msms[{index}]")
        yield chosen, value


_MISSING = object()


def _run_planned(plan: Plan, planned: Iterable[tuple[Union[Plan, ValueError], object]],
                 threads: Optional[int], length: Optional[int] = None) -> Iterator[Union[Result, ValueError]]:
    """``run_many`` over values with plans of their own: each plan's
    result, or the ValueError that stands in place of its plan, in input
    order; `length`: how many have plans, where it is known."""
    refused: dict[int, ValueError] = {}
    searched: collections.deque[int] = collections.deque()

    def items() -> Iterator[tuple[Plan, object, None]]:
        for position, (chosen, value) in enumerate(planned):
            if isinstance(chosen, ValueError):
                refused[position] = chosen
            else:
                searched.append(position)
                yield chosen, value, None

    def refused_before(position: float) -> Iterator[ValueError]:
        for earlier in sorted(p for p in refused if p < position):
            yield refused.pop(earlier)

    maker = maker_for(plan.selection, plan.scorer)
    with contextlib.closing(results(stream(items(), threads, maker, length=length))) as found:
        try:
            for result in found:
                position = searched.popleft()
                if refused:
                    yield from refused_before(position)
                yield result
        except Exception:
            # What a failing input leaves: the refusals read before it.
            yield from refused_before(float("inf"))
            raise
    yield from refused_before(float("inf"))
