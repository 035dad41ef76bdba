"""Results as pandas DataFrames, and searches over a DataFrame's rows.

pandas is an optional dependency (Debian: python3-pandas), imported only
here and only when these functions are called.
"""

from __future__ import annotations

import collections
import contextlib
from typing import TYPE_CHECKING

from . import _checks
from .batch import stream
from .candidate import MSMS_COLUMNS, OUTPUT_COLUMNS, Candidate, CandidateList, unique_names
from .errors import SumformError, prefixed
from .plan import Plan
from .rows import results
from .selection import batch_sort

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import Any, Optional

# The columns of a candidate in a frame, those of every output, with their
# dtypes: an empty result has the same ones, so that frames of partitions
# concatenate.
# poor_fit is a nullable boolean: missing without peaks.
CANDIDATE_COLUMNS = {name: "object" if name in ("formula", "adduct") else "boolean" if name == "poor_fit" else "float64"
                     for name in OUTPUT_COLUMNS}
# With MS/MS spectra, beside those: the MS/MS columns and the fragments (a
# tuple of sumform.msms.Fragment per candidate, None outside the shortlist).
MSMS_FRAME_COLUMNS = {**{name: "float64" for name in MSMS_COLUMNS}, "fragments": "object"}


def _columns_of(msms: bool) -> dict[str, str]:
    return {**CANDIDATE_COLUMNS, **MSMS_FRAME_COLUMNS} if msms else CANDIDATE_COLUMNS


def _values_of(candidate: Candidate, msms: bool) -> dict[str, Any]:
    values = candidate.output_values(msms)
    if msms:
        values["fragments"] = candidate.fragments
    return values


def _pandas() -> Any:
    try:
        import pandas
    except ImportError:
        raise ImportError("sumform's DataFrame functions need pandas (Debian: python3-pandas)") from None
    return pandas


def _candidate_columns(candidates: Sequence[Candidate]) -> dict[str, list]:
    msms = any(c.msms_score is not None for c in candidates)
    columns: dict[str, list] = {name: [] for name in _columns_of(msms)}
    for c in candidates:
        values = _values_of(c, msms)
        for name, column in columns.items():
            column.append(values[name])
    return columns


def _frame(columns: dict[str, list], extra: Optional[dict[str, Any]] = None) -> Any:
    pandas = _pandas()
    data = {**(extra or {})}
    for name, dtype in _columns_of("msms_score" in columns).items():
        data[name] = pandas.Series(columns[name], dtype=dtype)
    return pandas.DataFrame(data)


def to_frame(results: Any) -> Any:
    """A DataFrame of candidates: one result of ``find`` (a list of
    Candidate), or the results of ``find_many`` (one list per mass), then
    with a column ``input``, the position of the mass.

    Columns: formula, adduct, mass, mz, error (u), error_mDa, ppm, dbe (mz
    and adduct empty for a neutral search), isotope_score, score, explained
    and poor_fit (missing without peaks, and for candidates the pre-score
    left out), as in the
    command line's CSV and JSON; with MS/MS scores, msms_score,
    explained_intensity and fragments too. An entry of ``find_many(errors="record")``
    that holds a ValueError contributes no rows.

    >>> from sumform import find_many
    >>> to_frame(find_many([180.0634, 342.1162], ppm=3, elements="C0-12 H0-24 O0-12"))[["input", "formula"]]
       input    formula
    0      0    C6H12O6
    1      1  C12H22O11
    """
    results = list(results)
    if all(isinstance(item, Candidate) for item in results):
        return _frame(_candidate_columns(results))
    positions: list[int] = []
    candidates: list[Candidate] = []
    for position, result in enumerate(results):
        if isinstance(result, ValueError):
            continue
        if not isinstance(result, (list, CandidateList)):
            raise SumformError("to_frame takes lists of candidates (as_array results are arrays already)", result)
        positions.extend([position] * len(result))
        candidates.extend(result)
    return _frame(_candidate_columns(candidates), {"input": _pandas().Series(positions, dtype="int64")})


