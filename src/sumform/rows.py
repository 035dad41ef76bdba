"""The seam to the core, and what turns the rows of its searches into
results: the rows that pass the rules Python tests, the budget, then
Candidate objects (scored, sorted, limited) or arrays.

Every call into sumform._core that a search makes is here: the searches of a
chunk's windows, the makers whose core call writes a value's result beside
its search (arrays, CSV lines), and the candidates made of rows.
"""

from __future__ import annotations

import contextlib
import functools
import itertools
import math
from typing import TYPE_CHECKING

from . import _checks, _core
from .batch import Found
from .candidate import ArrayResult, Candidate
from .errors import CandidateLimitError

if TYPE_CHECKING:
    from collections.abc import Callable, Generator, Iterator, Sequence
    from typing import Any, Optional, Union

    from .query import Query
    from .ranking import MsmsRanking
    from .scoring import Scorer
    from .selection import Selection

    Result = Union["list[Candidate]", ArrayResult]

# How many candidates are made into objects at a time when a result is
# walked in order: the memory of a large result stays that of its counts.
CANDIDATE_SLICE = 8192

# Decimals of the numbers in the table, CSV and TSV output (JSON keeps every
# digit): masses and m/z in u, the error in ppm and in mDa, the dbe.
DECIMALS = {"mass": 6, "mz": 6, "error": 6, "error_mDa": 3, "ppm": 3, "dbe": 1, "isotope_score": 3, "score": 3,
            "explained": 3}

# How the core orders a value's candidates, as lines or columns.
_CORE_ORDERS = {"none": 0, "error": 1, "formula": 2}


def release_large_blocks() -> None:
    """Large blocks of memory go back to the system when freed, so that a
    long batch's memory follows its chunks in flight, not its largest."""
    _core.unmap_large_blocks()


def search_windows(query: Query, windows: Sequence[_core.Window], stop: Optional[_core.Stop] = None) -> list:
    """One Rows per window, from one core call without the interpreter lock."""
    return query.decomposer.search_windows(windows, query.dbe_max, stop=stop)


def core_parts(query: Query, first_window: int) -> list[tuple[tuple, int]]:
    """A value's (ion, window) parts as the core's writers take them, its
    windows starting at first_window."""
    return [(ion, first_window + ion.index) for ion in query.core_ions]


