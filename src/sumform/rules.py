"""Rules that a candidate formula must pass: one registry of small predicates.

Every rule judges the molecule M, the adduct removed (an intrinsically
charged ion such as ``[M]+`` is M itself, charged), with the valences of the
search's alphabet; isotopes count as their element. A rule has a name, a
one-line description and a test on a ``Composition``. Some rules can also be
applied inside the search, which then never produces the formulas they
reject (the parity and the dbe bound prune the enumeration); the test stays
their definition. The registry's tests also exist as predicates of the core,
which the search runs on each row it finds; a rule without one (a user's)
is tested here, row by row.

Rule sets name several rules at once: ``default`` (even-electron, rdbe,
senior), and ``golden`` and ``golden-extended``, the Seven Golden Rules of
Kind & Fiehn (BMC Bioinformatics 8:105, 2007) with their common (99.7 % of
known formulas) and extended (99.99 %) ratio ranges; the isotope rule of the
seven is the isotope score. Give ``rule`` as one name, a comma-separated
string or a list of names; they combine (a formula must pass all).

>>> [rule.name for rule in resolve("default")]
['even-electron', 'rdbe', 'senior']
>>> passes("C6H12O6"), passes("C3H148N2P2S"), passes("C3H148N2P2S", "nitrogen")
(True, False, True)
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from typing import TYPE_CHECKING

from .adducts import NEUTRAL, Ion
from .elements import _FROZEN, Alphabet, element_of
from .errors import SumformError

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence
    from typing import Optional, Union

    RuleNames = Union[str, Sequence[str]]

# Metals whose valence parity differs between their common oxidation states
# and bonding modes (Fe II/III, Co II/III, Cu I/II, Pt with its coordinate
# bonds): the d-block of groups 3 to 11, mercury, the lanthanides and the
# actinides. The even-electron rule cannot judge a formula that holds one.
AMBIGUOUS_PARITY = frozenset(
    "Sc Ti V Cr Mn Fe Co Ni Cu Y Zr Nb Mo Tc Ru Rh Pd Ag Hf Ta W Re Os Ir Pt Au Hg "
    "La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Ac Th Pa U Np Pu Am Cm".split()
)


class Composition:
    """What a rule sees of one candidate: M's atoms by element, its valence
    sum, atom count, largest valence, monoisotopic mass and dbe, and the ion.

    >>> c = Composition.of("C5H14NO", "[M]+")
    >>> c.counts, c.valence_sum, c.atoms, c.dbe, c.ion.kind
    ({'C': 5, 'H': 14, 'N': 1, 'O': 1}, 39, 21, -0.5, 'intrinsic')
    """

    __slots__ = ("counts", "valence_sum", "atoms", "max_valence", "mass", "dbe", "ion", "ambiguous_parity")

    def __init__(self, counts: dict[str, int], valence_sum: int, atoms: int, max_valence: int, mass: float,
                 ion: Ion, ambiguous_parity: bool) -> None:
        self.counts = counts
        self.valence_sum = valence_sum
        self.atoms = atoms
        self.max_valence = max_valence
        self.mass = mass
        self.dbe = (valence_sum - 2 * atoms + 2) / 2
        self.ion = ion
        self.ambiguous_parity = ambiguous_parity

    @classmethod
    def of(cls, formula: str, adduct: Optional[str] = None, valences: Optional[dict[str, int]] = None) -> Composition:
        """The composition of a formula (of M) and an adduct name."""
        from .adducts import parse_adduct
        from .formula import parse_formula

        counts = parse_formula(formula)
        alphabet = Alphabet.of(counts, valences)
        ion = NEUTRAL if adduct is None else parse_adduct(adduct)
        return Judge(alphabet, ion).composition([counts[name] for name in alphabet.names])

    def count(self, element: str) -> int:
        return self.counts.get(element, 0)

    @property
    def charge_valence(self) -> int:
        """Valence added by an intrinsic charge: an onium atom (N+, P+, O+, S+)
        forms one bond more than its neutral valence, and a charged anion
        centre is counted alike, the lenient choice."""
        return abs(self.ion.charge) if self.ion.kind == "intrinsic" else 0


@dataclasses.dataclass(**_FROZEN)
class SearchHints:
    """What the search itself can apply of a rule: the parity of M's valence
    sum (None: any), a lower dbe bound, the legacy filter; ``complete`` when
    that is the whole rule, so its test need not run on the results."""

    parity: Optional[int] = None
    dbe_min: Optional[float] = None
    legacy_seven: bool = False
    complete: bool = False


@dataclasses.dataclass(**_FROZEN)
class Rule:
    """One rule: its name, a one-line description, and its test (None for a
    rule that only the search can apply)."""

    name: str
    description: str
    test: Optional[Callable[[Composition], bool]]
    hints: Callable[[Ion, Alphabet], SearchHints] = dataclasses.field(default=lambda ion, alphabet: SearchHints())
    # The mass above which every formula of M that the search's hints let
    # through passes the test, so that it need not run (inf: no such mass).
    implied_above: Callable[[Alphabet], float] = dataclasses.field(default=lambda alphabet: math.inf)
    # The name of the core's predicate that decides as the test does (None:
    # the test runs in Python on each row).
    core: Optional[str] = None

    def __call__(self, composition: Composition) -> bool:
        if self.test is None:
            raise SumformError(f"rule {self.name} is applied by the search only", self.name)
        return self.test(composition)


@dataclasses.dataclass(**_FROZEN)
class RuleSet:
    """Several rules under one name."""

    name: str
    description: str
    members: tuple


# ---------------------------------------------------------------- the rules


def _ion_parity(composition: Composition) -> bool:
    return composition.valence_sum % 2 == composition.ion.parity


def _even_electron(c: Composition) -> bool:
    return c.ambiguous_parity or _ion_parity(c)


def _has_ambiguous_parity(alphabet: Alphabet) -> bool:
    return any(element_of(name) in AMBIGUOUS_PARITY for name in alphabet.names)


def _even_electron_hints(ion: Ion, alphabet: Alphabet) -> SearchHints:
    if _has_ambiguous_parity(alphabet):
        return SearchHints()
    return SearchHints(parity=ion.parity, complete=True)


def lowest_dbe(ion: Ion) -> float:
    """The least dbe of an even-electron M: 0, or -|z|/2 for an intrinsically
    charged ion (choline, C5H14NO+, has -0.5)."""
    return -abs(ion.charge) / 2 if ion.kind == "intrinsic" else 0.0


def _rdbe(c: Composition) -> bool:
    return c.dbe >= lowest_dbe(c.ion)


def _senior(c: Composition) -> bool:
    # The second inequality is dbe >= lowest_dbe, so the search prunes with it.
    total = c.valence_sum + c.charge_valence
    return total >= 2 * c.max_valence and total >= 2 * (c.atoms - 1)


def _senior_implied_above(alphabet: Alphabet) -> float:
    # With the dbe bound, the valence sum is at least 2 x (atoms - 1); it is at
    # least twice the largest valence when the other atoms, each of valence 1
    # or more, bring that much: surely with more than 1 + largest valence atoms,
    # which M has when it is heavier than that many of its heaviest atom.
    return (1 + max(alphabet.valences)) * max(alphabet.masses)


def _dbe_hints(complete: bool) -> Callable[[Ion, Alphabet], SearchHints]:
    return lambda ion, alphabet: SearchHints(dbe_min=lowest_dbe(ion), complete=complete)


# Largest count of each element in known formulas, by mass band of M: the
# maxima over the DNP and Wiley databases (Kind & Fiehn 2007, table 1); the
# last band is DNP alone. Elements not listed have no limit, nor has M at 3000
# Da or above.
_COUNT_LIMITS = (
    (500.0, dict(C=39, H=72, N=20, O=20, P=9, S=10, F=16, Cl=10, Br=5, Si=8)),
    (1000.0, dict(C=78, H=126, N=25, O=27, P=9, S=14, F=34, Cl=12, Br=8, Si=14)),
    (2000.0, dict(C=156, H=236, N=32, O=63, P=9, S=14, F=48, Cl=12, Br=10, Si=15)),
    (3000.0, dict(C=162, H=208, N=48, O=78, P=6, S=9, F=16, Cl=11, Br=8)),
)


def _element_counts(c: Composition) -> bool:
    for below, limits in _COUNT_LIMITS:
        if c.mass < below:
            return all(c.counts.get(element, 0) <= limit for element, limit in limits.items())
    return True


# Greatest ratio to carbon of each heteroatom, common and extended ranges.
_HETERO_RATIOS = {
    "common": dict(N=1.3, O=1.2, P=0.3, S=0.8, F=1.5, Cl=0.8, Br=0.8, Si=0.5),
    "extended": dict(N=4.0, O=3.0, P=2.0, S=3.0, F=6.0, Cl=2.0, Br=2.0, Si=1.0),
}
_HC_RATIOS = {"common": (0.2, 3.1), "extended": (0.1, 6.0)}
# A trimethylsilyl group replaces an H by Si(CH3)3: C3H8Si more per Si.
_TMS = dict(C=3, H=8)


def ratio_counts(c: Composition) -> dict[str, int]:
    """The counts that the ratio rules judge: silylated formulas with each
    trimethylsilyl group's C3H8Si taken off (one per Si), where the formula
    holds that many; Si itself stays, for the Si/C ratio.

    >>> ratio_counts(Composition.of("C8H21NO2Si2"))
    {'C': 2, 'H': 5, 'N': 1, 'O': 2, 'Si': 2}
    """
    silicon = c.counts.get("Si", 0)
    if silicon == 0 or any(c.counts.get(e, 0) < n * silicon for e, n in _TMS.items()):
        return c.counts
    stripped = dict(c.counts)
    for element, n in _TMS.items():
        stripped[element] -= n * silicon
    return stripped


def _hc_ratio(band: str) -> Callable[[Composition], bool]:
    lowest, highest = _HC_RATIOS[band]

    def test(c: Composition) -> bool:
        counts = ratio_counts(c)
        carbon = counts.get("C", 0)
        return carbon == 0 or lowest <= counts.get("H", 0) / carbon <= highest

    return test


def _hetero_ratios(band: str) -> Callable[[Composition], bool]:
    limits = _HETERO_RATIOS[band]

    def test(c: Composition) -> bool:
        counts = ratio_counts(c)
        for element, limit in limits.items():
            # Si is judged against the carbon of the formula as given: the
            # stripped formula has lost the carbon its TMS groups brought.
            carbon = (c.counts if element == "Si" else counts).get("C", 0)
            if carbon and counts.get(element, 0) / carbon > limit:
                return False
        return True

    return test


# Kind & Fiehn's multiple-element limits: when each of the listed elements
# occurs more than `above` times, each must stay below its limit.
_MULTIPLE_ELEMENT_LIMITS = (
    (1, dict(N=10, O=20, P=4, S=3)),
    (3, dict(N=11, O=22, P=6)),
    (1, dict(O=14, P=3, S=3)),
    (1, dict(P=3, S=3, N=4)),
    (6, dict(N=19, O=14, S=8)),
)


def _hnops(c: Composition) -> bool:
    for above, limits in _MULTIPLE_ELEMENT_LIMITS:
        counts = [c.counts.get(element, 0) for element in limits]
        if all(n > above for n in counts) and not all(n < limit for n, limit in zip(counts, limits.values())):
            return False
    return True


def _legacy_hints(ion: Ion, alphabet: Alphabet) -> SearchHints:
    return SearchHints(legacy_seven=True, complete=True)


def _nitrogen_hints(ion: Ion, alphabet: Alphabet) -> SearchHints:
    return SearchHints(parity=ion.parity, complete=True)


_PYTHON_RULES = (
    Rule("even-electron", "M even-electron: valence sum even (odd for [M]+ of odd charge); transition metals pass",
         _even_electron, _even_electron_hints),
    Rule("nitrogen", "M even-electron on every element's valence, transition metals included (the former default)",
         _ion_parity, _nitrogen_hints),
    Rule("rdbe", "RDBE of M at least 0 (-|z|/2 for an intrinsically charged ion, -0.5 for [M]+)", _rdbe,
         _dbe_hints(complete=True)),
    Rule("senior", "SENIOR: valence sum >= 2 x largest valence and >= 2 x (atoms - 1), an onium charge counted",
         _senior, _dbe_hints(complete=False), _senior_implied_above),
    Rule("element-counts", "element counts within the largest of known formulas of M's mass band (Kind & Fiehn)",
         _element_counts),
    Rule("hc-ratio", "H/C within 0.2-3.1 (formulas with carbon; TMS groups taken off)", _hc_ratio("common")),
    Rule("hc-ratio-extended", "H/C within 0.1-6 (formulas with carbon; TMS groups taken off)", _hc_ratio("extended")),
    Rule("hetero-ratios",
         "with carbon: N/C <= 1.3, O/C 1.2, P/C 0.3, S/C 0.8, F/C 1.5, Cl/C 0.8, Br/C 0.8, Si/C 0.5 (TMS off)",
         _hetero_ratios("common")),
    Rule("hetero-ratios-extended",
         "with carbon: N/C <= 4, O/C 3, P/C 2, S/C 3, F/C 6, Cl/C 2, Br/C 2, Si/C 1 (TMS off)",
         _hetero_ratios("extended")),
    Rule("hnops", "the multiple-element limits on N, O, P, S counts (Kind & Fiehn rule 6)", _hnops),
    Rule("legacy-seven", "the seven-rules filter of module elcomp26, on C, H, N, O, P, S only", None, _legacy_hints),
    Rule("none", "no rule", lambda c: True, lambda ion, alphabet: SearchHints(complete=True)),
)
# Every test of the registry but "none" (which never runs) is also a core
# predicate of the rule's name; tests/test_rules_and_scores.py holds them equal.
_ALL_RULES = tuple(dataclasses.replace(rule, core=rule.name) if rule.test is not None and rule.name != "none" else rule
                   for rule in _PYTHON_RULES)

_GOLDEN_COMMON = ("even-electron", "rdbe", "senior", "element-counts", "hc-ratio", "hetero-ratios", "hnops")
_ALL_SETS = (
    RuleSet("default", "what every real molecule passes", ("even-electron", "rdbe", "senior")),
    RuleSet("golden", "the Seven Golden Rules, common ranges (99.7 % of known formulas pass)", _GOLDEN_COMMON),
    RuleSet("golden-extended", "the Seven Golden Rules, extended ranges (99.99 % pass)",
            tuple(name + "-extended" if name in ("hc-ratio", "hetero-ratios") else name for name in _GOLDEN_COMMON)),
)

#: Every rule and rule set, by name.
RULES: dict[str, Union[Rule, RuleSet]] = {entry.name: entry for entry in _ALL_RULES + _ALL_SETS}

# Old names still accepted, with the name that replaces them.
DEPRECATED = {"seven": "legacy-seven"}

DEFAULT_RULE = "default"


def rule_names(rule: RuleNames) -> list[str]:
    """The names in a rule argument: one name, a comma-separated string or a
    sequence of names; ``ValueError`` unless it names at least one."""
    if isinstance(rule, str):
        names = [part.strip() for part in rule.split(",")]
    elif isinstance(rule, (list, tuple)):
        names = list(rule)
    else:
        raise SumformError(f"rule must be a name or a list of names, not {type(rule).__name__}", rule)
    if not names or any(not isinstance(name, str) or not name.strip() for name in names):
        raise SumformError(f"rule must name at least one rule, not {rule!r} (use 'none' for no rule)", rule)
    return [name.strip() for name in names]


def resolve(rule: RuleNames) -> tuple[Rule, ...]:
    """The rules a rule argument stands for, sets expanded, each once.

    An unknown name raises ``ValueError`` naming it and the known ones; the
    deprecated ``seven`` gives a DeprecationWarning and means ``legacy-seven``.

    >>> [r.name for r in resolve(["golden", "legacy-seven"])][-2:]
    ['hnops', 'legacy-seven']
    """
    rules: dict[str, Rule] = {}
    for name in rule_names(rule):
        if name in DEPRECATED:
            warnings.warn(f"rule {name!r} is deprecated; use {DEPRECATED[name]!r}", DeprecationWarning, stacklevel=4)
            name = DEPRECATED[name]
        entry = RULES.get(name)
        if entry is None:
            raise SumformError(f"unknown rule {name!r}; rules are {', '.join(RULES)}", name)
        for member in entry.members if isinstance(entry, RuleSet) else (name,):
            rules.setdefault(member, RULES[member])  # type: ignore[arg-type]
    if len(rules) > 1:
        rules.pop("none", None)
    return tuple(rules.values())


def describe() -> str:
    """The registry as text, one line per rule and rule set (``sumform --list-rules``)."""
    width = max(map(len, RULES)) + 2
    lines = ["rules:"]
    lines += [f"  {r.name:<{width}}{r.description}" for r in _ALL_RULES]
    lines.append("rule sets:")
    lines += [f"  {s.name:<{width}}{', '.join(s.members)}: {s.description}" for s in _ALL_SETS]
    lines += [f"deprecated: {old} (use {new})" for old, new in DEPRECATED.items()]
    return "\n".join(lines)


class Judge:
    """The rules of one search applied to its rows: what the search can do
    (``hints``), the core's predicates for the rest (``window_filter``, run by
    the search on each row), and a test of the rows for the rules the core
    cannot judge (``keeps``)."""

    def __init__(self, alphabet: Alphabet, ion: Ion, rules: Iterable[Rule] = ()) -> None:
        self.alphabet = alphabet
        self.ion = ion
        self.elements = tuple(element_of(name) for name in alphabet.names)
        self.ambiguous = tuple(element in AMBIGUOUS_PARITY for element in self.elements)
        self.hints = SearchHints()
        parity: Optional[int] = None
        dbe_min: Optional[float] = None
        legacy = False
        tests = []
        for rule in rules:
            hints = rule.hints(ion, alphabet)
            parity = hints.parity if hints.parity is not None else parity
            if hints.dbe_min is not None:
                dbe_min = hints.dbe_min if dbe_min is None else max(dbe_min, hints.dbe_min)
            legacy = legacy or hints.legacy_seven
            if not hints.complete and rule.test is not None:
                tests.append(rule)
        self.hints = SearchHints(parity, dbe_min, legacy)
        self._keep(tuple(tests))

    def _keep(self, rules: tuple[Rule, ...]) -> None:
        self.rules = rules
        self.tests = tuple(rule.test for rule in rules if rule.core is None)
        self.window_filter = self._window_filter(tuple(rule.core for rule in rules if rule.core is not None))
        self._implied_above = tuple(rule.implied_above(self.alphabet) for rule in rules)
        # Above this mass no test is left, at or below it none is dropped.
        self._none_left_above = max(self._implied_above, default=-math.inf)
        self._all_left_below = min(self._implied_above, default=math.inf)
        # The judges for_masses_above made, by the rules they keep: a batch
        # asks for them once per value.
        self._fewer: dict[tuple[Rule, ...], Judge] = {}

    def _window_filter(self, predicates: tuple[str, ...]) -> object:
        """What a search window takes as its filter: the core's predicates (with
        the legacy filter when asked for) as one, or whether to apply the
        legacy filter alone."""
        if not predicates:
            return self.hints.legacy_seven
        from . import _core

        a, ion = self.alphabet, self.ion
        intrinsic_charge = abs(ion.charge) if ion.kind == "intrinsic" else 0
        legacy = ("legacy-seven",) if self.hints.legacy_seven else ()
        return _core.rule_filter(a.names, a.masses, a.valences, self.elements, self.ambiguous, ion.parity,
                                 intrinsic_charge, predicates + legacy)

    def mass_steps(self) -> tuple[float, ...]:
        """The masses, ascending, at which for_masses_above may change: it
        gives the same judge for any two masses above the same of them."""
        return tuple(sorted({above for above in self._implied_above if not math.isnan(above)}))

    def for_masses_above(self, mass: float) -> Judge:
        """This judge without the tests that every M heavier than ``mass``
        passes once the search applied the hints."""
        if mass <= self._all_left_below:
            return self
        if mass > self._none_left_above:
            needed: tuple[Rule, ...] = ()
        else:
            needed = tuple(rule for rule, above in zip(self.rules, self._implied_above) if not mass > above)
        judge = self._fewer.get(needed)
        if judge is None:
            judge = Judge(self.alphabet, self.ion)
            judge.hints = self.hints
            judge._keep(needed)
            self._fewer[needed] = judge
        return judge

    def composition(self, row: Sequence[int]) -> Composition:
        counts: dict[str, int] = {}
        valence_sum = atoms = max_valence = 0
        mass = 0.0
        ambiguous = False
        for n, element, valence, atom_mass, odd in zip(row, self.elements, self.alphabet.valences,
                                                      self.alphabet.masses, self.ambiguous):
            mass += n * atom_mass
            if n:
                counts[element] = counts.get(element, 0) + n
                valence_sum += n * valence
                atoms += n
                max_valence = max(max_valence, valence)
                ambiguous = ambiguous or odd
        return Composition(counts, valence_sum, atoms, max_valence, mass, self.ion, ambiguous)

    def keeps(self, row: Sequence[int]) -> bool:
        if not self.tests:
            return True
        composition = self.composition(row)
        return all(test(composition) for test in self.tests)


def passes(formula: str, rule: RuleNames = DEFAULT_RULE, adduct: Optional[str] = None,
           valences: Optional[dict[str, int]] = None) -> bool:
    """Whether the formula of M (with ``adduct``, for the ion's parity and
    dbe bound) passes every rule given.

    >>> passes("C5H14NO", adduct="[M]+"), passes("C5H14NO", adduct="[M+H]+"), passes("C2H6O", "golden")
    (True, False, True)
    """
    composition = Composition.of(formula, adduct, valences)
    for entry in resolve(rule):
        if entry.test is None:
            raise SumformError(f"rule {entry.name} is applied by the search only", entry.name)
        if not entry.test(composition):
            return False
    return True
