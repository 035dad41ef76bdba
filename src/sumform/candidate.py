"""What a search gives: Candidate objects (in a CandidateList, or a list),
or the counts of a search as NumPy arrays (ArrayResult)."""

from __future__ import annotations

import collections.abc
import dataclasses
import math
from typing import TYPE_CHECKING, Any

from . import _core

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Optional

    from .scoring import Peaks

# A candidate's columns in every output (CSV and TSV, JSON, pandas), in this
# order, under these names and in these units: mass and mz in u, the error in
# u (error) and in mDa (error_mDa) and ppm, each measured minus theoretical m/z
# (mass for a neutral search); the scores and the fit quality (empty where
# there are none).
OUTPUT_COLUMNS = ("formula", "adduct", "mass", "mz", "error", "error_mDa", "ppm", "dbe", "isotope_score", "score",
                  "explained", "poor_fit")
SCORE_COLUMNS = ("isotope_score", "score", "explained", "poor_fit")
# Beside those, with an MS/MS spectrum: the MS/MS score and the share of the
# fragment intensity explained (empty where the spectrum's shortlist left the
# candidate out); JSON adds the fragments as a list of objects, pandas as a
# column of tuples of Fragment.
MSMS_COLUMNS = ("msms_score", "explained_intensity")


@dataclasses.dataclass(frozen=True, eq=False)
class ArrayResult:
    """Counts of a search as NumPy arrays, without an object per row; its
    length is the number of candidates.

    ``counts``: rows x len(elements) int32, columns in the order of
    ``elements``; ``mass``: the masses of the formulas M, ``mz``: the m/z of
    their ions (the mass for a neutral search), both float64; ``adduct``: per
    row the index of its ion in ``adducts``. All four are read-only views of
    the search's own columns (``numpy.array(result.mass)`` gives a copy to
    write to).

    >>> from sumform import find
    >>> result = find(180.0634, ppm=5, elements="C0-10 H0-20 O0-10", as_array=True)
    >>> len(result), result.counts[0].tolist(), result.elements
    (1, [6, 12, 6], ('C', 'H', 'O'))
    """

    counts: Any
    elements: tuple[str, ...]
    mass: Any
    mz: Any
    adduct: Any
    adducts: tuple[str, ...]

    def __len__(self) -> int:
        return len(self.counts)

    def take(self, rows: Any) -> ArrayResult:
        """The result of the rows at ``rows`` (indices or a slice), in that order."""
        return dataclasses.replace(self, counts=self.counts[rows], mass=self.mass[rows], mz=self.mz[rows],
                                   adduct=self.adduct[rows])

    def __repr__(self) -> str:
        return f"<ArrayResult {len(self)} x ({', '.join(self.elements)})>"