class Step:
    """Rows of a search into the result of a value, as find() gives it.

    ``on_worker``: whether a batch's worker makes the result, beside the
    search: the MS/MS scores' core call runs without the interpreter lock."""

    __slots__ = ("query", "selection", "scorer", "msms", "in_core", "on_worker")

    def __init__(self, query: Query, selection: Selection, scorer: Optional[Scorer],
                 msms: Optional[MsmsRanking] = None) -> None:
        self.query, self.selection, self.scorer, self.msms = query, selection, scorer, msms
        self.on_worker = msms is not None
        # How the core sorts and cuts the candidates of rows made as they stand.
        self.in_core = (selection.sort == "error", _checks.core_limit(selection.limit))

    def finish(self, measured: float, found: list) -> Result:
        """The result of the rows found per ion."""
        kept = self.kept(measured, found)
        if self.selection.as_array:
            return self.array(kept, measured, self.selection.sort, self.selection.limit)
        if self.scorer is not None or self.msms is not None:
            return self._scored(measured, kept)
        # The core sorts (for one ion) and the objects are made when read.
        return self.candidates_by_list(measured, kept)

    def made(self, found: list, made: Any) -> Any:
        """What a maker made of the rows found per ion, or the
        CandidateLimitError of rows that a row limit cut short of it."""
        if any(rows.truncated for _, rows in found):
            self.check_size(found, found)
        return made

    def kept(self, measured: float, found: list) -> list:
        """The rows found per ion that pass the rules the search could not
        apply itself; CandidateLimitError when a row limit cut the result
        short."""
        lowest = self.query.lowest_masses(measured)
        judges = self.query.judges
        kept = []
        for index, rows in found:
            judge = judges[index].judge.for_masses_above(lowest[index])
            kept.append((index, [row for part in _row_slices(rows) for row in part if judge.keeps(row)]
                         if judge.tests else rows))
        self.check_size(found, kept)
        return kept

    def check_size(self, found: list, kept: list) -> None:
        """CandidateLimitError when a row limit cut the result short."""
        if not any(rows.truncated for _, rows in found) or self._first_rows_suffice(found, kept):
            return
        total = sum(len(rows) for _, rows in found)
        raise CandidateLimitError(
            f"more than {self.selection.max_candidates} candidates (the search stopped at {total}); narrow the window "
            "or the element ranges, or raise max_candidates (--max-candidates; None: no bound)"
        )

    def _first_rows_suffice(self, found: list, kept: list) -> bool:
        """Whether the result, the first rows in search order, lies before the
        first search that a row limit cut."""
        limit = self.selection.limit
        if self.selection.sort != "none" or limit is None:
            return False
        seen = 0
        for (_, rows), (_, kept_rows) in zip(found, kept):
            seen += len(kept_rows)
            if rows.truncated:
                return seen >= limit
        return True

    def candidates(self, measured: float, kept: list) -> Iterator[Candidate]:
        """The candidates of the rows kept, scored, sorted and limited as
        planned.

        A large unscored result is sorted as arrays and made a slice at a
        time, so that it is never all objects at once (with NumPy; without
        it, and for small results, they are made at once and sorted as a
        list).
        """
        if self.scorer is not None or self.msms is not None:
            yield from self._scored(measured, kept)
            return
        try:
            if sum(len(rows) for _, rows in kept) <= CANDIDATE_SLICE:
                raise ImportError
            import numpy  # noqa: F401
        except ImportError:
            yield from self.candidates_by_list(measured, kept)
            return
        ordered = self._ordered_arrays(measured, kept)
        for start in range(0, len(ordered.counts), CANDIDATE_SLICE):
            stop = start + CANDIDATE_SLICE
            counts, adducts = ordered.counts[start:stop], ordered.adduct[start:stop].tolist()
            # Rows of one ion in a run are made by one core call.
            first = 0
            for index, run in itertools.groupby(adducts):
                last = first + sum(1 for _ in run)
                yield from self._made(index, counts[first:last], measured)
                first = last

    def _ordered_arrays(self, measured: float, found: list) -> ArrayResult:
        sort, limit = self.selection.sort, self.selection.limit
        return self.columns(found, measured, _CORE_ORDERS[sort], limit)

    def candidates_by_list(self, measured: float, found: list) -> list[Candidate]:
        """All candidates at once, made by the core; for one ion it also sorts
        by error and cuts at the limit."""
        if len(found) == 1 and self.selection.sort in ("error", "none"):
            index, rows = found[0]
            return self._made(index, rows, measured, in_core=True)
        return self._sorted([c for index, rows in found for c in self._made(index, rows, measured)])

    def _sorted(self, candidates: list[Candidate]) -> list[Candidate]:
        """By error or Hill order as planned, the limit applied."""
        sort, limit = self.selection.sort, self.selection.limit
        if sort == "error":
            candidates.sort(key=lambda c: abs(c.error))
        elif sort == "formula":
            _, with_carbon, _ = self.query.hill_columns
            names = [self.query.alphabet.names[column] for column in with_carbon]
            candidates.sort(key=lambda c: tuple(c.counts.get(name, 0) for name in names))
        return candidates if limit is None else candidates[:limit]

    def _scored(self, measured: float, kept: list) -> Sequence[Candidate]:
        """The candidates with their scores, by score (then pre-score, then error)."""
        parts = [self._ion_scores(measured, index, _row_lists(rows)) for index, rows in kept]
        if self.msms is not None:
            self._add_msms_scores(measured, parts)
        scored: list[Candidate] = []
        prescores: list[float] = []
        for part in parts:
            index, rows, prescore, columns = part.index, part.rows, part.prescore, part.columns
            one_sort = len(kept) == 1 and self.selection.sort == "score"
            if one_sort and not any(map(math.isnan, itertools.chain(columns["scores"], prescore))):
                # One ion: the core sorts by score and cuts, and the objects
                # are made when read (a NaN would order by how each sort
                # walks, so Python's sort keeps those).
                return self.query.decomposer.candidates(rows, self.query.core_ions[index], measured,
                                                        limit=_checks.core_limit(self.selection.limit),
                                                        prescores=prescore, **columns)
            scored += self.query.decomposer.candidates(rows, self.query.core_ions[index], measured, **columns)
            prescores += prescore
        if self.selection.sort != "score":
            return self._sorted(scored)
        # Ties of score (-inf outside the shortlist) by pre-score, then error.
        keys = [(-c.score, -p, abs(c.error)) for c, p in zip(scored, prescores)]
        scored = [scored[i] for i in sorted(range(len(scored)), key=keys.__getitem__)]
        limit = self.selection.limit
        return scored if limit is None else scored[:limit]

    def _ion_scores(self, measured: float, index: int, rows: list[list[int]]) -> IonScores:
        """The scores of one ion's rows before the MS/MS score: the isotope
        score's (with peaks), or the mass term's (without)."""
        from .ranking import combined_score, mass_term
        from .scoring import poor_fit_flags
        alphabet, ion = self.query.alphabet, self.query.ions[index]
        half = self.query.half_window(measured)
        columns: dict[str, Any] = {}
        if self.scorer is not None:
            likelihood, prescore, penalty, explained = self.scorer.score_and_fit(alphabet, ion, rows, measured, half)
            assert self.scorer.peaks is not None
            columns.update(isotope_scores=likelihood, explained=explained,
                           poor_fits=poor_fit_flags(likelihood, explained, len(self.scorer.peaks)))
            columns["scores"] = [combined_score(s, p) for s, p in zip(likelihood, penalty)]
        else:
            # The prior is computed for the MS/MS shortlist alone; the
            # others follow by their mass term, that is by error.
            half_ppm = half / measured * 1e6
            likelihood = [mass_term(c.ppm, half_ppm) for c in self._made(index, rows, measured)]
            penalty, prescore = [0.0] * len(rows), list(likelihood)
        return IonScores(index, rows, likelihood, penalty, prescore, columns)

    def _add_msms_scores(self, measured: float, parts: list[IonScores]) -> None:
        """The MS/MS scores of the shortlist of every ion's rows (see
        sumform.ranking), and the scores with them; -inf for the others."""
        from .ranking import combined_score, shortlist
        assert self.msms is not None
        msms = self.msms
        places = [(part, row) for part in parts for row in range(len(part.rows))]
        if self.scorer is not None:
            # The isotope score's shortlist, the rows it scored, is the spectrum's.
            listed = [place for place in places if place[0].columns["scores"][place[1]] > -math.inf]
        else:
            if msms.prior.penalties_in_core:
                # The core's penalties of every row, in one call per ion, cost
                # less than picking out the rows the shortlist asks for.
                every_row = [penalty for part in parts for penalty in msms.penalties(
                    self.query.alphabet, self.query.ions[part.index], part.rows)]

                def penalties(positions: list[int]) -> list[float]:
                    return [every_row[p] for p in positions]
            else:
                def penalties(positions: list[int]) -> list[float]:
                    found = {}
                    for part in parts:
                        mine = [p for p in positions if places[p][0] is part]
                        rows = [part.rows[places[p][1]] for p in mine]
                        found.update(zip(mine, msms.penalties(self.query.alphabet, self.query.ions[part.index],
                                                              rows)))
                    return [found[p] for p in positions]

            chosen = shortlist([part.likelihood[row] for part, row in places], penalties, msms.shortlist)
            listed = [places[p] for p in chosen]
            for position, penalty in chosen.items():
                part, row = places[position]
                part.penalty[row] = penalty
                part.prescore[row] = combined_score(part.likelihood[row], penalty)
        names = self.query.alphabet.names
        matches = msms.score([(dict(zip(names, part.rows[row])), self.query.ions[part.index].name)
                              for part, row in listed], measured)
        for part in parts:
            n = len(part.rows)
            part.columns.update(scores=[-math.inf] * n, msms_scores=[-math.inf] * n,
                                explained_intensities=[math.nan] * n, fragments=[None] * n)
        for (part, row), match in zip(listed, matches):
            columns = part.columns
            columns["scores"][row] = combined_score(part.likelihood[row], part.penalty[row], match.msms_score,
                                                    msms.weight)
            columns["msms_scores"][row] = match.msms_score
            columns["explained_intensities"][row] = match.explained_intensity
            columns["fragments"][row] = match.fragments

    def _made(self, index: int, rows: Any, measured: float, in_core: bool = False) -> list[Candidate]:
        """The candidates of ion `index`'s rows (lists or a Rows buffer), made
        by the core; in_core: it also sorts and limits them."""
        by_error, limit = self.in_core if in_core else (False, -1)
        return self.query.decomposer.candidates(rows, self.query.core_ions[index], measured, by_error, limit)

    def array(self, found: list, measured: float, sort: str, limit: Optional[int]) -> ArrayResult:
        """The rows found per ion as an ArrayResult, by error or in search order, cut at `limit`."""
        return self.columns(found, measured, 1 if sort == "error" else 0, limit)

    def columns(self, found: list, measured: float, order: int, limit: Optional[int]) -> ArrayResult:
        """The rows found per ion as an ArrayResult, ordered (0 search, 1
        error, 2 Hill counts) and cut at `limit` by the core."""
        numpy = _numpy()
        parts = [(rows, self.query.core_ions[index]) for index, rows in found]
        made = self.query.decomposer.columns(parts, measured, order, _checks.core_limit(limit))
        return array_results(self.query, made, numpy)[0]


