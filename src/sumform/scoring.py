"""Isotope patterns of ions, and scores of candidates against measured peaks.

The patterns and the isotope score are the core's (IsoSpec's fine structure
merged to the instrument's resolving power; a SIRIUS-like log-likelihood of
the measured peaks: per peak ln erfc(|dm| / (sqrt2 sigma)) for the m/z and a
log-normal (or normal) term for the intensity, the prediction scaled by the
geometric mean of measured over predicted, and a penalty for the predicted
peaks that were not observed and the measured ones nothing explains). The monoisotopic
peak's mass term is part of it, so the isotope score already weighs the mass
error, on the instrument's mass accuracy.

A candidate's combined ``score`` (higher is better, a log-likelihood in
nats) is

    score = isotope_score - prior_penalty * (prior rules the formula fails)
                          - monoisotopic_penalty[0] * (of F, P and I, elements present)
                          - monoisotopic_penalty[1] * (atoms of F, P and I)
                          - formula_prior(M)

(the last term only with a prior: FORMULA_PRIOR's tables of element
counts, H/C, O/C, N/C and unsaturation, fitted on HMDB's formulas), and
the rules of ``prior`` (default ``golden``: element counts, H/C, heteroatom
ratios, the multiple-element limits; and P with fewer than three O + S per
atom, PHOSPHORUS_LIGANDS, counts as one more) acting as a prior, not as a
filter: a formula that breaks one is kept, at e^-prior_penalty the odds (3
nats by default); the monoisotopic F, P and I, which the pattern cannot count, cost
2 nats per element present and 0.3 per atom by default. Candidates
outside the shortlist that gets the fine structure (see ``score_settings``)
have isotope_score and score -inf and follow in order of their pre-score.
"""

from __future__ import annotations

import bisect
import functools
import itertools
import math
import numbers
import warnings
from typing import TYPE_CHECKING

from . import _core
from .adducts import NEUTRAL, parse_adduct
from .elements import BARE_RANGES, DEFAULT_ELEMENTS, Alphabet, parse_elements
from .errors import PeakListError, SumformError
from .formula import parse_charged_formula
from .rules import Composition, Judge, resolve

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any, Optional, Union

    from .adducts import Ion
    from .elements import ElementRanges
    from .rules import RuleNames

    Peaks = Union[str, Sequence[Sequence[float]]]

