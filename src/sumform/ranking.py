"""How a candidate's scores combine into its ``score``, and which candidates
an MS/MS spectrum scores.

Every ranked candidate's ``score`` (a log-likelihood in nats, higher is
better) is made by ``combined_score``:

    score = likelihood - prior penalty [+ msms_weight * msms_score]

where the likelihood is the isotope score when measured peaks are given (it
holds the monoisotopic peak's mass term), and otherwise the mass term
ln erfc(|ppm| / (sqrt2 sigma)), sigma a third of the search window's half
width (a +-5 ppm search: sigma 1.67 ppm, BUDDY's precursor error model,
N(0, tolerance / 3)); the prior penalty is the isotope score's
(``sumform.scoring``: the prior rules, F, P and I, the unsaturation; without
peaks, the rules and tables alone, since the F, P and I penalty stands in
for what an isotope pattern cannot count); the
MS/MS score is ``sumform.msms.score_msms``'s for the precursor m/z searched,
and ``msms_weight`` the MS/MS setting of that name.

The spectrum is scored for a shortlist: with peaks, the candidates the
isotope score scored in full; without, the best ``fine_structure_candidates``
(a score setting, 100 by default) by likelihood less prior. The others have
msms_score and score -inf and follow by their isotope pre-score (with peaks)
or by error (without).
"""

from __future__ import annotations

import math
import heapq
from typing import TYPE_CHECKING

from .errors import SumformError
from .msms import DEFAULT_SCORER, MsmsMatch, parse_msms, score_msms
from .msms import msms_settings as default_msms_settings
from .scoring import Scorer, score_settings

if TYPE_CHECKING:
    from collections.abc import Callable, Mapping, Sequence
    from typing import Any, Optional

    from .adducts import Ion
    from .elements import Alphabet
    from .msms import Msms

_SQRT2 = math.sqrt(2.0)
# A search window is taken to hold the precursor's error to three standard
# deviations (BUDDY, Xing et al. 2023). Half the window, as SIRIUS's Q-TOF
# profile has it for the root, ranked worse on both benchmark tracks: a
# candidate 3 ppm off in a 5 ppm window is then only 1.5 nats weaker than
# one at 0 (a third: 2.6), less than the prior's usual differences.
_SIGMAS_PER_HALF_WINDOW = 3.0


def mass_term(ppm: float, half_window_ppm: float) -> float:
    """ln erfc(|ppm| / (sqrt2 sigma)), sigma a third of ``half_window_ppm``:
    0 at no error, about -5.9 at the window's edge.

    >>> round(mass_term(0.0, 5.0), 6), round(mass_term(5.0, 5.0), 3)
    (0.0, -5.915)
    """
    sigma = half_window_ppm / _SIGMAS_PER_HALF_WINDOW
    # A candidate at the edge of a window given in u may lie far out in ppm.
    return math.log(max(math.erfc(abs(ppm) / (sigma * _SQRT2)), 1e-300))


def combined_score(likelihood: float, prior_penalty: float, msms_score: Optional[float] = None,
                   msms_weight: float = 1.0) -> float:
    """A candidate's score: its likelihood (isotope score, or the mass term
    without peaks) less the prior's penalty, plus its MS/MS score times
    ``msms_weight`` if any; a candidate whose ion cannot exist (MS/MS score
    -inf) scores -inf at any weight.

    >>> combined_score(-1.5, 3.0), combined_score(-1.5, 3.0, 2.0), combined_score(-1.5, 3.0, 2.0, 0.5)
    (-4.5, -2.5, -3.5)
    """
    score = likelihood - prior_penalty
    if msms_score is None:
        return score
    return -math.inf if msms_score == -math.inf else score + msms_weight * msms_score