class IonScores:
    """One ion's rows with their scores: the likelihood (isotope score or
    mass term), the prior's penalty, the pre-score that orders the rows of
    equal score, and the columns the core's candidates take."""

    __slots__ = ("index", "rows", "likelihood", "penalty", "prescore", "columns")

    def __init__(self, index: int, rows: list[list[int]], likelihood: list[float], penalty: list[float],
                 prescore: list[float], columns: dict[str, Any]) -> None:
        self.index, self.rows, self.likelihood, self.penalty = index, rows, likelihood, penalty
        self.prescore, self.columns = prescore, columns


def maker_for(selection: Selection, scorer: Optional[Scorer]) -> Optional[Union[ArrayMaker, CandidateMaker]]:
    """What the core call makes of the values whose rows are their result
    (arrays, or candidates), or None where the scores are Python's."""
    if scorer is not None:
        return None
    return ArrayMaker() if selection.as_array else CandidateMaker()


def run_one(step: Step, maker: Any, measured: float, windows: list, stop: Optional[_core.Stop]) -> Any:
    """The result of one value whose rows are its result, made by the
    maker's core call; None where the maker leaves the value to the step."""
    entry = maker.entry(None, step, measured, 0)
    if entry is None:
        return None
    found, made = maker.search(step, windows, [entry], stop)
    return step.made(list(enumerate(found)), maker.results(step, made, [entry])[0])


