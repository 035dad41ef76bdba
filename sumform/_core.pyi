"""The double-precision search behind the sumform package."""

from collections.abc import Sequence
from typing import Final, Literal, overload

ELEMENT_KEYS: Final[tuple[str, ...]]
ELEMENT_MASSES: Final[tuple[float, ...]]
DBE_COEFFICIENTS: Final[tuple[int, ...]]
NEST: Final[tuple[int, ...]]
ELECTRON_MASS: Final[float]
RULE_NITROGEN: Final[int]
RULE_SEVEN: Final[int]
RULE_NONE: Final[int]

class Stop:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

class Rows:
    """Read-only buffer of int32 counts, rows x 13, C order."""

    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

@overload
def search(
    ranges: Sequence[int],
    mass: float,
    tolerance: float,
    dbe_min: float,
    dbe_max: float,
    rule: int,
    as_array: Literal[False] = ...,
    stop: Stop | None = ...,
) -> list[list[int]]: ...
@overload
def search(
    ranges: Sequence[int],
    mass: float,
    tolerance: float,
    dbe_min: float,
    dbe_max: float,
    rule: int,
    as_array: Literal[True],
    stop: Stop | None = ...,
) -> Rows: ...
def exact_mass(counts: Sequence[int], /) -> float: ...
