"""Formulas: parsing, Hill notation and monoisotopic mass."""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

from . import _core
from .elements import ELEMENTS, MAX_COUNT, NAME_PATTERN, SLOT, element_name

if TYPE_CHECKING:
    from collections.abc import Collection, Mapping

_TOKEN = re.compile(r"(" + NAME_PATTERN + r")|(\()|(\))|([0-9]+)")

# Hill order: with carbon, C first, then H, then the others alphabetically;
# without carbon, all alphabetically. An isotope stands right after its
# element ([13C] after C, D after H, [15N] after N), since it is that element.
_HILL_KEY = {
    name: {"[13C]": ("C", 13), "D": ("H", 2), "[15N]": ("N", 15)}.get(name, (name, 0)) for name in ELEMENTS
}
_CARBON = ("C", "[13C]")
_HILL_WITHOUT_CARBON = tuple(sorted(ELEMENTS, key=_HILL_KEY.__getitem__))
_HILL_WITH_CARBON = ("C", "[13C]", "H", "D") + tuple(
    name for name in _HILL_WITHOUT_CARBON if _HILL_KEY[name][0] not in ("C", "H")
)
_HILL_SLOTS_WITH_CARBON = tuple(SLOT[name] for name in _HILL_WITH_CARBON)
_HILL_SLOTS_WITHOUT_CARBON = tuple(SLOT[name] for name in _HILL_WITHOUT_CARBON)
_NAMES = ELEMENTS


def hill(counts: Mapping[str, int]) -> str:
    """The formula of ``counts`` in Hill notation.

    With carbon: C first, then H, then the other elements alphabetically;
    without carbon all alphabetically. Isotopes follow their element and are
    written ``[13C]``, ``D``, ``[15N]``; counts of 1 and of 0 are not written.

    >>> hill({"O": 6, "H": 12, "C": 6}), hill({"Na": 1, "Cl": 1}), hill({"C": 5, "[13C]": 1, "H": 4, "D": 1})
    ('C6H12O6', 'ClNa', 'C5[13C]H4D')
    """
    order = _HILL_WITH_CARBON if any(counts.get(name, 0) for name in _CARBON) else _HILL_WITHOUT_CARBON
    parts = []
    for name in order:
        count = counts.get(name, 0)
        if count:
            parts.append(name if count == 1 else f"{name}{count}")
    unknown = set(counts) - SLOT.keys()
    if unknown:
        raise ValueError(f"unknown element {sorted(unknown)[0]!r}")
    return "".join(parts)


def hill_of_row(row: list[int]) -> str:
    """Hill formula of a row of counts in slot order (the search's rows)."""
    slots = _HILL_SLOTS_WITH_CARBON if row[0] or row[8] else _HILL_SLOTS_WITHOUT_CARBON
    parts = []
    for slot in slots:
        count = row[slot]
        if count:
            parts.append(_NAMES[slot] if count == 1 else f"{_NAMES[slot]}{count}")
    return "".join(parts)


def count_atoms(text: str, known: Collection[str], what: str = "formula") -> dict[str, int]:
    """Atoms of a formula with groups in parentheses, e.g. ``CH3(CH2)2OH``.

    Names must be in ``known`` (after the spelling aliases of
    ``element_name`` where they apply). Raises ``ValueError`` naming the
    offending part.
    """
    if not isinstance(text, str):
        raise ValueError(f"{what} must be a string, not {type(text).__name__}")
    stripped = text.strip()
    if not stripped:
        raise ValueError(f"empty {what}")
    # Each level of parentheses: the atoms counted so far and, for the atoms
    # of the last name or group, what a following count multiplies.
    stack: list[dict[str, int]] = [{}]
    last: dict[str, int] | None = None
    position = 0
    while position < len(stripped):
        token = _TOKEN.match(stripped, position)
        if token is None:
            raise ValueError(f"malformed {what} {text!r}: unexpected {stripped[position]!r} at position {position + 1}")
        name, opening, closing, digits = token.groups()
        if name is not None:
            name = _known_name(name, known, text, what)
            last = {name: 1}
            _add(stack[-1], last, 1, text, what)
        elif opening is not None:
            stack.append({})
            last = None
        elif closing is not None:
            if len(stack) == 1:
                raise ValueError(f"malformed {what} {text!r}: unmatched ')' at position {position + 1}")
            group = stack.pop()
            if not group:
                raise ValueError(f"malformed {what} {text!r}: empty group at position {position}")
            last = group
            _add(stack[-1], group, 1, text, what)
        else:
            if last is None:
                raise ValueError(f"malformed {what} {text!r}: count {digits} at position {position + 1} follows no element")
            # The atoms were added once when read; the count adds the rest.
            _add(stack[-1], last, int(digits) - 1, text, what)
            last = None
        position = token.end()
    if len(stack) != 1:
        raise ValueError(f"malformed {what} {text!r}: unclosed '('")
    return stack[0]


def _known_name(name: str, known: Collection[str], text: str, what: str) -> str:
    try:
        name = element_name(name)
    except ValueError:
        pass
    if name not in known:
        raise ValueError(f"unknown element {name!r} in {what} {text!r}")
    return name


def _add(into: dict[str, int], atoms: dict[str, int], times: int, text: str, what: str) -> None:
    for name, count in atoms.items():
        total = into.get(name, 0) + count * times
        if total > MAX_COUNT:
            raise ValueError(f"count of {name} too large in {what} {text!r} (at most {MAX_COUNT})")
        into[name] = total


def parse_formula(formula: str) -> dict[str, int]:
    """Counts of a formula, by element name in slot order, zeros left out.

    Elements may repeat and groups may stand in parentheses; isotopes are
    written ``[13C]``, ``D``, ``[15N]``. Raises ``ValueError`` on a malformed
    formula or an unknown element.

    >>> parse_formula("CH3CH2OH"), parse_formula("C5[13C]H12O6")
    ({'C': 2, 'H': 6, 'O': 1}, {'C': 5, 'H': 12, 'O': 6, '[13C]': 1})
    """
    atoms = count_atoms(formula, SLOT)
    return {name: atoms[name] for name in ELEMENTS if atoms.get(name)}


def counts_vector(counts: Mapping[str, int]) -> list[int]:
    """Counts in slot order."""
    return [counts.get(name, 0) for name in ELEMENTS]


def mass(formula: str) -> float:
    """Monoisotopic mass of a neutral formula, in u.

    The sum in slot order of count times element mass, in double precision:
    exactly the mass the search computes for that composition.

    >>> round(mass("C6H12O6"), 6)
    180.063388
    """
    return _core.exact_mass(counts_vector(parse_formula(formula)))