class CandidateMaker:
    """The candidates of each value of one ion whose rows are its result, by
    error or in search order: measured, ordered and cut by the batch's core
    call, each value's a CandidateList whose objects are made when read."""

    def entry(self, tag: Any, step: Step, measured: float, first_window: int) -> Any:
        if len(step.query.core_ions) != 1 or step.selection.sort not in ("error", "none"):
            return None
        return measured, core_parts(step.query, first_window)

    def search(self, step: Step, windows: list, entries: list, stop: Optional[_core.Stop]) -> tuple[list, list]:
        by_error, limit = step.in_core
        return step.query.decomposer.search_candidates(windows, step.query.dbe_max, by_error, limit, entries,
                                                       stop=stop)

    def results(self, step: Step, made: list, entries: list) -> list:
        return made


class ArrayMaker:
    """The ArrayResult of each value whose rows are its result, made by the
    batch's core call (ordered and cut there) as columns of the whole chunk,
    each value's result a slice of them."""

    def __init__(self) -> None:
        self.numpy = _numpy()

    def entry(self, tag: Any, step: Step, measured: float, first_window: int) -> Any:
        return measured, core_parts(step.query, first_window)

    def search(self, step: Step, windows: list, entries: list, stop: Optional[_core.Stop]) -> tuple[list, Any]:
        order = 1 if step.selection.sort == "error" else 0
        return step.query.decomposer.search_columns(windows, step.query.dbe_max, order,
                                                    _checks.core_limit(step.selection.limit), entries, stop=stop)

    def results(self, step: Step, made: Any, entries: list) -> list:
        return [None if entry is None else result
                for entry, result in zip(entries, array_results(step.query, made, self.numpy))]


class ValueArrays:
    """ArrayMaker's work for one value at a time (find in a loop), with what
    does not depend on the value bound once: the core call's arguments, and
    the layout by which that call makes the value's ArrayResult itself (the
    class, the names it carries, NumPy's functions).

    ``search(measured, windows, stop)``: the rows found per window, and the
    value's ArrayResult: its whole columns, as array_results slices them
    (the same dtypes, shapes and read-only views)."""

    __slots__ = ("search",)

    def __init__(self, step: Step) -> None:
        query, selection = step.query, step.selection
        numpy = _numpy()
        layout = (ArrayResult, query.alphabet.names, tuple(ion.name for ion in query.ions), numpy.asarray,
                  numpy.frombuffer, numpy.dtype(numpy.int32))
        # A partial of the core call: its call costs no Python frame.
        self.search: Callable[[float, list, Optional[_core.Stop]], tuple[list, ArrayResult]] = functools.partial(
            query.decomposer.search_array, query.dbe_max, 1 if selection.sort == "error" else 0,
            _checks.core_limit(selection.limit), core_parts(query, 0), layout)


