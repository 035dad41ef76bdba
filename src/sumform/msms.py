"""Candidate formulas scored against an MS/MS spectrum.

Each candidate's precursor ion (k * M plus the adduct's atoms, less those it
loses) is the root of a fragmentation tree whose vertices are the fragment
peaks, each explained by a subformula of the ion (within the fragment window,
even-electron unless radicals are allowed, at a penalty), and whose edges are
the neutral losses between them. Scorers:

- ``"tree"`` (default): the best fragmentation tree's score, in nats, after
  SIRIUS's published scoring (m/z deviation as ln erfc, intensity against a
  Pareto noise model, loss mass log-normal, common-loss log-odds, implausible
  and radical losses, a per-node term, and a match's evidence against the
  chance that the candidate's subformulas hit the peak anyway: lambda of
  them expected in its window, -ln(1 - exp(-lambda)); phospholipid
  head-group ions and losses at ``head_group`` log-odds); exact up to
  ``exact_peaks`` explained peaks, greedy beyond. A candidate whose
  strongest peaks sit further off than the window is scored again on the
  peaks recalibrated by its median deviation, the better tree kept. On an
  Orbitrap the tree's score adds how tightly its deviations cluster (their
  Gaussian log-likelihood at a sigma of their own, shrunk by
  ``deviation_prior_peaks`` pseudo-deviations at the window's, against
  the window's sigma). A fragment holding Cl or Br whose M+2 peak is in
  the list, at the spacing and about the ratio its halogens give, adds a
  match's evidence against chance (``fragment_isotopes``).
- ``"explained"``: ln of the fraction of the fragment intensity that some
  subformula explains.
- ``"genform"``: ln of GenForm's MS/MS match value (intensity weighted by 1
  up to ``genform_full_ppm`` falling to 0 at ``genform_zero_ppm``).

The peaks are preprocessed first: a profile-mode list (each peak sampled at
points closer than the resolution) is centroided (``centroid_profile``),
peaks at the precursor left out, close peaks merged, weak ones dropped.

Without fragment peaks (an empty or one-peak list that preprocessing leaves
empty) every candidate scores 0.0 and explains nothing. The settings and
their sources are listed in the README's MS/MS section.

>>> match = score_msms([("C9H11NO2", "[M+H]+")], [(120.0808, 100), (103.0542, 8), (91.0542, 15)],
...                    precursor_mz=166.0863)[0]
>>> [(f.formula, f.loss) for f in match.fragments]
[('C7H7', 'CH3N'), ('C8H7', 'H3N'), ('C8H10N', 'CH2O2')]
"""

from __future__ import annotations

import array
import dataclasses
import math
import numbers
from typing import TYPE_CHECKING

from . import _core
from .adducts import parse_adduct
from .elements import _FROZEN, ELECTRON_MASS, MASSES, hill_order, valence_of
from .errors import PeakListError, SumformError
from .formula import hill, parse_formula
from .scoring import peak_text

if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence
    from typing import Any, Optional, Union

    Msms = Union[str, Sequence[Sequence[float]], Any]

SCORERS = ("tree", "explained", "genform")
DEFAULT_SCORER = "tree"

# Fragment windows (the wider of ppm and tolerance holds) and resolving
# power per instrument; the deviation term's sigma is the window's. An
# Orbitrap's fragments share one calibration, so that the true formula's
# deviations cluster tighter than its window: deviation_prior_peaks scores
# how tight (the pseudo-deviations its own sigma is shrunk with; 0: off).
# On Q-TOF lists (scatter from peak to peak, m/z often written to three
# decimals) the term ranked worse, and it is off there.
_INSTRUMENT_SETTINGS = {
    "orbitrap": {"ppm": 5.0, "tolerance": 0.001, "sigma_ppm": 5.0, "sigma_tolerance": 0.001, "resolution": 60000.0,
                 "deviation_prior_peaks": 0.1},
    "qtof": {"ppm": 10.0, "tolerance": 0.002, "sigma_ppm": 10.0, "sigma_tolerance": 0.002, "resolution": 20000.0,
             "deviation_prior_peaks": 0.0},
}

