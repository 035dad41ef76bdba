"""The exact search and the isotope table behind the sumform package."""

from collections.abc import Sequence
from typing import Final, Literal, NamedTuple, overload

#: (element, mass number, mass in u, natural abundance) per isotope.
ISOTOPES: Final[tuple[tuple[str, int, float, float], ...]]
ELECTRON_MASS: Final[float]

class Stop:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

class Candidate:
    """One formula; its fields are made from the search's row when first read."""

    def __init__(
        self, formula: str, counts: dict, mass: float, mz: float | None, adduct: str | None, error: float, ppm: float,
        dbe: float, isotope_score: float | None = ..., score: float | None = ..., explained: float | None = ...,
        poor_fit: bool | None = ..., msms_score: float | None = ..., explained_intensity: float | None = ...,
        fragments: tuple | None = ...,
    ) -> None: ...
    @property
    def formula(self) -> str: ...
    @property
    def counts(self) -> dict: ...
    @property
    def mass(self) -> float: ...
    @property
    def mz(self) -> float | None: ...
    @property
    def adduct(self) -> str | None: ...
    @property
    def error(self) -> float: ...
    @property
    def ppm(self) -> float: ...
    @property
    def dbe(self) -> float: ...
    @property
    def isotope_score(self) -> float | None: ...
    @property
    def score(self) -> float | None: ...
    @property
    def explained(self) -> float | None: ...
    @property
    def poor_fit(self) -> bool | None: ...
    @property
    def msms_score(self) -> float | None: ...
    @property
    def explained_intensity(self) -> float | None: ...
    @property
    def fragments(self) -> tuple | None: ...

class CandidateList(Sequence[Candidate]):
    """A search's candidates in order, each made when first read; read-only,
    equal to a list of equal candidates, pickles as a list."""

    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Candidate: ...
    @overload
    def __getitem__(self, index: slice) -> list[Candidate]: ...

class Rows:
    """Read-only buffer of int32 counts, rows x alphabet size, C order."""

    @property
    def truncated(self) -> bool: ...
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class _RuleFilter:
    """A capsule: the rules of one ion as the core applies them to each row."""

def rule_filter(
    names: Sequence[str], masses: Sequence[float], valences: Sequence[int], elements: Sequence[str],
    ambiguous: Sequence[bool], parity: int, intrinsic_charge: int, rules: Sequence[str], /,
) -> _RuleFilter: ...
def rule_keeps(filter: _RuleFilter, rows: object, width: int, /) -> list[bool]: ...
def prior_penalties(
    names: Sequence[str], masses: Sequence[float], valences: Sequence[int], elements: Sequence[str],
    ambiguous: Sequence[bool], parity: int, intrinsic_charge: int, rules: Sequence[str], rule_penalty: float,
    monoisotopic: Sequence[str], per_element: float, per_atom: float, phosphorus_ligands: int,
    tables: Sequence[tuple[int, str, Sequence[float], Sequence[float]]], rows: object, width: int,
    scored: Sequence[bool], /,
) -> list[float]: ...

class Window(NamedTuple):
    """One search of a batch: M's mass window, the rules the search applies
    for its ion and its row limit (0: none)."""

    mass_low: float
    mass_high: float
    parity: int  #: -1 any, 0 even, 1 odd valence sum
    dbe_min: float
    filter: bool | _RuleFilter  #: a rule_filter(), or whether to apply the legacy seven-rules filter
    row_limit: int

class PreparedValue(NamedTuple):
    """A measured value as a search takes it."""

    measured: float  #: the value checked
    windows: list[Window]  #: the core's window of M for each of the query's ions
    rows_are_result: bool  #: the rows the search gives are the result as they stand: no rule left to test, no scores

class Ion(NamedTuple):
    """An ion as the candidate writers take it: m/z terms, name ("" when
    neutral) and index among the query's ions."""

    molecules: float
    added: float
    lost: float
    charge: float
    name: str
    index: int

def ion_mass_window(ion: Ion, low: float, high: float, /) -> tuple[float, float]: ...

# What a window takes from the rules at M's least masses: (parity, dbe_min,
# filter, row_limit, tested), tested when Python has rules left to test.
WindowStep = tuple[int, float, "bool | _RuleFilter", int, bool]

def chunk_windows(
    values: Sequence[object], ppm: float | None, tolerance: float | None,
    ions: Sequence[tuple[Ion, Sequence[float], list[WindowStep]]], /,
) -> list[PreparedValue | None]: ...

class TextLayout(NamedTuple):
    """How search_text writes a candidate's line."""

    delimiter: str
    ion_columns: bool  #: adduct and m/z columns
    order: int  #: 0 search, 1 by absolute error, 2 Hill counts
    limit: int  #: lines kept per value; -1 all
    decimals: tuple[int, int, int, int, int]  #: mass, error (u), error (mDa), ppm, dbe

