"""A search plan: the query, the selection and the peaks and MS/MS spectrum
to score against, checked once and run for any number of measured values."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

from . import _checks, _core, rows
from .elements import DEFAULT_ELEMENTS
from .errors import SumformError
from .msms import DEFAULT_SCORER
from .query import Query
from .ranking import MsmsRanking
from .rules import DEFAULT_RULE
from .scoring import DEFAULT_PRIOR, DEFAULT_PRIOR_PENALTY, Scorer
from .selection import DEFAULT_MAX_CANDIDATES, Selection

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any, Optional, Union

    from .adducts import Ion
    from .elements import Alphabet, ElementRanges
    from .msms import Msms
    from .query import Adducts, IonSteps
    from .rules import RuleNames
    from .scoring import Peaks


class Plan:
    """A validated query, ready to be run for any number of measured values.

    Offers a batch's chunks what they need (``prepare_many``,
    ``search_windows``, ``step``), and ``for_row`` the plan of one row of a
    table."""

    __slots__ = ("query", "selection", "scorer", "msms", "scoring", "msms_options", "step", "finish", "_row_limits",
                 "_scores_rows", "_rows", "_steps", "_candidates", "_arrays")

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
    ) -> None:
        query = Query.of(ppm=ppm, tolerance=tolerance, elements=elements, valences=valences, dbe=dbe, charge=charge,
                         adduct=adduct, rule=rule, peaks=peaks)
        # Kept for the peaks of single rows of a batch (with_peaks).
        scoring = dict(instrument=instrument, settings=score_settings, prior=prior, prior_penalty=prior_penalty,
                       monoisotopic_penalty=monoisotopic_penalty)
        scorer = None if peaks is None else Scorer(peaks, **scoring)
        # Kept for the spectra of single rows of a batch (with_msms).
        msms_options = dict(scorer=msms_scorer, settings=msms_settings)
        ranking = None if msms is None else _ranking(query, msms, msms_options, scoring)
        selection = Selection.of(sort=sort, limit=limit, as_array=as_array, max_candidates=max_candidates,
                                 scored=scorer is not None or ranking is not None)
        self._set(query, selection, scorer, ranking, scoring, msms_options)

    def _set(self, query: Query, selection: Selection, scorer: Optional[Scorer], ranking: Optional[MsmsRanking],
             scoring: dict, msms_options: dict) -> None:
        self.query, self.selection, self.scorer, self.msms = query, selection, scorer, ranking
        self.scoring, self.msms_options = scoring, msms_options
        self.step = rows.Step(query, selection, scorer, ranking)
        # Bound once: a batch finishes every value through it.
        self.finish = self.step.finish
        # The most rows a window's search keeps, with rules left for Python and without.
        self._row_limits = (selection.row_limit(False), selection.row_limit(True))
        # Whether Python scores the rows of a search: they are not the result as they stand.
        self._scores_rows = scorer is not None or ranking is not None
        self._rows: dict[tuple[Optional[str], int], Plan] = {}
        # What the core's chunk_windows takes of the rules, made when first asked for.
        self._steps: Optional[list[IonSteps]] = None
        # The maker of a value's candidate objects and the parts of its one
        # ion, when its core call alone makes them (see run): None otherwise.
        self._candidates: Optional[tuple[rows.CandidateMaker, list]] = None
        maker = None if selection.as_array or ranking is not None else rows.maker_for(selection, scorer)
        entry = None if maker is None else maker.entry(None, self.step, 0.0, 0)
        if entry is not None:
            self._candidates = maker, entry[1]  # type: ignore[assignment]
        # The same for arrays, when the core call alone makes them.
        self._arrays: Optional[rows.ValueArrays] = None
        if selection.as_array and ranking is None and scorer is None:
            self._arrays = rows.ValueArrays(self.step)

    def _with(self, query: Query, selection: Selection, scorer: Optional[Scorer],
              ranking: Optional[MsmsRanking]) -> Plan:
        other = Plan.__new__(Plan)
        other._set(query, selection, scorer, ranking, self.scoring, self.msms_options)
        return other

    def with_ions(self, adduct: Adducts, charge: int = 0) -> Plan:
        """The same plan for other ions (e.g. the adduct of one row of a table)."""
        query = self.query.with_ions(adduct, charge)
        if self.msms is not None:
            self.msms.check_ions(query.ions)
        return self._with(query, self.selection, self.scorer, self.msms)

    def with_peaks(self, peaks: Peaks) -> Plan:
        """The same plan scoring against other measured peaks (e.g. those of
        one row of a table), with the plan's score settings."""
        scorer = Scorer(peaks, **self.scoring)
        return self._with(self.query, self.selection.scored(True), scorer, self.msms)

    def with_msms(self, msms: Msms) -> Plan:
        """The same plan scoring against another MS/MS spectrum (e.g. that of
        one row of a table), with the plan's MS/MS scorer and settings."""
        ranking = _ranking(self.query, msms, self.msms_options, self.scoring)
        return self._with(self.query, self.selection.scored(True), self.scorer, ranking)

    def for_row(self, adduct: Optional[str] = None, charge: Optional[int] = None,
                peaks: Optional[Peaks] = None, msms: Optional[Msms] = None) -> Plan:
        """The plan of one row of a table: its own adduct and charge (None
        or empty: the plan's ions; an adduct without a charge has its own),
        cached by them, and its own peaks and MS/MS spectrum (None: the
        plan's)."""
        plan = self
        if adduct or charge is not None:
            key = (adduct or None, 0 if charge is None else charge)
            plan = self._rows.get(key)  # type: ignore[assignment]
            if plan is None:
                plan = self._rows[key] = self.with_ions(*key)
        plan = plan if peaks is None else plan.with_peaks(peaks)
        return plan if msms is None else plan.with_msms(msms)

    # ------------------------------------------------ what callers read of it

    @property
    def alphabet(self) -> Alphabet:
        return self.query.alphabet

    @property
    def ranges(self) -> tuple[int, ...]:
        return self.query.ranges

    @property
    def ions(self) -> tuple[Ion, ...]:
        return self.query.ions

    @property
    def decomposer(self) -> _core.Decomposer:
        return self.query.decomposer

    @property
    def neutral_search(self) -> bool:
        return self.query.neutral_search

    @property
    def sort(self) -> str:
        return self.selection.sort

    @property
    def limit(self) -> Optional[int]:
        return self.selection.limit

    @property
    def as_array(self) -> bool:
        return self.selection.as_array

    # ------------------------------------------------------------- running

    def measured(self, value: object) -> float:
        """A measured mass or m/z, checked (with peaks: the first one within its window)."""
        if type(value) is float and 0.0 < value < math.inf and self.scorer is None:
            return value  # the common case, which a batch checks for every value
        what = "mass" if self.query.neutral_search else "m/z"
        number = _checks.real(value, what)
        if number <= 0.0:
            raise SumformError(f"{what} must be positive, not {number!r}", value)
        if self.scorer is not None:
            self.scorer.check(number, self.query.half_window(number))
        return number

    def window(self, measured: float) -> tuple[float, float]:
        """[low, high] of the measured value: +- the wider of the two tolerances."""
        return self.query.window(measured)

    def prepare(self, value: object) -> _core.PreparedValue:
        """The measured value checked; for each of its ions the core's window
        of M; and whether the rows the search gives are the result as they
        stand: no rule left to test on them, no scores to compute."""
        measured = self.measured(value)
        windows, rows_are_result = self._windows(measured)
        return _core.PreparedValue(measured, windows, rows_are_result)

    def _windows(self, measured: float) -> tuple[list[_core.Window], bool]:
        """prepare()'s windows and rows_are_result of a measured value
        checked. run() takes them as they are: find calls it for every
        value, and a PreparedValue made there would cost it a tenth of a
        microsecond."""
        windows, untested = self.query.core_windows(measured, self._row_limits)
        return windows, untested and not self._scores_rows

    def prepare_many(self, values: Sequence[object]) -> list[Union[_core.PreparedValue, ValueError]]:
        """prepare() of each value, or the ValueError it raises: the values
        given as floats by one core call, the others as prepare() takes them."""
        if self._scores_rows:
            # prepare() checks each value against the peaks.
            prepared = [None] * len(values)
        else:
            if self._steps is None:
                self._steps = self.query.window_steps(self._row_limits)
            prepared = self.query.chunk_windows(values, self._steps)
        for index, item in enumerate(prepared):
            if item is None:
                try:
                    prepared[index] = self.prepare(values[index])
                except ValueError as error:
                    prepared[index] = error
        return prepared

    def search_windows(self, windows: Sequence[_core.Window], stop: Optional[_core.Stop] = None) -> list:
        """One Rows per window, from one core call without the interpreter lock."""
        return rows.search_windows(self.query, windows, stop)

    def run(self, measured: object, stop: Optional[_core.Stop] = None) -> Any:
        """The result of one measured value, as find() gives it."""
        value = self.measured(measured)
        windows, rows_are_result = self._windows(value)
        if rows_are_result and self._candidates is not None:
            # run_one's work for candidate objects, with what does not depend
            # on the value made once: find in a loop runs this for each mass.
            maker, parts = self._candidates
            found, made = maker.search(self.step, windows, [(value, parts)], stop)
            return made[0] if not found[0].truncated else self.step.made(list(enumerate(found)), made[0])
        if rows_are_result and self._arrays is not None:
            found, result = self._arrays.search(value, windows, stop)
            for rows_of_ion in found:
                if rows_of_ion.truncated:
                    return self.step.made(list(enumerate(found)), result)
            return result
        maker = rows.maker_for(self.selection, self.scorer) if rows_are_result else None
        made = None if maker is None else rows.run_one(self.step, maker, value, windows, stop)
        if made is not None:
            return made
        return self.finish(value, list(enumerate(self.search_windows(windows, stop))))


def _ranking(query: Query, msms: Msms, options: dict, scoring: dict) -> MsmsRanking:
    """The MS/MS scoring of a spectrum, checked, for the query's ions."""
    ranking = MsmsRanking(msms, options["scorer"], options["settings"], **scoring)
    ranking.check_ions(query.ions)
    return ranking