INSTRUMENTS = ("orbitrap", "qtof")
DEFAULT_PRIOR = "golden"
# Nats lost per prior rule a formula fails: each such formula is taken to be
# e^-3 (about 1/20) as likely a priori as one that passes, so that an isotope
# pattern decides only when it is clearly better.
DEFAULT_PRIOR_PENALTY = 3.0
# F, P and I have one stable isotope each: the pattern cannot count them, and
# combinations of them fill almost any mass defect, so that F- and P-rich
# formulas fit a pattern as well as the right one. Most known compounds hold
# none of the three, and fewer still two of them: each of them present costs
# 2 nats (prior odds of about 1/7), each of its atoms 0.3 more.
MONOISOTOPIC = ("F", "P", "I")
DEFAULT_MONOISOTOPIC_PENALTY = (2.0, 0.3)
# Phosphorus in known compounds is mostly P(V) of phosphates, phosphonates,
# thiophosphates and their esters and anhydrides, bound to at least three O
# or S; phosphinates (two) and phosphine oxides (one) are rare: 13 of HMDB's
# 41,125 formulas with P have fewer than 3 O + S per P. Most of a search's
# P-bearing decoys lack those O: a formula with fewer fails as a prior rule.
PHOSPHORUS_LIGANDS = 3
# The formula prior: log-odds that a candidate formula is a known compound
# rather than one of the decoys a search of its mass produces, as a sum of
# per-feature tables (nats, the likeliest bin of each 0): counts of N, P,
# S, F, Cl, Br and I, and H/C, O/C, N/C and rings plus double bonds per
# mass^(2/3) (SIRIUS's size-free measure of unsaturation), each binned: a
# value lies in the first bin whose upper edge exceeds it, the last bin is
# open (and holds the ratios of formulas without carbon). Fitted by
# bench/fit_prior.py as a conditional logit on the 9090 distinct HMDB 4.0
# formulas of 100-1000 Da (as Debian's openms-common ships them; lipids
# down-weighted, each 50 Da band weighing alike) against the decoys of a
# 5 ppm search of each mass, on top of the golden rules, the phosphorus
# term and the F, P and I penalty, which stay; then weighted by 0.75, the weight at which the
# tables fit MassBank's formulas best (HMDB is a metabolome, and other
# compound classes resemble it only in part). None of the project's
# benchmark compounds is among the fitted ones.
FORMULA_PRIOR: Mapping[str, tuple[tuple[float, ...], tuple[float, ...]]] = {
    "N": ((1, 2, 3, 4, 5, 6, 7),
        (0.00, -1.89, -1.38, -2.64, -2.29, -3.33, -3.20, -3.53)),
    "P": ((1, 2, 3),
        (0.00, -0.70, -1.12, -0.03)),
    "S": ((1, 2, 3),
        (0.00, -1.44, -3.01, -4.89)),
    "F": ((1, 2, 3, 4, 7),
        (0.00, -2.35, -3.00, -2.41, -4.09, -3.67)),
    "Cl": ((1, 2, 3),
        (0.00, -3.25, -4.37, -6.05)),
    "Br": ((1, 2),
        (0.00, -5.41, -6.99)),
    "I": ((1, 2),
        (0.00, -4.31, -3.01)),
    "H/C": ((0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.4, 2.6, 2.8, 3.0, 3.2),
        (-1.97, -2.33, -1.89, -0.81, -0.36, -0.27, -0.45, -0.52, 0.00, -0.08, -0.41, -0.76, -0.58, -0.57, -0.49, -0.37, -0.10)),
    "O/C": ((0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5),
        (-0.59, -0.21, 0.00, -0.13, -0.27, -0.48, -0.69, -0.98, -1.53, -1.60, -1.67, -1.54, -1.22, -0.66, -0.47, -1.06)),
    "N/C": ((0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 1.0),
        (-0.74, -0.76, -0.47, -0.43, 0.00, -0.06, -0.32, -0.67, -0.68, -0.62, -0.47, -0.97, -1.34, -1.41, -1.39, -1.46, -1.48, -1.49, -1.48, -1.44, -3.12)),
    "dbe/m^(2/3)": ((-0.03, 0.0, 0.03, 0.06, 0.09, 0.12, 0.15, 0.18, 0.21, 0.24, 0.27, 0.3, 0.33, 0.36, 0.39, 0.42, 0.45, 0.48),
        (-0.81, -0.75, -0.64, -0.56, -0.64, 0.00, -0.02, -0.03, -0.16, -0.55, -0.75, -1.28, -1.79, -2.37, -2.53, -2.69, -2.93, -3.06, -4.15)),
}
# The features the table reads of a composition.
_RATIO_FEATURES = {"H/C": "H", "O/C": "O", "N/C": "N"}


def score_settings(instrument: str = "orbitrap") -> dict[str, Any]:
    """The isotope score's settings for ``instrument`` (``orbitrap`` or
    ``qtof``), by the names ``find(score_settings=...)`` takes.

    >>> s = score_settings("qtof"); s["mass_ppm"], s["resolution"], s["intensity_model"]
    (10.0, 20000.0, 'log-normal')
    """
    _instrument(instrument)
    return _core.score_settings(instrument)


def _instrument(instrument: object) -> str:
    if not isinstance(instrument, str) or instrument not in INSTRUMENTS:
        raise SumformError(f"instrument must be one of {', '.join(INSTRUMENTS)}, not {instrument!r}", instrument)
    return instrument


def _settings(instrument: str, overrides: Optional[Mapping[str, Any]]) -> dict[str, Any]:
    if overrides is None:
        return {}
    if not hasattr(overrides, "items"):
        raise SumformError(f"score_settings must be a mapping, not {type(overrides).__name__}", overrides)
    known = _core.score_settings(instrument)
    checked: dict[str, Any] = {}
    for name, value in overrides.items():
        if name not in known:
            raise SumformError(f"unknown score setting {name!r}; settings are {', '.join(sorted(known))}", name)
        if name == "intensity_model":
            if value not in ("normal", "log-normal"):
                raise SumformError(f"intensity_model must be 'normal' or 'log-normal', not {value!r}", value)
        elif isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise SumformError(f"score setting {name} must be a number, not {value!r}", value)
        elif isinstance(known[name], int) and not isinstance(value, numbers.Integral):
            raise SumformError(f"score setting {name} must be an integer, not {value!r}", value)
        checked[name] = value
    # The core checks the ranges, naming the setting.
    _core.check_score_settings(instrument, checked)
    return checked