class Column:
    """A read-only 1-D buffer (float64 or int32) of a search's results; made only by the searches."""

    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Text:
    """The lines of a chunk's values, a read-only buffer of UTF-8 bytes; made only by search_text."""

    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Columns(NamedTuple):
    """Candidates of a batch's values as columns; value v's are rows offsets[v] to offsets[v + 1]."""

    counts: Rows
    mass: Column  #: float64
    mz: Column  #: float64
    ion: Column  #: int32, the ion's index
    offsets: list[int]

# A window as Window, or the plain tuple of its fields; a part: (ion, window index).
_WindowLike = Window | tuple[float, float, int, float, "bool | _RuleFilter", int]
_Parts = Sequence[tuple[Ion, int]]

class Decomposer:
    """The search of one alphabet within its ranges; owns its tables, which
    grow to the heaviest window asked. Threads may share one."""

    def __init__(
        self, names: Sequence[str], masses: Sequence[float], valences: Sequence[int], ranges: Sequence[int],
        hill_columns: tuple[Sequence[int], Sequence[int], Sequence[int]],
    ) -> None: ...
    @property
    def table_bytes(self) -> int: ...
    def search_windows(self, windows: Sequence[_WindowLike], dbe_max: float, stop: Stop | None = ...) -> list[Rows]: ...
    def search_text(
        self, windows: Sequence[_WindowLike], dbe_max: float, layout: TextLayout,
        entries: Sequence[tuple[str, float, _Parts] | None], stop: Stop | None = ...,
    ) -> tuple[list[Rows], tuple[Text, list[int | None]]]: ...
    def search_columns(
        self, windows: Sequence[_WindowLike], dbe_max: float, order: int, limit: int,
        entries: Sequence[tuple[float, _Parts] | None], stop: Stop | None = ...,
    ) -> tuple[list[Rows], Columns]: ...
    def search_array(
        self, dbe_max: float, order: int, limit: int, parts: _Parts,
        layout: tuple[type, tuple[str, ...], tuple[str, ...], object, object, object], measured: float,
        windows: Sequence[_WindowLike], stop: Stop | None = ...,
    ) -> tuple[list[Rows], object]: ...
    def columns(self, parts: Sequence[tuple[object, Ion]], measured: float, order: int, limit: int) -> Columns: ...
    def search_candidates(
        self, windows: Sequence[_WindowLike], dbe_max: float, by_error: bool, limit: int,
        entries: Sequence[tuple[float, _Parts] | None], stop: Stop | None = ...,
    ) -> tuple[list[Rows], list[CandidateList | None]]: ...
    def candidates(
        self, rows: object, ion: Ion, measured: float, by_error: bool = ..., limit: int = ...,
        isotope_scores: Sequence[float] | None = ..., scores: Sequence[float] | None = ...,
        prescores: Sequence[float] | None = ..., explained: Sequence[float] | None = ...,
        poor_fits: Sequence[int] | None = ..., msms_scores: Sequence[float] | None = ...,
        explained_intensities: Sequence[float] | None = ..., fragments: list[tuple | None] | None = ...,
    ) -> CandidateList: ...

def set_candidate_class(cls: type[Candidate]) -> None: ...
@overload
def search(
    names: Sequence[str], masses: Sequence[float], valences: Sequence[int], ranges: Sequence[int], mass_low: float,
    mass_high: float, dbe_min: float, dbe_max: float, parity: int, legacy_seven: bool,
    as_array: Literal[False] = ..., stop: Stop | None = ...,
) -> list[list[int]]:
    """The core alone, for tests and the benchmark's core-alone column: tables built for this call."""
@overload
def search(
    names: Sequence[str], masses: Sequence[float], valences: Sequence[int], ranges: Sequence[int], mass_low: float,
    mass_high: float, dbe_min: float, dbe_max: float, parity: int, legacy_seven: bool,
    as_array: Literal[True], stop: Stop | None = ...,
) -> Rows: ...
def isotope_pattern(
    names: Sequence[str], counts: Sequence[int], charge: int, resolution: float,
    total_probability: float = ..., floor: float = ...,
) -> list[tuple[float, float]]: ...
def score_rows(
    names: Sequence[str], rows: object, width: int, multiplier: int, delta: Sequence[int], charge: int,
    peaks: Sequence[tuple[float, float]], query_mz: float, window: float, instrument: str = ...,
    settings: dict[str, object] | None = ...,
) -> tuple[list[float], list[float], list[float]]: ...
def check_peaks(peaks: Sequence[tuple[float, float]], query_mz: float, window: float) -> None: ...
def check_score_settings(instrument: str, settings: dict[str, object] | None = ...) -> None: ...
def score_settings(instrument: str) -> dict[str, object]: ...
def msms_score(
    symbols: Sequence[str], masses: Sequence[float], valences: Sequence[int], precursors: Sequence[Sequence[int]],
    charge: int, peaks: object, precursor_mz: float, scorer: str, settings: dict[str, object],
) -> tuple[tuple[tuple[float, float], ...],
           list[tuple[float, float, tuple[tuple[int, tuple[int, ...], float, int], ...]]]]: ...
def unmap_large_blocks() -> None: ...
