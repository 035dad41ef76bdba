"""The query of a search: its window on the measured value, its alphabet and
ranges, its dbe window and its ions with their judges. Frozen: a plan for
other ions is another query."""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, NamedTuple

from . import _checks, _core
from ._decomposers import decomposer_for
from .adducts import ions_for
from .elements import Alphabet, element_of, hill_key, parse_valences
from .errors import ElementsError, SumformError
from .rules import Judge, resolve
from .scoring import ranges_for_pattern

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Optional, Union

    from .adducts import Ion
    from .elements import ElementRanges
    from .rules import RuleNames
    from .scoring import Peaks

    Adducts = Union[str, Sequence[str], None]

_ANY_PARITY = -1
# The empty formula, of mass 0, is never a candidate: no window of M starts below this.
_LEAST_MASS = 5e-324
# A Window as Window(...) makes it, without the call into the namedtuple's
# Python __new__: find in a loop makes one per ion for every mass.
_Window = _core.Window
_new_tuple = tuple.__new__


class WindowStep(NamedTuple):
    """What an ion's rules leave to its window of M while M's least mass
    lies in one step: the window's fields after its mass bounds, and
    whether Python has rules left to test on its rows."""

    parity: int
    dbe_min: float
    filter: object  # a rule_filter(), or whether to apply the legacy filter
    row_limit: int
    tested: bool


class IonSteps(NamedTuple):
    """An ion's WindowSteps, as the core's chunk_windows takes them: step j
    holds where M's least mass lies above j of the thresholds (ascending)."""

    ion: _core.Ion
    thresholds: tuple[float, ...]
    steps: list[WindowStep]


@dataclasses.dataclass(frozen=True)
class IonJudge:
    """An ion's judge and the part of its rules the search applies itself."""

    judge: Judge
    parity: int
    dbe_min: float
    legacy_seven: bool


