"""What a search keeps of its candidates: their order, how many, as objects
or as arrays, and the budget beyond which it refuses a value."""

from __future__ import annotations

import dataclasses
import sys
from typing import TYPE_CHECKING

from . import _checks
from .errors import SumformError

if TYPE_CHECKING:
    from typing import Optional

SORTS = ("score", "error", "formula", "none")

# A value with more candidates than this is refused (CandidateLimitError)
# instead of exhausting memory, some 40 bytes of counts each; None: no bound.
DEFAULT_MAX_CANDIDATES = 1_000_000


@dataclasses.dataclass(frozen=True)
class Selection:
    # The order asked for (None: by score with peaks, else by error) and the one that holds.
    sort_option: Optional[str]
    sort: str
    limit: Optional[int]
    as_array: bool
    max_candidates: Optional[int]

    @classmethod
    def of(cls, *, sort: Optional[str], limit: Optional[int], as_array: bool, max_candidates: Optional[int],
           scored: bool) -> Selection:
        """The selection asked for, checked; `scored`: with peaks or an MS/MS spectrum."""
        if not isinstance(as_array, bool):
            raise SumformError(f"as_array must be True or False, not {as_array!r}", as_array)
        return cls(sort, ordering(sort, as_array, scored), _checks.at_least(limit, 0, "limit"), as_array,
                   _checks.at_least(max_candidates, 1, "max_candidates"))

    def scored(self, scored: bool) -> Selection:
        """The same selection with or without scores (the peaks or spectrum of one row of a table)."""
        return dataclasses.replace(self, sort=ordering(self.sort_option, self.as_array, scored))

    def row_limit(self, rows_are_result: bool) -> int:
        """The most rows a core search keeps: the limit when the search order
        is the output order (and no rule drops rows after the search), and
        one past the budget."""
        limits = [sys.maxsize]
        if self.sort == "none" and self.limit is not None and rows_are_result:
            limits.append(max(self.limit, 1))
        if self.max_candidates is not None:
            limits.append(self.max_candidates)
        return min(limits)


def batch_sort(sort: Optional[str], items_scored: bool) -> Optional[str]:
    """The order of a batch's plan whose items bring their own peaks or
    spectra: sort='score' is for those (each item's plan sorts by score by
    default), the others by error."""
    return None if items_scored and sort == "score" else sort


def ordering(sort: Optional[str], as_array: bool, scored: bool) -> str:
    """The order asked for, checked: by score with peaks or a spectrum unless told otherwise."""
    if sort is None:
        sort = "score" if scored else "error"
    if not isinstance(sort, str) or sort not in SORTS:
        raise SumformError(f"sort must be one of {', '.join(SORTS)}, not {sort!r}", sort)
    if sort == "score" and not scored:
        raise SumformError("sort='score' needs peaks (or msms)", sort)
    if as_array and sort == "formula":
        raise SumformError("sort='formula' needs candidates; with as_array use 'error' or 'none'", sort)
    if as_array and scored:
        raise SumformError("peaks and msms give scored candidates; as_array=True gives none")
    return sort