def _penalty(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (
            math.isfinite(value) and value >= 0):  # type: ignore[operator]
        raise SumformError(f"{what} must be a finite number >= 0, not {value!r}", value)
    return float(value)


def parse_peaks(peaks: Peaks) -> tuple[tuple[float, float], ...]:
    """Measured peaks as (m/z, intensity) pairs, from pairs or from text
    ``"609.2806:100,610.2840:37.2"``; checked: at least one, m/z ascending,
    every value a positive finite number. ``ValueError`` names the peak.

    >>> parse_peaks("609.2806:100, 610.2840:37.2")
    ((609.2806, 100.0), (610.284, 37.2))
    """
    if isinstance(peaks, str):
        pairs = [peak_text(text, i) for i, text in enumerate(peaks.split(",")) if text.strip() or i == 0]
    elif hasattr(peaks, "__iter__") and not isinstance(peaks, (bytes, dict)):
        pairs = [_peak_pair(item, i) for i, item in enumerate(peaks)]
    else:
        raise PeakListError(f"peaks must be (m/z, intensity) pairs or text 'mz:intensity,...', not {peaks!r}", peaks)
    # The core's checks, with the first peak as the query: emptiness, signs,
    # NaN and order, each named.
    first = pairs[0][0] if pairs else 1.0
    _core.check_peaks(pairs, first, math.inf)
    return tuple(pairs)


def peak_text(text: str, index: int, what: str = "peak", example: str = "609.2806:100") -> tuple[float, float]:
    """One peak of a peak list written as text, ``mz:intensity``; PeakListError
    naming ``what`` and its number (from 1) otherwise."""
    mz, colon, intensity = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return float(mz), float(intensity)
    except ValueError:
        raise PeakListError(f"{what} {index + 1}: expected mz:intensity such as {example}, "
                            f"not {text.strip()!r}", text) from None


def _peak_pair(item: object, index: int) -> tuple[float, float]:
    if isinstance(item, (str, bytes)) or not hasattr(item, "__len__") or len(item) != 2:  # type: ignore[arg-type]
        raise PeakListError(f"peak {index + 1}: expected an (m/z, intensity) pair, not {item!r}", item)
    values = []
    for value in item:  # type: ignore[attr-defined]
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise PeakListError(f"peak {index + 1}: m/z and intensity must be numbers, not {value!r}", value)
        try:
            values.append(float(value))
        except OverflowError:
            raise PeakListError(f"peak {index + 1}: {value!r} is too large", value) from None
    return values[0], values[1]


class Scorer:
    """The isotope scoring of one plan: peaks, instrument, settings and prior
    (without peaks, None: the prior and the settings alone)."""

    __slots__ = ("peaks", "instrument", "settings", "prior", "prior_penalty", "monoisotopic_penalty",
                 "formula_prior", "phosphorus_ligands", "_core_prior")

    def __init__(self, peaks: Optional[Peaks], instrument: str = "orbitrap",
                 settings: Optional[Mapping[str, Any]] = None,
                 prior: Optional[RuleNames] = DEFAULT_PRIOR, prior_penalty: float = DEFAULT_PRIOR_PENALTY,
                 monoisotopic_penalty: Optional[Sequence[float]] = DEFAULT_MONOISOTOPIC_PENALTY,
                 formula_prior: Optional[Mapping[str, Any]] = FORMULA_PRIOR) -> None:
        self.peaks = None if peaks is None else parse_peaks(peaks)
        self.instrument = _instrument(instrument)
        self.settings = _settings(self.instrument, settings)
        self.prior = () if prior is None else tuple(r for r in resolve(prior) if r.test is not None)
        self.prior_penalty = _penalty(prior_penalty, "prior_penalty")
        if monoisotopic_penalty is None:
            monoisotopic_penalty = DEFAULT_MONOISOTOPIC_PENALTY
        if isinstance(monoisotopic_penalty, str) or not hasattr(monoisotopic_penalty, "__len__") or len(
                monoisotopic_penalty) != 2:
            raise SumformError("monoisotopic_penalty must be (per element present, per atom), "
                             f"not {monoisotopic_penalty!r}", monoisotopic_penalty)
        self.monoisotopic_penalty = tuple(_penalty(value, "monoisotopic_penalty") for value in monoisotopic_penalty)
        # The formula prior and the phosphorus term are part of the prior:
        # prior=None turns them off.
        self.formula_prior = None if prior is None else formula_prior
        self.phosphorus_ligands = 0 if prior is None else PHOSPHORUS_LIGANDS
        self._core_prior = _core_prior_terms(self.prior, self.formula_prior)

    @property
    def penalties_in_core(self) -> bool:
        """Whether the core computes the penalties (cheaply, per row without
        the interpreter lock) rather than Python."""
        return self._core_prior is not None

    def check(self, measured: float, half_window: float) -> None:
        """Refuses peaks whose first lies outside the search window."""
        try:
            _core.check_peaks(self.peaks, measured, half_window)
        except ValueError as error:
            raise PeakListError(str(error), self.peaks) from None

    def score(self, alphabet: Alphabet, ion: Ion, rows: Any, measured: float,
              half_window: float) -> tuple[list[float], list[float], list[float]]:
        """Per row: the isotope score, the pre-score and the prior's penalty."""
        scores, prescores, penalties, _ = self.score_and_fit(alphabet, ion, rows, measured, half_window)
        return scores, prescores, penalties

    def score_and_fit(self, alphabet: Alphabet, ion: Ion, rows: Any, measured: float,
                      half_window: float) -> tuple[list[float], list[float], list[float], list[float]]:
        """Per row: the isotope score, the pre-score, the prior's penalty and
        the share of the measured intensity the pattern explains (NaN where
        no full score was computed)."""
        names, delta = ion_columns(alphabet, ion)
        try:
            scores, prescores, explained = _core.score_rows(names, rows, len(alphabet.names), ion.molecules, delta,
                                                            ion.charge, self.peaks, measured, half_window,
                                                            self.instrument, self.settings)
        except MemoryError as error:
            raise MemoryError(f"{error} to score the {ion.name} candidates of {measured}") from None
        # The prior only matters where the full score was computed.
        penalties = self.penalties(alphabet, ion, rows, [score > -math.inf for score in scores])
        return scores, prescores, penalties, explained

    def penalties(self, alphabet: Alphabet, ion: Ion, rows: Any, scored: Sequence[bool]) -> list[float]:
        """Per row the prior's penalty, 0.0 where not ``scored``."""
        judge = Judge(alphabet, ion)
        if not (self.prior or any(self.monoisotopic_penalty) or self.formula_prior or self.phosphorus_ligands):
            return [0.0] * len(scored)
        if self._core_prior is not None:
            rules, tables = self._core_prior
            return _core.prior_penalties(alphabet.names, alphabet.masses, alphabet.valences, judge.elements,
                                         judge.ambiguous, ion.parity,
                                         abs(ion.charge) if ion.kind == "intrinsic" else 0, rules,
                                         self.prior_penalty, MONOISOTOPIC, *self.monoisotopic_penalty,
                                         self.phosphorus_ligands, tables, rows, len(alphabet.names), scored)
        return self.python_penalties(judge, rows, scored)

    def python_penalties(self, judge: Judge, rows: Any, scored: Sequence[bool]) -> list[float]:
        """The penalties of ``penalties`` a Composition per row, as the prior
        defines them: the way for rules the core cannot judge, and the
        reference the core's values must equal."""
        penalties = [0.0] * len(scored)
        tests = [rule.test for rule in self.prior]
        for i, row in enumerate(rows):
            if scored[i]:
                composition = judge.composition(row)
                failed = sum(not test(composition) for test in tests)
                failed += phosphorus_short_of_ligands(composition, self.phosphorus_ligands)
                penalties[i] = self.prior_penalty * failed
                penalties[i] += monoisotopic_prior(composition, self.monoisotopic_penalty)
                if self.formula_prior:
                    penalties[i] += formula_prior(composition, self.formula_prior)
        return penalties


def _core_prior_terms(prior: Sequence[Any], tables: Optional[Mapping[str, Any]]) -> Optional[tuple[Any, Any]]:
    """The prior as the core computes it: the rules' core predicates and the
    tables as (kind, element, edges, log_odds), kind 0 a count, 1 a ratio
    to carbon, 2 dbe/m^(2/3); None when a rule has no core predicate or a
    table is not numbers the core can bin as Python does."""
    if any(rule.core is None and rule.name != "none" for rule in prior):
        return None
    rules = tuple(rule.core for rule in prior if rule.core is not None)
    core_tables = []
    try:
        for name, (edges, log_odds) in (tables or {}).items():
            edges, log_odds = tuple(map(_table_number, edges)), tuple(map(_table_number, log_odds))
            if len(log_odds) <= len(edges):
                return None
            if name in _RATIO_FEATURES:
                core_tables.append((1, _RATIO_FEATURES[name], edges, log_odds))
            elif name == "dbe/m^(2/3)":
                core_tables.append((2, "", edges, log_odds))
            else:
                core_tables.append((0, name, edges, log_odds))
    except (TypeError, ValueError):
        return None
    return rules, tuple(core_tables)


def _table_number(value: object) -> float:
    # Only a float or a small int compares and subtracts in the core as it
    # does in Python.
    if isinstance(value, float) or (isinstance(value, int) and not isinstance(value, bool)
                                    and abs(value) <= 2 ** 53):
        return float(value)
    raise TypeError(value)


# A fit is poor when the pattern leaves more than a tenth of the measured
# intensity unexplained, or its isotope score is below -4 nats a peak (a
# right formula at 8 % intensity and 2 ppm scatter averages about -1.5).
POOR_EXPLAINED = 0.9
POOR_SCORE_PER_PEAK = -4.0


def is_poor_fit(isotope_score: float, explained: float, peaks: int) -> bool:
    """Whether a pattern's fit to `peaks` measured peaks is poor (see
    POOR_EXPLAINED, POOR_SCORE_PER_PEAK)."""
    return not (explained >= POOR_EXPLAINED and isotope_score >= POOR_SCORE_PER_PEAK * peaks)


def poor_fit_flags(scores: Sequence[float], explained: Sequence[float], peaks: int) -> list[int]:
    """Per row 1 for a poor fit, 0 for a good one, -1 where no pattern was
    fitted (explained NaN, outside the shortlist)."""
    return [-1 if math.isnan(e) else int(is_poor_fit(s, e, peaks)) for s, e in zip(scores, explained)]


class PatternFit:
    """How well a candidate's isotope pattern fits measured peaks: its
    isotope score, the share of the measured intensity it explains, and
    whether the fit is poor (see POOR_EXPLAINED, POOR_SCORE_PER_PEAK)."""

    __slots__ = ("isotope_score", "explained", "poor")

    def __init__(self, isotope_score: float, explained: float, peaks: int) -> None:
        self.isotope_score = isotope_score
        self.explained = explained
        self.poor = is_poor_fit(isotope_score, explained, peaks)

    def __repr__(self) -> str:
        return (f"PatternFit(isotope_score={self.isotope_score:.2f}, explained={self.explained:.3f}, "
                f"poor={self.poor})")


def pattern_fit(formula: str, adduct: Optional[str], peaks: Peaks, instrument: str = "orbitrap",
                settings: Optional[Mapping[str, Any]] = None) -> PatternFit:
    """The fit of the pattern of ``formula`` as the ion ``adduct`` (None:
    neutral) to measured ``peaks``, with the instrument's score settings.

    >>> fit = pattern_fit("C9H10Cl2N2O", "[M+H]+",
    ...                   "233.0242:100,233.6:3,234.0276:9.6,235.0215:63.9,236.0250:6.4,237.0181:10")
    >>> round(fit.explained, 3), fit.poor
    (0.984, False)
    """
    pairs = parse_peaks(peaks)
    ion = NEUTRAL if adduct is None else parse_adduct(adduct)
    counts, _ = parse_charged_formula(formula)
    alphabet = Alphabet.of(counts)
    names, delta = ion_columns(alphabet, ion)
    checked = _settings(_instrument(instrument), settings)
    # The first peak is the query: its own window holds it.
    row = [counts[name] for name in alphabet.names]
    scores, _, explained = _core.score_rows(names, [row], len(alphabet.names), ion.molecules, delta, ion.charge,
                                            pairs, pairs[0][0], math.inf, instrument, checked)
    return PatternFit(scores[0], explained[0] if scores[0] > -math.inf else 0.0, len(pairs))


def monoisotopic_prior(c: Composition, penalty: tuple[float, float]) -> float:
    """The penalty of the elements with one stable isotope, which the pattern
    cannot count: per element present, and per atom of them."""
    present = atoms = 0
    for element in MONOISOTOPIC:
        n = c.counts.get(element, 0)
        present += n > 0
        atoms += n
    return penalty[0] * present + penalty[1] * atoms


def phosphorus_short_of_ligands(c: Composition, ligands: int = PHOSPHORUS_LIGANDS) -> bool:
    """Whether a formula's P has fewer than ``ligands`` O and S per atom
    (see PHOSPHORUS_LIGANDS; 0: never).

    >>> [phosphorus_short_of_ligands(Composition.of(f)) for f in ("C9H11Cl3NO3PS", "C18H23N2OP", "C6H12O6")]
    [False, True, False]
    """
    phosphorus = c.counts.get("P", 0)
    return phosphorus > 0 and c.counts.get("O", 0) + c.counts.get("S", 0) < ligands * phosphorus


def formula_prior(c: Composition, tables: Mapping[str, Any] = FORMULA_PRIOR) -> float:
    """The penalty (nats, >= 0) of a formula of M by the prior's tables (see
    FORMULA_PRIOR): minus the sum of each feature's log-odds.

    >>> [round(formula_prior(Composition.of(f)), 2) for f in ("C9H10Cl2N2O", "ClFH6N10S")]
    [6.25, 15.41]
    """
    carbon = c.counts.get("C", 0)
    total = 0.0
    for name, (edges, log_odds) in tables.items():
        if name in _RATIO_FEATURES:
            value = c.counts.get(_RATIO_FEATURES[name], 0) / carbon if carbon else math.inf
        elif name == "dbe/m^(2/3)":
            value = c.dbe / c.mass ** (2 / 3) if c.mass > 0 else 0.0
        else:
            value = c.counts.get(name, 0)
        # The same small tolerance the fit bins with: a ratio of exactly an
        # edge (H/C = 2.0) lies above it whatever the division rounded to.
        total -= log_odds[bisect.bisect_right(edges, value + 1e-9)]
    return total


def ion_columns(alphabet: Alphabet, ion: Ion) -> tuple[list[str], list[int]]:
    """The atom names of the ion's formula (the alphabet's, then the adduct's
    others) and the adduct's counts added to k * M in those columns."""
    names = list(alphabet.names)
    delta = [0] * len(names)
    for atoms, sign in ((ion.added, 1), (ion.lost, -1)):
        for name, count in atoms:
            if name not in names:
                names.append(name)
                delta.append(0)
            delta[names.index(name)] += sign * count
    return names, delta


def isotope_pattern(formula: str, adduct: Optional[str] = None, resolution: Optional[float] = None,
                    instrument: str = "orbitrap") -> list[tuple[float, float]]:
    """The isotope pattern of ``formula`` (of M) as the ion ``adduct`` (the
    neutral molecule when None): the peaks an instrument of resolving power
    ``resolution`` (default that of ``instrument``) shows, as (m/z,
    intensity) pairs, m/z ascending, the highest peak 100, peaks below 0.1 %
    of it left out. The m/z carry the ion's electrons. A charged formula
    (``[C5H14NO]+``) without an adduct is that ion. A formula whose fine
    structure needs more than 2^21 isotopologues (dozens of Cl, Br or S, a
    large protein with metals) gets its pattern aggregated on a grid of an
    eighth of the peak width instead, in bounded memory; Ctrl-C ends the
    computation, which does not hold the interpreter lock.

    >>> [(round(mz, 4), round(i, 1)) for mz, i in isotope_pattern("C6H12O6", "[M+H]+")][:3]
    [(181.0707, 100.0), (182.0741, 6.9), (183.0752, 1.4)]
    """
    counts, charge = parse_charged_formula(formula)
    if adduct is None and charge:
        # A charged formula (MassBank's [C27H31O15]+) is the ion itself.
        adduct = f"[M]{abs(charge) if abs(charge) > 1 else ''}{'+' if charge > 0 else '-'}"
    ion = NEUTRAL if adduct is None else parse_adduct(adduct)
    if resolution is None:
        resolution = score_settings(instrument)["resolution"]
    elif isinstance(resolution, bool) or not isinstance(resolution, numbers.Real) or not resolution > 0:
        raise SumformError(f"resolution must be a positive number, not {resolution!r}", resolution)
    alphabet = Alphabet.of(counts)
    names, delta = ion_columns(alphabet, ion)
    ion_counts = [ion.molecules * counts[name] + d if name in counts else d for name, d in zip(names, delta)]
    for name, n in zip(names, ion_counts):
        if n < 0:
            raise SumformError(f"the ion {ion.name} of {formula} would have {n} {name}", formula)
    try:
        peaks = _core.isotope_pattern(names, ion_counts, ion.charge, float(resolution))
    except MemoryError as error:
        raise MemoryError(f"{error} of {formula}" + ("" if adduct is None else f" as {ion.name}")) from None
    return [(mz, 100.0 * intensity) for mz, intensity in peaks]


# ---------------------------------------------------------------- elements the pattern calls for

# Natural abundances (IUPAC) of the heavy isotopes that mark an element in a
# pattern, relative to the lightest: per atom, the M+2 (and M+1) ratios.
_CL_M2 = 0.2424 / 0.7576
_BR_M2 = 0.4931 / 0.5069
_S_M1, _S_M2 = 0.0075 / 0.9499, 0.0425 / 0.9499
_SI_M1, _SI_M2 = 0.0467 / 0.9223, 0.0310 / 0.9223
_C_M1 = 0.0107 / 0.9893
_MOST_MARKED = (6, 4, 8, 4)  # Cl, Br, Si, S tried
# What an element present adds to the misfit (a sum of squared z-scores,
# -2 ln of a likelihood): -2 ln of its prior odds, from the share of the
# 593 MassBank compounds of the project's set that hold it (S 12.6 %, Cl
# 10.3 %, Br 0.5 %; Si in none, taken as 1 %).
_ELEMENT_COSTS = (4.3, 10.6, 9.2, 3.9)  # Cl, Br, Si, S
_STEPS = 9  # M to M+8: four Br


class ElementHint:
    """An element the isotope pattern calls for, with the peak ratios that
    call for it and its fitted atom count."""

    __slots__ = ("element", "count", "evidence")

    def __init__(self, element: str, count: int, evidence: str) -> None:
        self.element, self.count, self.evidence = element, count, evidence

    def __repr__(self) -> str:
        return f"ElementHint({self.element!r}, {self.count}, {self.evidence!r})"


def _ratios(pairs: Sequence[tuple[float, float]], charge: int) -> list[float]:
    """Intensity at M+k (k = 0..8 isotope steps, peaks within 0.15 u of
    the step summed) relative to the first peak."""
    step = 1.0 / max(1, abs(charge))
    first_mz, first = pairs[0]
    ratios = [0.0] * _STEPS
    for mz, intensity in pairs:
        k = round((mz - first_mz) / step)
        if k < len(ratios) and abs(mz - first_mz - k * step) <= 0.15 * step:
            ratios[k] += intensity / first
    return ratios


@functools.lru_cache(maxsize=None)
def _polynomial(isotopes: tuple[float, ...], atoms: int) -> list[float]:
    """Ratios to M, M to M+8, of `atoms` atoms whose heavier isotopes have
    `isotopes` (M+1, M+2) ratios to the lightest."""
    out = [1.0] + [0.0] * (_STEPS - 1)
    for _ in range(atoms):
        out = _times(out, [1.0, *isotopes] + [0.0] * (_STEPS - 1 - len(isotopes)))
    return out


def _times(a: list[float], b: list[float]) -> list[float]:
    return [sum(a[i] * b[k - i] for i in range(k + 1)) for k in range(len(a))]


# Per marked element, its heavier isotopes' (M+1, M+2) ratios to the lightest.
_MARKS = {"Cl": (0.0, _CL_M2), "Br": (0.0, _BR_M2), "Si": (_SI_M1, _SI_M2), "S": (_S_M1, _S_M2)}


@functools.lru_cache(maxsize=None)
def _marks(counts: tuple[int, ...]) -> tuple[float, ...]:
    """The ratios to M of these counts of the marked elements alone."""
    product = [1.0] + [0.0] * (_STEPS - 1)
    for n, isotopes in zip(counts, _MARKS.values()):
        if n:
            product = _times(product, _polynomial(isotopes, n))
    return tuple(product)


def _marked(r: list[float], counts: tuple[int, ...], most_organic: float) -> Optional[list[float]]:
    """The ratios of a pattern with these counts of the marked elements on
    an organic rest that gives the rest of M+1 (and M+2 of M+1^2 / 2); None
    if they alone give more M+1 than measured, or leave the rest more than
    `most_organic`."""
    marks = _marks(counts)
    rest = r[1] - marks[1]
    if not 0.0 <= rest <= most_organic:
        return None
    # The organic rest's M, M+1 and M+2 on the marked elements' pattern.
    half = rest * rest / 2
    return [marks[k] + (rest * marks[k - 1] if k >= 1 else 0.0) + (half * marks[k - 2] if k >= 2 else 0.0)
            for k in range(_STEPS)]


def pattern_elements(peaks: Peaks, charge: int = 1) -> list[ElementHint]:
    """The elements among Cl, Br, S and Si that a measured pattern (first
    peak monoisotopic) calls for: the counts of Cl, Br, Si and S whose
    pattern, on an organic rest that gives the rest of M+1 (no more than
    the carbons the mass holds give), fits M+2 to M+8 best (each element present costing a little, the fewest atoms among
    equals). Read as SIRIUS reads its alphabet from the pattern.

    >>> [(h.element, h.count) for h in pattern_elements(
    ...     "233.0242:100,234.0276:9.6,235.0215:63.9,236.0250:6.4,237.0181:10")]
    [('Cl', 2)]
    """
    pairs = parse_peaks(peaks)
    r = _ratios(pairs, charge)

    def misfit(predicted: list[float]) -> float:
        return sum(((p - o) / (0.02 + 0.15 * o)) ** 2 for p, o in zip(predicted[2:], r[2:]))

    # The most M+1 an organic rest of the ion's mass gives: all of it C,
    # and 2 % of M for N, H, O and the noise on M+1.
    most_organic = 1.1 * _C_M1 * pairs[0][0] * max(1, abs(charge)) / 12.0 + 0.02
    fits = {}
    for counts in itertools.product(*(range(most + 1) for most in _MOST_MARKED)):
        predicted = _marked(r, counts, most_organic)
        if predicted is not None:
            fits[counts] = predicted
    if not fits:
        return []
    # Each element present must pay its way: its M+2 is what O and noise on
    # the organic rest can mimic in part.
    best = min(fits, key=lambda counts: (
        misfit(fits[counts]) + sum(cost for n, cost in zip(counts, _ELEMENT_COSTS) if n), sum(counts)))
    ratios = {"Cl": (2, 4), "Br": (2, 4), "Si": (1, 2), "S": (2,)}
    return [ElementHint(element, n, ", ".join(f"M+{k}/M = {r[k]:.2f}" for k in ratios[element]))
            for element, n in zip(_MARKS, best) if n]


_HALOGENS = ("Cl", "Br")


class PatternElementWarning(UserWarning):
    """The isotope pattern calls for an element the element set lacks.

    >>> import warnings
    >>> from sumform import find
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     _ = find(233.0242, ppm=5, adduct="M+H", elements="C0-20 H0-40 N0-4 O0-4",
    ...              peaks="233.0242:100,234.0276:9.6,235.0215:63.9,236.0250:6.4,237.0181:10")
    >>> str(caught[0].message)[:54]
    'the isotope pattern calls for Cl (M+2/M = 0.64, M+4/M '
    """


def ranges_for_pattern(elements: ElementRanges, peaks: Optional[Peaks],
                       charge: int = 1) -> dict[str, tuple[int, int]]:
    """The element ranges of a search with measured ``peaks``: those of
    ``elements``; when that is the default set (the caller fixed none), with
    every element the pattern calls for (see ``pattern_elements``) added at
    its range of ``BARE_RANGES``; otherwise a ``PatternElementWarning`` for
    each element the pattern calls for that the set lacks, naming the peak
    ratios that call for it."""
    ranges = parse_elements(elements)
    if peaks is None:
        return ranges
    chosen = elements is not DEFAULT_ELEMENTS
    hints = pattern_elements(peaks, charge)
    if not chosen and any(hint.element in _HALOGENS for hint in hints):
        # Cl and Br patterns resemble each other's mixtures (BrCl against
        # Cl3 at 10 % noise): either calls for both.
        hints += [ElementHint(element, 1, "") for element in _HALOGENS]
    for hint in hints:
        low, high = ranges.get(hint.element, (0, 0))
        if high >= hint.count:
            continue
        wide = (low, max(hint.count, BARE_RANGES[hint.element][1]))
        if chosen:
            warnings.warn(f"the isotope pattern calls for {hint.element} ({hint.evidence}: {hint.count} "
                          f"{hint.element}), which the element set lacks; add it, e.g. "
                          f"{hint.element}{wide[0]}-{wide[1]}", PatternElementWarning, stacklevel=5)
        else:
            ranges[hint.element] = wide
    return parse_elements(ranges)