_COMMON_SETTINGS = {
    "radicals": True,  # radical fragment ions allowed, at radical_fragment
    "minimum_dbe": -0.5,  # of a fragment ion's formula
    "noise_floor": 0.002,  # of the strongest fragment peak
    "noise_beta": 1e-5,
    "noise_shape": 0.0,  # 0: fitted at the median relative intensity
    "loss_mu": 4.0225,
    "loss_sigma2": 0.3125,
    "loss_offset": 5.3103,
    "common_loss_normalization": 0.0,
    "implausible_loss": -4.61,
    "radical_loss": -2.30,
    "common_radical_loss": -0.105,
    "carbon_or_nitrogen_loss": -2.30,
    "radical_fragment": -2.30,
    "hetero_loss": -2.30,  # per element beyond C, H, N, O in a loss that is not common
    "known_hetero_losses": True,  # HF, HCl, HBr, HI, H2S, SO2, HPO3, ... pay no hetero_loss
    "combined_losses": True,  # two common losses on one edge score as the weaker less 1
    "pair_consistency": 0.0,  # weight of the share of fragment pairs related as subformulas
    "fragment_isotopes": True,  # a Cl or Br fragment's M+2 peak counts as a match against chance
    "tree_size": -0.5,
    "chance_weight": 1.0,  # weight of -ln(1 - exp(-lambda)) per node, lambda the chance matches in its window
    "chance_window": 0.05,  # u: the window the chance matches are counted in
    "head_group": 20.0,  # log-odds of a phospholipid head-group ion or loss
    "exact_peaks": 8,
    # Recalibration: each candidate's median deviation on its strongest
    # peaks, found in a window this many times the fragment window; 0: off.
    "recalibration_span": 3.0,
    "recalibration_peaks": 10,
    "genform_full_ppm": 2.0,
    "genform_zero_ppm": 4.0,
    "floor_value": 1e-3,
    "precursor_margin": 0.5,  # u: fragment peaks end this far below the precursor
    "max_peaks": 60,
    "centroid_profile": True,  # a profile-mode list (sampled peaks) centroided first
    # The tree's terms are not independent evidence (one peak feeds several),
    # so its score counts too much beside the prior: find's score takes this
    # fraction of it (score_msms's msms_score stays the scorer's own).
    "msms_weight": 0.2,
}

_INTEGER_SETTINGS = ("exact_peaks", "max_peaks", "recalibration_peaks")
_BOOLEAN_SETTINGS = ("radicals", "known_hetero_losses", "combined_losses", "fragment_isotopes", "centroid_profile")
_NON_NEGATIVE_SETTINGS = ("ppm", "tolerance", "sigma_ppm", "sigma_tolerance", "resolution", "precursor_margin",
                          "loss_sigma2", "noise_beta", "noise_shape", "floor_value", "chance_window", "msms_weight",
                          "recalibration_span", "deviation_prior_peaks")


def msms_settings(instrument: str = "orbitrap") -> dict[str, Any]:
    """The MS/MS settings of ``instrument`` (``orbitrap`` or ``qtof``), by the
    names ``msms_settings=`` takes.

    >>> s = msms_settings("qtof"); s["ppm"], s["tolerance"], s["max_peaks"]
    (10.0, 0.002, 60)
    """
    if not isinstance(instrument, str) or instrument not in _INSTRUMENT_SETTINGS:
        raise SumformError(f"instrument must be one of {', '.join(_INSTRUMENT_SETTINGS)}, not {instrument!r}")
    return {**_INSTRUMENT_SETTINGS[instrument], **_COMMON_SETTINGS}


def _checked_settings(instrument: str, overrides: Optional[Mapping[str, Any]]) -> dict[str, Any]:
    settings = msms_settings(instrument)
    if overrides is None:
        return settings
    if not hasattr(overrides, "items"):
        raise SumformError(f"msms_settings must be a mapping, not {type(overrides).__name__}")
    for name, value in overrides.items():
        if name not in settings:
            raise SumformError(f"unknown msms setting {name!r}; settings are {', '.join(sorted(settings))}")
        settings[name] = _setting_value(name, value)
    if not 0 < settings["noise_floor"] < 1:
        raise SumformError(f"msms setting noise_floor must lie between 0 and 1, not {settings['noise_floor']!r}")
    if not settings["genform_full_ppm"] < settings["genform_zero_ppm"]:
        raise SumformError("msms settings: genform_full_ppm must be below genform_zero_ppm")
    return settings