def array_results(query: Query, made: Any, numpy: Any) -> list[ArrayResult]:
    """The ArrayResult of each value of the core's Columns: slices of its columns."""
    counts, mass, mz, ion, offsets = made
    names = query.alphabet.names
    counts = numpy.asarray(counts).reshape(-1, len(names))
    mass, mz = numpy.frombuffer(mass), numpy.frombuffer(mz)
    adduct = numpy.frombuffer(ion, dtype=numpy.int32)
    adducts = tuple(i.name for i in query.ions)
    return [_array_result(counts[start:end], names, mass[start:end], mz[start:end], adduct[start:end], adducts)
            for start, end in zip(offsets, offsets[1:])]


def _array_result(counts: Any, elements: tuple[str, ...], mass: Any, mz: Any, adduct: Any,
                  adducts: tuple[str, ...]) -> ArrayResult:
    """ArrayResult(counts, elements, mass, mz, adduct, adducts): the frozen
    dataclass's __init__ sets each field through object.__setattr__, which
    costs as much again as setting them at once (a small result's arrays
    are made per call of find)."""
    result = object.__new__(ArrayResult)
    result.__dict__.update(counts=counts, elements=elements, mass=mass, mz=mz, adduct=adduct, adducts=adducts)
    return result


class LineMaker:
    """CSV or TSV lines of each value whose rows are its result, written by
    the batch's core call beside its search: the value's `prefix(tag)` (the
    cells before the formula), then formula, [adduct,] mass, [m/z,] error in
    u and in mDa, ppm and dbe, to DECIMALS. A value's result is a memoryview
    of UTF-8 bytes, its part of the one text of the chunk's lines (written
    out as it stands: no copy per value)."""

    def __init__(self, delimiter: str, ion_columns: bool, prefix: Callable[[Any], str]) -> None:
        self.delimiter = delimiter
        self.ion_columns = ion_columns
        self.prefix = prefix

    def entry(self, tag: Any, step: Step, measured: float, first_window: int) -> Any:
        return self.prefix(tag), measured, core_parts(step.query, first_window)

    def search(self, step: Step, windows: list, entries: list, stop: Optional[_core.Stop]) -> tuple[list, list]:
        query, selection = step.query, step.selection
        decimals = tuple(DECIMALS[name] for name in ("mass", "error", "error_mDa", "ppm", "dbe"))
        layout = _core.TextLayout(self.delimiter, self.ion_columns, _CORE_ORDERS[selection.sort],
                                  _checks.core_limit(selection.limit), decimals)
        return query.decomposer.search_text(windows, query.dbe_max, layout, entries, stop=stop)

    def results(self, step: Step, made: tuple, entries: list) -> list:
        text, ends = made
        view = memoryview(text)
        lines: list[Optional[memoryview]] = []
        start = 0
        for end in ends:
            if end is None:
                lines.append(None)
            else:
                lines.append(view[start:end])
                start = end
        return lines


def results(outcomes: Generator[Any, None, None], lazy: bool = False) -> Iterator[Any]:
    """Per outcome of a batch's stream, in order: its result (what a maker
    made, or its Found rows finished as find() gives them), or the ValueError
    that stands in its place; closing it closes the stream. `lazy`: an unscored list of candidates comes as
    an iterator that makes them a slice at a time."""
    with contextlib.closing(outcomes):
        for outcome in outcomes:
            if type(outcome) is not Found:
                yield outcome  # a ValueError, or the maker's result
                continue
            step, measured, rows = outcome
            try:
                if lazy and not step.selection.as_array:
                    yield step.candidates(measured, step.kept(measured, rows))
                else:
                    yield step.finish(measured, rows)
            except ValueError as error:
                yield error


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError("as_array=True needs NumPy (Debian: python3-numpy)") from None
    return numpy


def _row_lists(rows: Any) -> list[list[int]]:
    """Rows of counts as lists: a search's Rows buffer, or rows kept already."""
    return rows if isinstance(rows, list) else [row for part in _row_slices(rows) for row in part]


def _row_slices(rows: Any) -> Iterator[list[list[int]]]:
    """Rows of counts as lists, CANDIDATE_SLICE rows at a time: one
    conversion of millions of rows would hold off Ctrl-C for seconds (a
    signal is handled between the slices)."""
    if isinstance(rows, list):
        yield rows
        return
    view = memoryview(rows)
    for start in range(0, len(view), CANDIDATE_SLICE):
        yield view[start:start + CANDIDATE_SLICE].tolist()