class Candidate(_core.Candidate):
    """One formula that fits a measured value.

    ``formula`` is the Hill formula of M and ``counts`` its atoms; ``mass``
    the monoisotopic mass of M; ``adduct`` the ion searched (None for a
    neutral search) and ``mz`` the ion's m/z (None for a neutral search);
    ``error`` (u), ``error_mDa`` (also ``mda``) and ``ppm`` are measured
    minus theoretical, of the m/z (of the mass for a neutral search); ``dbe``
    is the double-bond equivalent of M (rings plus double bonds). With
    measured peaks, ``isotope_score`` is the log-likelihood of the peaks
    given the candidate's isotope pattern and ``score`` that with the prior
    (higher is better; -inf for candidates the pre-score left out, missing
    in every output), see ``sumform.scoring``; ``explained`` is the share
    of the measured intensity the pattern explains and ``poor_fit`` whether
    the fit is poor (``scoring.POOR_EXPLAINED``, ``POOR_SCORE_PER_PEAK``),
    both None for candidates the pre-score left out. All four are None
    without peaks. With an MS/MS spectrum, ``msms_score`` is the candidate's
    fragmentation score, ``explained_intensity`` the share of the fragment
    intensity its fragments explain and ``fragments`` those fragments (a
    tuple of ``sumform.msms.Fragment``; see ``sumform.msms``), and ``score``
    adds the MS/MS score times ``msms_weight`` (see ``sumform.ranking``); a
    candidate outside the spectrum's shortlist has msms_score and score
    -inf, explained_intensity and fragments None. All three are None without a spectrum.

    >>> from sumform import find
    >>> c = find(181.0707, ppm=5, adduct="[M+H]+", elements="C0-10 H0-20 O0-10")[0]
    >>> c.formula, round(c.mass, 6), round(c.mz, 6), round(c.ppm, 2), c.dbe
    ('C6H12O6', 180.063388, 181.070665, 0.2, 1.0)
    """

    # Made by the searches at C level, fields read from the row when first
    # asked for; Candidate(formula, counts, mass, mz, adduct, error, ppm,
    # dbe, isotope_score=None, score=None, explained=None, poor_fit=None,
    # msms_score=None, explained_intensity=None, fragments=None) makes one
    # from values. Immutable;
    # equal when every field is, the hash leaving out counts; pickles.
    __slots__ = ()
    __match_args__ = FIELDS = ("formula", "counts", "mass", "mz", "adduct", "error", "ppm", "dbe", "isotope_score",
                               "score", "explained", "poor_fit", "msms_score", "explained_intensity", "fragments")

    @property
    def error_mDa(self) -> float:
        """The error in mDa."""
        return self.error * 1e3

    mda = error_mDa

    def __repr__(self) -> str:
        ion = "" if self.mz is None else f" {self.adduct} mz={self.mz:.6f}"
        score = "" if self.score is None else f" score={self.score:.2f}"
        fit = "" if self.explained is None else f" explained={self.explained:.3f}"
        fit += " poor_fit" if self.poor_fit else ""
        if self.explained_intensity is not None:
            fit += f" msms_score={self.msms_score:.2f} explained_intensity={self.explained_intensity:.3f}"
        return (f"<Candidate {self.formula} mass={self.mass:.6f}{ion} ppm={self.ppm:+.3f} dbe={self.dbe:g}"
                f"{score}{fit}>")

    def as_dict(self) -> dict[str, Any]:
        """The fields as a plain dict (for JSON and the like)."""
        return {name: getattr(self, name) for name in self.FIELDS}

    def output_values(self, msms: bool = False) -> dict[str, Any]:
        """The values of OUTPUT_COLUMNS (and with ``msms`` of MSMS_COLUMNS),
        as every output writes them: a score a shortlist left out (-inf
        here) is missing there (None), as one without peaks."""
        columns = OUTPUT_COLUMNS + MSMS_COLUMNS if msms else OUTPUT_COLUMNS
        values = {name: getattr(self, name) for name in columns}
        for name in ("isotope_score", "score", "msms_score"):
            if values.get(name) is not None and math.isinf(values[name]):
                values[name] = None
        return values

    def fragment_records(self) -> Optional[list[dict[str, Any]]]:
        """The fragments as JSON writes them, one object per explained peak
        (mz, intensity, formula, loss, ppm, parent); None without them."""
        if self.fragments is None:
            return None
        return [dataclasses.asdict(fragment) for fragment in self.fragments]

    def pattern(self, resolution: Optional[float] = None) -> list[tuple[float, float]]:
        """The isotope pattern of the candidate's ion (see ``isotope_pattern``)."""
        from .scoring import isotope_pattern

        return isotope_pattern(self.formula, self.adduct, resolution)

    def fit(self, peaks: Peaks, instrument: str = "orbitrap") -> Any:
        """How well the candidate's isotope pattern fits measured ``peaks``
        (a ``sumform.scoring.PatternFit``: isotope score, share of the
        measured intensity explained, whether the fit is poor)."""
        from .scoring import pattern_fit

        return pattern_fit(self.formula, self.adduct, peaks, instrument)

    def plot(self, peaks: Optional[Peaks] = None, path: Optional[str] = None,
             resolution: Optional[float] = None) -> Any:
        """A matplotlib figure of the candidate's isotope pattern against
        measured ``peaks`` (if given), saved as ``path`` (PNG) if given."""
        from .plot import plot_candidates

        return plot_candidates([self], peaks, path, resolution=resolution)


CandidateList = _core.CandidateList
CandidateList.__doc__ = """A search's candidates in order, each made when first read.

A read-only sequence: len, indexing and slicing (a slice is a list),
iteration, ``in``, ``sorted``; equal to a list of equal candidates, and
pickled as a list. Until a candidate is read it costs its row, not an
object, so the threads of a batch make their results without the
interpreter lock. Unlike a list it cannot be changed (``sorted(result)`` or
``list(result)`` give one that can) and is not a subclass of list.

>>> from sumform import find
>>> result = find(181.0707, ppm=5, adduct="[M+H]+", elements="C0-10 H0-20 O0-10")
>>> len(result), result[0].formula, result == list(result)
(1, 'C6H12O6', True)
"""
collections.abc.Sequence.register(CandidateList)

# The class whose objects the core's decomposers make.
_core.set_candidate_class(Candidate)


def unique_names(carried: Sequence[str], output: Sequence[str]) -> list[str]:
    """Input columns' names beside the columns of candidates: one named like
    an output column, or like an input column renamed before it, gets the
    prefix input_ (until it is unique)."""
    taken = set(output)
    names = []
    for name in carried:
        unique = name
        while unique in taken:
            unique = f"input_{unique}"
        taken.add(unique)
        names.append(unique)
    return names