def find_frame(
    frame: Any,
    mz: str = "mz",
    *,
    adduct_column: Optional[str] = None,
    peaks_column: Optional[str] = None,
    msms_column: Optional[str] = None,
    keep: Optional[Sequence[str]] = None,
    how: str = "inner",
    threads: Optional[int] = None,
    errors: str = "raise",
    **options: Any,
) -> Any:
    """Candidates for each row of a DataFrame, beside the row's columns.

    ``mz``: the column of the measured values (masses for a neutral
    search); ``adduct_column``: a column of each row's adduct (empty or
    missing: ``adduct``); ``peaks_column``: a column of each row's measured
    isotope peaks, as ``find`` takes them (empty or missing: ``peaks``), for
    its scores; ``msms_column``: a column of each row's MS/MS spectrum, as
    ``find`` takes it (empty or missing: ``msms``), the precursor m/z being
    the row's value; with either, the MS/MS columns and ``fragments`` follow
    the others; ``keep``: the input columns carried (default all;
    a name clash with a candidate column gets the prefix ``input_``).
    ``how="inner"`` leaves out rows without candidates; ``"left"`` keeps
    them, with empty candidate columns. The other options are those of
    ``find``; the result keeps the index of the input rows, one row per
    candidate. A row that cannot be searched (its value refused, its
    adduct or peaks malformed, its result beyond ``max_candidates``) raises
    ValueError naming its index and column with ``errors="raise"``; with
    ``errors="record"`` it is one row with empty candidate columns and the
    message in a column ``failure`` (None for the rows searched), and the
    other rows are searched.

    >>> import pandas
    >>> peaks = pandas.DataFrame({"id": ["a", "b"], "mz": [181.0707, 343.1235]})
    >>> find_frame(peaks, adduct="[M+H]+", ppm=3, elements="C0-12 H0-24 O0-12")[["id", "formula", "adduct"]]
      id    formula  adduct
    0  a    C6H12O6  [M+H]+
    1  b  C12H22O11  [M+H]+
    """
    pandas = _pandas()
    if how not in ("inner", "left"):
        raise SumformError(f"how must be 'inner' or 'left', not {how!r}", how)
    if errors not in ("raise", "record"):
        raise SumformError(f"errors must be 'raise' or 'record', not {errors!r}", errors)
    _checks.column(mz, frame.columns)
    plan = Plan(**{**options, "sort": batch_sort(options.get("sort"), bool(peaks_column or msms_column))})
    adducts = _row_adducts(frame, adduct_column)
    peaks = _row_peaks(frame, peaks_column)
    spectra = _row_peaks(frame, msms_column)
    msms = plan.msms is not None or msms_column is not None
    # Per row: its candidates, or the ValueError that names its index and column.
    outcomes: list[Any] = [None] * len(frame)

    def failed(position: int, error: ValueError, column: Optional[str]) -> None:
        named = prefixed(error, f"row {frame.index[position]!r}, column {column!r}")
        if errors == "raise":
            raise named from None
        outcomes[position] = named

    def items() -> Iterable[tuple[Plan, object, int]]:
        for position, (value, row_adduct, row_peaks, row_msms) in enumerate(
                zip(frame[mz].tolist(), adducts, peaks, spectra)):
            column = adduct_column
            try:
                chosen = plan.for_row(row_adduct)
                column = peaks_column
                chosen = chosen if row_peaks is None else chosen.for_row(peaks=row_peaks)
                column = msms_column
                chosen = chosen if row_msms is None else chosen.for_row(msms=row_msms)
            except ValueError as error:
                failed(position, error, column)
                continue
            searched.append(position)
            yield chosen, value, position

    # The rows given to the stream, whose results come back in their order.
    searched: collections.deque[int] = collections.deque()
    with contextlib.closing(results(stream(items(), threads))) as found:
        for result in found:
            position = searched.popleft()
            if isinstance(result, ValueError):
                failed(position, result, mz)
            else:
                outcomes[position] = result
    positions: list[int] = []
    candidates: list[Optional[Candidate]] = []
    failures: list[Optional[str]] = []
    for position, outcome in enumerate(outcomes):
        if isinstance(outcome, ValueError):
            outcome, failure = [None], str(outcome)
        else:
            failure = None
            if not outcome and how == "left":
                outcome = [None]
        positions.extend([position] * len(outcome))
        candidates.extend(outcome)
        failures.extend([failure] * len(outcome))
    output = list(_columns_of(msms)) + (["failure"] if errors == "record" else [])
    kept = frame.iloc[positions] if keep is None else frame.iloc[positions][list(keep)]
    kept = kept.set_axis(unique_names(list(kept.columns), output), axis="columns")
    joined = kept.copy()
    rows = [None if c is None else _values_of(c, msms) for c in candidates]
    for name, dtype in _columns_of(msms).items():
        values = [None if row is None else row[name] for row in rows]
        joined[name] = pandas.array(values, dtype=dtype) if dtype in ("object", "boolean") else pandas.Series(
            values, dtype=dtype).to_numpy()
    if errors == "record":
        joined["failure"] = pandas.array(failures, dtype="object")
    return joined


def _row_peaks(frame: Any, column: Optional[str]) -> list[Any]:
    if column is None:
        return [None] * len(frame)
    _checks.column(column, frame.columns)
    return [None if value is None or (isinstance(value, str) and not value.strip()) or (
        isinstance(value, float) and value != value) else value for value in frame[column].tolist()]


def _row_adducts(frame: Any, column: Optional[str]) -> list[Optional[str]]:
    if column is None:
        return [None] * len(frame)
    _checks.column(column, frame.columns)
    return [value.strip() if isinstance(value, str) and value.strip() else None for value in frame[column].tolist()]