@dataclasses.dataclass(frozen=True)
class Query:
    """A validated query: the same for every measured value of a batch."""

    ppm: Optional[float]
    tolerance: Optional[float]
    alphabet: Alphabet
    ranges: tuple[int, ...]
    # Columns of carbon atoms, and all columns in Hill order with and without carbon.
    hill_columns: tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]
    dbe_min: float
    dbe_max: float
    rules: tuple
    ions: tuple[Ion, ...]
    judges: tuple[IonJudge, ...]
    # Each ion as the core's candidate writers take it: m/z terms, name ("" for
    # a neutral search) and index.
    core_ions: tuple[_core.Ion, ...]
    neutral_search: bool
    # The core's search of the alphabet within the ranges; it owns its tables.
    decomposer: _core.Decomposer = dataclasses.field(compare=False, repr=False)

    @classmethod
    def of(cls, *, ppm: Optional[float], tolerance: Optional[float], elements: ElementRanges,
           valences: Optional[Mapping[str, int]], dbe: Optional[Sequence[Optional[float]]], charge: int,
           adduct: Adducts, rule: RuleNames, peaks: Optional[Peaks] = None) -> Query:
        ppm, tolerance = _checks.positive(ppm, "ppm"), _checks.positive(tolerance, "tolerance")
        if ppm is None and tolerance is None:
            raise SumformError("give ppm or tolerance (or both: the wider window holds)")
        ions = ions_for(adduct, _checks.charge(charge))
        # With peaks, the pattern may add elements to the default set.
        pattern_charge = ions[0].charge if ions and ions[0].charge else 1
        ranges = {name: bounds for name, bounds in ranges_for_pattern(elements, peaks, pattern_charge).items()
                  if bounds[1] > 0}
        if not ranges:
            raise ElementsError("empty alphabet: every element range is 0-0", elements)
        alphabet = Alphabet.of(ranges, parse_valences(valences))
        dbe_min, dbe_max = _checks.dbe_window(dbe)
        rules = resolve(rule)
        bounds = tuple(bound for name in alphabet.names for bound in ranges[name])
        hill_columns = _hill_columns(alphabet.names)
        return cls(ppm, tolerance, alphabet, bounds, hill_columns, dbe_min, dbe_max, rules,
                   *_ion_parts(alphabet, ions, rules, dbe_min), decomposer_for(alphabet, bounds, hill_columns))

    def with_ions(self, adduct: Adducts, charge: int = 0) -> Query:
        """The same query for other ions (e.g. the adduct of one row of a table)."""
        ions = ions_for(adduct, _checks.charge(charge))
        ions, judges, core_ions, neutral = _ion_parts(self.alphabet, ions, self.rules, self.dbe_min)
        return dataclasses.replace(self, ions=ions, judges=judges, core_ions=core_ions, neutral_search=neutral)

    def window(self, measured: float) -> tuple[float, float]:
        """[low, high] of the measured value: +- the wider of the two tolerances."""
        half = 0.0 if self.tolerance is None else self.tolerance
        if self.ppm is not None:
            half = max(half, measured * (self.ppm * 1e-6))
        return measured - half, measured + half

    def half_window(self, measured: float) -> float:
        low, high = self.window(measured)
        return (high - low) / 2

    def lowest_masses(self, measured: float) -> list[float]:
        """The least mass of M for each ion."""
        low, high = self.window(measured)
        return [max(mass_window(ion, low, high)[0], _LEAST_MASS) for ion in self.core_ions]

    def core_windows(self, measured: float, row_limits: tuple[int, int]) -> tuple[list[_core.Window], bool]:
        """For each ion, in the order of core_ions, the core's Window of M:
        its mass bounds, the rules' search hints and the core's predicates
        of the rest; and whether no rule is left for Python to test on the
        rows. `row_limits[untested]` is the most rows a window's search keeps."""
        low, high = self.window(measured)
        windows = []
        untested = True
        for ion, hints in zip(self.core_ions, self.judges):
            mass_low, mass_high = mass_window(ion, low, high)
            if _LEAST_MASS > mass_low:  # max(mass_low, _LEAST_MASS) without a call per ion
                mass_low = _LEAST_MASS
            needed = hints.judge.for_masses_above(mass_low)
            # Tests left to Python; the core's predicates of the rest go in the window.
            tested = bool(needed.tests)
            untested = untested and not tested
            windows.append(_new_tuple(_Window, (mass_low, mass_high, hints.parity, hints.dbe_min,
                                                needed.window_filter, row_limits[not tested])))
        return windows, untested

    def window_steps(self, row_limits: tuple[int, int]) -> list[IonSteps]:
        """What core_windows takes from each ion's rules, for the core's
        chunk_windows: per ion its IonSteps."""
        ions = []
        for ion, hints in zip(self.core_ions, self.judges):
            thresholds = hints.judge.mass_steps()
            # A mass of each step: its upper threshold, or one just above the last.
            masses = thresholds + (math.nextafter(thresholds[-1], math.inf),) if thresholds else (1.0,)
            steps = []
            for mass in masses:
                needed = hints.judge.for_masses_above(mass)
                tested = bool(needed.tests)
                steps.append(WindowStep(hints.parity, hints.dbe_min, needed.window_filter, row_limits[not tested],
                                        tested))
            ions.append(IonSteps(ion, thresholds, steps))
        return ions

    def chunk_windows(self, values: Sequence[object], steps: list[IonSteps]) -> list:
        """Per value, a PreparedValue of core_windows' windows by one core
        call, with the steps of window_steps, rows_are_result where no rule
        is left to test on its rows; None for a value that is not a float in
        (0, inf) (Python checks it)."""
        return _core.chunk_windows(values, self.ppm, self.tolerance, steps)


def _ion_parts(alphabet: Alphabet, ions: list[Ion], rules: tuple,
               dbe_min: float) -> tuple[tuple, tuple[IonJudge, ...], tuple[_core.Ion, ...], bool]:
    """The ions with their judges and as the core takes them, and whether the search is neutral."""
    judges = []
    for ion in ions:
        judge = Judge(alphabet, ion, rules)
        hints = judge.hints
        judges.append(IonJudge(judge, _ANY_PARITY if hints.parity is None else hints.parity,
                               dbe_min if hints.dbe_min is None else max(dbe_min, hints.dbe_min), hints.legacy_seven))
    core_ions = tuple(_core.Ion(ion.molecules, ion.added_mass, ion.lost_mass, ion.charge,
                                "" if ion.kind == "neutral" else ion.name, index) for index, ion in enumerate(ions))
    neutral = len(ions) == 1 and ions[0].charge == 0 and ions[0].kind == "neutral"
    return tuple(ions), tuple(judges), core_ions, neutral


def mass_window(ion: _core.Ion, low: float, high: float) -> tuple[float, float]:
    """M's window for the ion's window of m/z [low, high] (Ion.mass_window's,
    bisected by the core)."""
    if ion.molecules == 1 and ion.charge == 0 and ion.added == 0.0 and ion.lost == 0.0:
        # mz(M) is M itself: the window needs no bisection.
        return max(low, 0.0), high
    return _core.ion_mass_window(ion, low, high)


def _hill_columns(names: Sequence[str]) -> tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]:
    carbon = tuple(i for i, name in enumerate(names) if element_of(name) == "C")
    with_carbon, without_carbon = (
        tuple(sorted(range(len(names)), key=lambda i: hill_key(names[i], carbon_first))) for carbon_first in (True, False)
    )
    return carbon, with_carbon, without_carbon