class MsmsRanking:
    """The MS/MS scoring of one plan: the spectrum, its scorer and
    settings, the prior (for searches without peaks) and the shortlist's
    size. Checked when made."""

    __slots__ = ("spectrum", "scorer", "instrument", "settings", "prior", "shortlist", "weight")

    def __init__(self, msms: Msms, scorer: str = DEFAULT_SCORER, msms_settings: Optional[Mapping[str, Any]] = None,
                 **scoring: Any) -> None:
        """``scoring``: the options of ``sumform.scoring.Scorer`` but the
        peaks (instrument, score settings, the prior)."""
        peaks = parse_msms(msms)
        # The prior of a search without an isotope pattern: the monoisotopic
        # penalty is the pattern's (it cannot count F, P and I, whose
        # formulas fit any pattern), and fragments do count them; only a
        # penalty asked for applies.
        if scoring.get("monoisotopic_penalty") is None:
            scoring = {**scoring, "monoisotopic_penalty": (0.0, 0.0)}
        # Kept as given where it cannot change (text, an array), else as pairs.
        self.spectrum = msms if isinstance(msms, str) or hasattr(msms, "shape") else tuple(
            zip(peaks[0::2], peaks[1::2]))
        self.prior = Scorer(None, **scoring)
        self.instrument = self.prior.instrument
        # score_msms checks the scorer and the settings.
        score_msms((), self.spectrum, scorer=scorer, instrument=self.instrument, msms_settings=msms_settings)
        self.scorer, self.settings = scorer, msms_settings
        self.weight = float({**default_msms_settings(self.instrument), **(msms_settings or {})}["msms_weight"])
        self.shortlist = {**score_settings(self.instrument), **self.prior.settings}["fine_structure_candidates"]

    def check_ions(self, ions: Sequence[Ion]) -> None:
        """Refuses a search for uncharged ions: the fragments are ions of a
        charged precursor."""
        if any(ion.charge == 0 for ion in ions):
            raise SumformError("msms needs the precursor's ion: an adduct such as adduct='[M+H]+' or a charge, "
                               "not a neutral search")

    def penalties(self, alphabet: Alphabet, ion: Ion, rows: Sequence[Sequence[int]]) -> list[float]:
        """Per row the prior's penalty, for a search without peaks."""
        return self.prior.penalties(alphabet, ion, rows, [True] * len(rows))

    def score(self, candidates: Sequence[tuple[dict[str, int], str]], precursor_mz: float) -> list[MsmsMatch]:
        """Each (counts of M, adduct) scored against the spectrum, the
        precursor at ``precursor_mz``; the core call runs without the
        interpreter lock."""
        return score_msms(candidates, self.spectrum, precursor_mz, scorer=self.scorer, instrument=self.instrument,
                          msms_settings=self.settings)


def shortlist(likelihood: Sequence[float], penalties: Callable[[list[int]], list[float]],
              size: int) -> dict[int, float]:
    """The best ``size`` positions by likelihood less penalty, with their
    penalties; ``penalties(positions)`` gives those of some positions.

    No penalty is negative, so a position's likelihood bounds its
    pre-score: the positions are taken by likelihood, ``size`` at a time,
    until the size-th best pre-score so far is at least the likelihood of
    the next, and the prior is computed for those alone.

    >>> shortlist([-1.0, -0.5, -2.0, -0.1], lambda positions: [2.0 if p == 3 else 0.0 for p in positions], 2)
    {1: 0.0, 0: 0.0}
    """
    by_likelihood = sorted(range(len(likelihood)), key=lambda i: -likelihood[i])
    best: list[tuple[float, int]] = []  # a heap of the best (pre-score, -position) so far
    computed: dict[int, float] = {}
    for start in range(0, len(by_likelihood), max(size, 1)):
        if size == 0 or (len(best) == size and best[0][0] >= likelihood[by_likelihood[start]]):
            break
        taken = by_likelihood[start:start + size]
        for position, penalty in zip(taken, penalties(taken)):
            computed[position] = penalty
            entry = (combined_score(likelihood[position], penalty), -position)
            if len(best) < size:
                heapq.heappush(best, entry)
            else:
                heapq.heappushpop(best, entry)
    return {-negated: computed[-negated] for _, negated in sorted(best, reverse=True)}