def _setting_value(name: str, value: object) -> Any:
    if name in _BOOLEAN_SETTINGS:
        if not isinstance(value, bool):
            raise SumformError(f"msms setting {name} must be True or False, not {value!r}")
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):  # type: ignore[arg-type]
        raise SumformError(f"msms setting {name} must be a finite number, not {value!r}")
    if name in _INTEGER_SETTINGS:
        if not isinstance(value, numbers.Integral) or not 0 <= value <= 10**6:
            raise SumformError(f"msms setting {name} must be an integer from 0 to 10**6, not {value!r}")
        return int(value)
    if name in _NON_NEGATIVE_SETTINGS and value < 0:  # type: ignore[operator]
        raise SumformError(f"msms setting {name} must be >= 0, not {value!r}")
    return float(value)  # type: ignore[arg-type]


@dataclasses.dataclass(**_FROZEN)
class Fragment:
    """One explained peak of a candidate's fragmentation tree.

    ``mz`` and ``intensity``: the measured peak (a profile-mode list's
    sampled peaks are centroided first: then the centroid at half height and
    the apex height; peaks closer than the instrument resolves are merged:
    then their intensity-weighted m/z and summed intensity); ``formula``: the fragment ion's atoms, Hill order,
    no charge sign; ``loss``: the neutral loss from its parent; ``ppm``:
    measured minus theoretical m/z, over the theoretical; ``parent``: the
    index of the parent fragment in the candidate's ``fragments``, None where
    it is the precursor ion (``loss`` is then the loss from the precursor).

    >>> f = Fragment(120.0808, 100.0, "C8H10N", "CH2O2", 0.2, None)
    >>> f.formula, f.parent
    ('C8H10N', None)
    """

    mz: float
    intensity: float
    formula: str
    loss: str
    ppm: float
    parent: Optional[int]


@dataclasses.dataclass(**_FROZEN)
class MsmsMatch:
    """A candidate against a spectrum: ``msms_score`` (nats for the tree
    scorer, higher is better), ``explained_intensity`` (the fraction of the
    fragment intensity its fragments explain) and ``fragments`` (m/z
    ascending).

    >>> NO_FRAGMENTS
    MsmsMatch(msms_score=0.0, explained_intensity=0.0, fragments=())
    """

    msms_score: float
    explained_intensity: float
    fragments: tuple


NO_FRAGMENTS = MsmsMatch(0.0, 0.0, ())
# A candidate whose ion cannot exist (its adduct loses atoms M lacks).
NO_ION = MsmsMatch(-math.inf, 0.0, ())


def parse_msms(msms: Msms) -> array.array:
    """MS/MS peaks as one flat array of doubles (m/z, intensity in turn),
    from (m/z, intensity) pairs, an n x 2 NumPy array or text
    ``"mz:I,mz:I"``. Raises ``PeakListError`` (a ValueError) naming the first
    peak that is not a pair of numbers, or whose m/z is not finite and > 0 or
    whose intensity is not finite and >= 0. Any order; an empty list is no
    fragments.

    >>> list(parse_msms("120.08:100, 91.05:15"))
    [120.08, 100.0, 91.05, 15.0]
    """
    flat = _numpy_peaks(msms)
    if flat is None:
        if isinstance(msms, str):
            pairs: Iterable = (peak_text(text, i, "msms peak", "120.0808:100")
                               for i, text in enumerate(msms.split(",")) if text.strip())
        elif hasattr(msms, "__iter__") and not isinstance(msms, (bytes, dict)):
            pairs = (_pair_peak(item, i) for i, item in enumerate(msms))
        else:
            raise PeakListError(f"msms must be (m/z, intensity) pairs or text 'mz:I,...', not {msms!r}")
        flat = array.array("d")
        for mz, intensity in pairs:
            flat.append(mz)
            flat.append(intensity)
    _check_values(flat)
    return flat


