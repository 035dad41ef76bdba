"""The elements sumform counts, their masses, and element ranges.

Names, order and masses come from the core's element table (through
``sumform._core``); only the spelling of the isotopes is ours: ``[13C]``,
``D`` and ``[15N]``, so that a formula such as ``C13H18O2`` keeps meaning
thirteen carbons.
"""

from __future__ import annotations

import numbers
import re
from typing import TYPE_CHECKING

from . import _core

if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Union

    RangeValue = Union[int, "tuple[int, int]"]
    ElementRanges = Union[str, Mapping[str, RangeValue]]

_SPELLING = {"C13": "[13C]", "N15": "[15N]"}

#: Element names in slot order: the order of counts everywhere in sumform.
ELEMENTS: tuple[str, ...] = tuple(_SPELLING.get(key, key) for key in _core.ELEMENT_KEYS)

#: Monoisotopic mass of each element, in u, in slot order.
MASSES: dict[str, float] = dict(zip(ELEMENTS, _core.ELEMENT_MASSES))

#: Mass of the electron, in u, as the core uses it.
ELECTRON_MASS: float = _core.ELECTRON_MASS

SLOT: dict[str, int] = {name: slot for slot, name in enumerate(ELEMENTS)}

# Further names accepted as mapping keys, where they cannot be misread as a
# count: the core's own keys and the mass number before the symbol.
_KEY_ALIASES = {"C13": "[13C]", "N15": "[15N]", "13C": "[13C]", "15N": "[15N]", "2H": "D", "[2H]": "D"}

# The core runs a loop while count < maximum + 1 in 32 bits, so the largest
# usable maximum is one below INT32_MAX.
MAX_COUNT = 2**31 - 2

DEFAULT_ELEMENTS = "C0-100 H0-200 N0-10 O0-20 P0-5 S0-5"

# A symbol (one capital, one optional small letter) or an isotope in brackets.
NAME_PATTERN = r"\[[0-9]+[A-Z][a-z]?\]|[A-Z][a-z]?"
_RANGE_TOKEN = re.compile(r"(?P<name>" + NAME_PATTERN + r")(?P<low>[0-9]+)(?:-(?P<high>[0-9]+))?")
_SEPARATORS = re.compile(r"[\s,;]*")
_WORD = re.compile(r"[^\s,;]*")


def element_name(name: str) -> str:
    """The element's name as sumform writes it; ``ValueError`` if unknown.

    >>> element_name("C13"), element_name("D")
    ('[13C]', 'D')
    """
    if name in SLOT:
        return name
    if name in _KEY_ALIASES:
        return _KEY_ALIASES[name]
    raise ValueError(f"unknown element {name!r} (known: {' '.join(ELEMENTS)})")


def _count(value: object, what: str) -> int:
    """A count given by the caller: an integer in 0 .. MAX_COUNT."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{what} must be an integer, not {value!r}")
    count = int(value)
    if count < 0:
        raise ValueError(f"{what} is negative: {count}")
    if count > MAX_COUNT:
        raise ValueError(f"{what} is too large: {count} (at most {MAX_COUNT})")
    return count


def _range(name: str, low: object, high: object) -> tuple[int, int]:
    lo = _count(low, f"minimum of {name}")
    hi = _count(high, f"maximum of {name}")
    if lo > hi:
        raise ValueError(f"inverted range for {name}: {lo}-{hi}")
    return lo, hi


def parse_elements(elements: ElementRanges) -> dict[str, tuple[int, int]]:
    """The element ranges of a search, by element name in slot order.

    ``elements`` is a string of ranges such as ``"C0-60 H0-120 [13C]0-1"`` (a bare
    ``C6`` meaning exactly 6; separated by spaces or commas) or a mapping of
    element names to ``(minimum, maximum)`` or to one count. Elements not named
    are not searched. Raises ``ValueError`` naming the offending part.

    >>> parse_elements("C0-10 H0-20 O6")
    {'C': (0, 10), 'H': (0, 20), 'O': (6, 6)}
    """
    if isinstance(elements, str):
        pairs = _parse_element_string(elements)
    elif hasattr(elements, "items"):
        pairs = []
        for key, value in elements.items():
            if not isinstance(key, str):
                raise ValueError(f"element names must be strings, not {key!r}")
            name = element_name(key)
            if isinstance(value, (tuple, list)):
                if len(value) != 2:
                    raise ValueError(f"range for {name} must be (minimum, maximum), not {value!r}")
                pairs.append((name, _range(name, value[0], value[1])))
            else:
                pairs.append((name, _range(name, value, value)))
    else:
        raise ValueError(f"elements must be a string or a mapping, not {type(elements).__name__}")
    ranges: dict[str, tuple[int, int]] = {}
    for name, bounds in pairs:
        if name in ranges:
            raise ValueError(f"element {name} given twice")
        ranges[name] = bounds
    if not ranges:
        raise ValueError("no elements given")
    return {name: ranges[name] for name in ELEMENTS if name in ranges}


def _parse_element_string(text: str) -> list[tuple[str, tuple[int, int]]]:
    pairs = []
    position = _SEPARATORS.match(text, 0).end()
    while position < len(text):
        token = _RANGE_TOKEN.match(text, position)
        word = _WORD.match(text, position).group()
        if token is None or (token.end() < len(text) and not _is_boundary(text, token.end())):
            name = re.match(NAME_PATTERN, word)
            if name is not None and name.group() not in SLOT:
                element_name(name.group())  # raises: unknown element
            raise ValueError(f"malformed element range {word!r} (expected e.g. C0-10 or C6)")
        name = element_name(token["name"])
        low = int(token["low"])
        high = int(token["high"]) if token["high"] is not None else low
        pairs.append((name, _range(name, low, high)))
        position = _SEPARATORS.match(text, token.end()).end()
    return pairs


def _is_boundary(text: str, position: int) -> bool:
    """A range ends at a separator or where the next element name starts."""
    return text[position] in " \t\n\r\f\v,;" or re.match(NAME_PATTERN, text[position:]) is not None


def range_vector(ranges: Mapping[str, tuple[int, int]]) -> tuple[int, ...]:
    """(minimum, maximum) per element in slot order, 0-0 for elements not named."""
    flat: list[int] = []
    for name in ELEMENTS:
        flat.extend(ranges.get(name, (0, 0)))
    return tuple(flat)