def _numpy_peaks(msms: object) -> Optional[array.array]:
    shape = getattr(msms, "shape", None)
    if shape is None or getattr(msms, "dtype", None) is None:
        return None
    import numpy

    values = numpy.asarray(msms)
    if values.ndim != 2 or values.shape[1] != 2 or values.dtype.kind not in "iuf":
        raise PeakListError(f"msms as an array must be n x 2 numbers, not shape {values.shape} of {values.dtype}")
    flat = numpy.ascontiguousarray(values, dtype=numpy.float64).ravel()
    bad = ~(numpy.isfinite(flat[0::2]) & (flat[0::2] > 0) & numpy.isfinite(flat[1::2]) & (flat[1::2] >= 0))
    if bad.any():
        index = int(numpy.argmax(bad))
        raise PeakListError(_bad_peak(index, flat[2 * index], flat[2 * index + 1]))
    return array.array("d", flat.tobytes())


def _bad_peak(index: int, mz: float, intensity: float) -> str:
    return (f"msms peak {index + 1}: m/z must be a finite number > 0 and intensity a finite number >= 0, "
            f"not ({mz!r}, {intensity!r})")


def _check_values(flat: array.array) -> None:
    for i in range(0, len(flat), 2):
        mz, intensity = flat[i], flat[i + 1]
        if not (math.isfinite(mz) and mz > 0 and math.isfinite(intensity) and intensity >= 0):
            raise PeakListError(_bad_peak(i // 2, mz, intensity))


def _pair_peak(item: object, index: int) -> tuple[float, float]:
    if isinstance(item, (str, bytes)) or not hasattr(item, "__len__") or len(item) != 2:  # type: ignore[arg-type]
        raise PeakListError(f"msms peak {index + 1}: expected an (m/z, intensity) pair, not {item!r}")
    values = []
    for value in item:  # type: ignore[attr-defined]
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise PeakListError(f"msms peak {index + 1}: m/z and intensity must be numbers, not {value!r}")
        try:
            values.append(float(value))
        except OverflowError:
            raise PeakListError(f"msms peak {index + 1}: {value!r} is too large") from None
    return values[0], values[1]


def ion_counts(formula: Union[str, Mapping[str, int]],
               adduct: Optional[str]) -> tuple[Optional[dict[str, int]], int]:
    """The atoms of the precursor ion of ``formula`` (of M) as ``adduct``, and
    its charge: k * M plus the added atoms less the lost ones; None for the
    atoms when the adduct loses atoms that k * M lacks.

    >>> ion_counts("C6H12O6", "[M+Na]+")
    ({'C': 6, 'H': 12, 'Na': 1, 'O': 6}, 1)
    """
    counts = dict(parse_formula(formula) if isinstance(formula, str) else formula)
    if adduct is None:
        raise SumformError("an MS/MS spectrum needs the precursor's adduct (e.g. [M+H]+), not None")
    ion = parse_adduct(adduct)
    if ion.charge == 0:
        raise SumformError(f"an MS/MS precursor must be charged, not {adduct!r}")
    atoms = {name: ion.molecules * n for name, n in counts.items()}
    for parts, sign in ((ion.added, 1), (ion.lost, -1)):
        for name, n in parts:
            atoms[name] = atoms.get(name, 0) + sign * n
    if any(n < 0 for n in atoms.values()):
        return None, ion.charge
    return {name: atoms[name] for name in hill_order(atoms) if atoms[name]}, ion.charge


def _candidate_parts(candidate: object, adduct: Optional[str]) -> tuple[object, Optional[str]]:
    if isinstance(candidate, (str, dict)):
        return candidate, adduct
    counts = getattr(candidate, "counts", None)
    if counts is not None:
        return counts, getattr(candidate, "adduct", None) or adduct
    if isinstance(candidate, tuple) and len(candidate) == 2:
        return candidate[0], candidate[1]
    raise SumformError(f"a candidate must be a formula, a counts mapping, a (formula, adduct) pair or a Candidate, "
                     f"not {candidate!r}")


def score_msms(candidates: Iterable[object], msms: Msms, precursor_mz: Optional[float] = None, *,
               adduct: Optional[str] = None, scorer: str = DEFAULT_SCORER, instrument: str = "orbitrap",
               msms_settings: Optional[Mapping[str, Any]] = None) -> list[MsmsMatch]:
    """Each candidate scored against one MS/MS spectrum, in the candidates'
    order.

    ``candidates``: formulas of M (text or counts mapping, with ``adduct``),
    ``(formula, adduct)`` pairs, or ``Candidate`` values (their counts and
    adduct). ``msms``: the fragment spectrum (see ``parse_msms``).
    ``precursor_mz``: the measured precursor m/z; peaks at or above it (less
    ``precursor_margin``) are not fragments; None: each candidate's own ion
    m/z. ``scorer``: ``"tree"``, ``"explained"`` or ``"genform"``;
    ``instrument`` picks the defaults of ``msms_settings(instrument)``,
    ``msms_settings`` (a mapping) overrides them. A candidate whose ion
    cannot exist (``[M-H]-`` of a formula without H) scores -inf.

    >>> peaks = "120.0808:100, 103.0542:8, 91.0542:15"
    >>> right, wrong = score_msms(["C9H11NO2", "C5H13NO2S"], peaks, 166.0863, adduct="[M+H]+")
    >>> right.msms_score > wrong.msms_score, right.explained_intensity
    (True, 1.0)
    """
    if scorer not in SCORERS:
        raise SumformError(f"msms scorer must be one of {', '.join(SCORERS)}, not {scorer!r}")
    settings = _checked_settings(instrument, msms_settings)
    peaks = parse_msms(msms)
    if precursor_mz is not None and (isinstance(precursor_mz, bool) or not isinstance(precursor_mz, numbers.Real)
                                     or not math.isfinite(precursor_mz) or precursor_mz <= 0):
        raise SumformError(f"precursor_mz must be a finite number > 0, not {precursor_mz!r}")
    ions = [ion_counts(*_candidate_parts(c, adduct)) for c in candidates]
    results: list[Optional[MsmsMatch]] = [None if ion[0] is not None else NO_ION for ion in ions]
    for charge, members in _by_charge(ions).items():
        _score_group(ions, members, charge, peaks, precursor_mz, scorer, settings, results)
    return results  # type: ignore[return-value]


def _by_charge(ions: list[tuple[dict[str, int], int]]) -> dict[int, list[int]]:
    groups: dict[int, list[int]] = {}
    for index, (atoms, charge) in enumerate(ions):
        if atoms is not None:
            groups.setdefault(charge, []).append(index)
    return groups


def _score_group(ions: list, members: list[int], charge: int, peaks: array.array, precursor_mz: Optional[float],
                 scorer: str, settings: dict, results: list) -> None:
    names = hill_order({name for i in members for name in ions[i][0]})
    masses = [MASSES[name] for name in names]
    valences = [valence_of(name) for name in names]
    rows = [[ions[i][0].get(name, 0) for name in names] for i in members]
    # Without a measured precursor, each candidate's own ion bounds its fragments.
    cuts = [precursor_mz] if precursor_mz is not None else [_ion_mz(row, masses, charge) for row in rows]
    for cut_index, cut in enumerate(cuts):
        chosen = range(len(members)) if precursor_mz is not None else [cut_index]
        kept, scored = _core.msms_score(names, masses, valences, [rows[k] for k in chosen], charge, peaks, cut,
                                        scorer, settings)
        for k, (score, explained, fragments) in zip(chosen, scored):
            results[members[k]] = _match(names, rows[k], kept, score, explained, fragments)


def _ion_mz(row: Sequence[int], masses: Sequence[float], charge: int) -> float:
    mass = math.fsum(n * m for n, m in zip(row, masses))
    return (mass - charge * ELECTRON_MASS) / abs(charge)


def _match(names: Sequence[str], precursor: Sequence[int], kept: tuple, score: float, explained: float,
           fragments: tuple) -> MsmsMatch:
    if not kept:
        return NO_FRAGMENTS
    made = []
    for peak, counts, theoretical, parent in fragments:
        mz, intensity = kept[peak]
        above = precursor if parent < 0 else fragments[parent][1]
        made.append(Fragment(mz, intensity, _hill(names, counts), _hill(names, [a - b for a, b in zip(above, counts)]),
                             (mz - theoretical) / theoretical * 1e6, None if parent < 0 else parent))
    return MsmsMatch(score, explained, tuple(made))


def _hill(names: Sequence[str], counts: Sequence[int]) -> str:
    return hill({name: n for name, n in zip(names, counts) if n})
