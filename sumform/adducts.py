"""Ions: adducts such as ``[M+Na]+`` and plain charges.

A measured m/z of an ion made of ``n`` molecules M, atoms added or removed
(``delta``, their summed neutral mass) and charge ``z`` relates to the neutral
mass as

    m/z = (n * M + delta - z * electron mass) / |z|

so ``[M+H]+`` adds a hydrogen atom and removes an electron (adds a proton).
The electron mass and the element masses are those of the core's table; the
adducts' atoms that the table lacks have their standard monoisotopic masses
here, in one place.
"""

from __future__ import annotations

import re

from .elements import ELECTRON_MASS, MASSES
from .formula import count_atoms

#: Atom masses that adducts may use: the element table's (where Cl is 35Cl)
#: and potassium-39, 38.9637064864 u.
ATOM_MASSES: dict[str, float] = {**MASSES, "K": 38.9637064864}

_BRACKETED = re.compile(r"\[(?P<molecules>[0-9]*)M(?P<groups>[^\]]*)\](?P<charge>[0-9]*)(?P<sign>[+-])")
_PLAIN = re.compile(r"(?P<molecules>)M(?P<groups>)(?P<charge>[0-9]*)(?P<sign>[+-])")
_GROUP = re.compile(r"([+-])([0-9]*)([^+-]+)")


class Ion:
    """How a measured m/z relates to the neutral mass M of a formula.

    >>> ion = parse_adduct("[M+Na]+")
    >>> ion.molecules, ion.charge, round(ion.mz(180.0633881178), 4)
    (1, 1, 203.0526)
    """

    __slots__ = ("name", "molecules", "delta", "charge")

    def __init__(self, name: str, molecules: int, delta: float, charge: int) -> None:
        self.name = name
        self.molecules = molecules
        self.delta = delta
        self.charge = charge

    def neutral(self, mz: float) -> float:
        """Neutral mass M of one molecule for a measured m/z."""
        return (abs(self.charge) * mz + self.charge * ELECTRON_MASS - self.delta) / self.molecules

    def mz(self, neutral: float) -> float:
        """m/z of the ion of a molecule of neutral mass ``neutral``."""
        return (self.molecules * neutral + self.delta - self.charge * ELECTRON_MASS) / abs(self.charge)

    def __repr__(self) -> str:
        return f"Ion({self.name!r}, molecules={self.molecules}, delta={self.delta!r}, charge={self.charge})"


#: The common adducts by name; ``parse_adduct`` reads others of the same form,
#: such as ``[M+H-H2O]+`` or ``[2M+Na]+``.
COMMON_ADDUCTS = ("[M+H]+", "[M+Na]+", "[M+K]+", "[M+NH4]+", "[M-H]-", "[M+Cl]-", "[M+2H]2+", "M+", "M-")


def parse_adduct(name: str) -> Ion:
    """The ion of an adduct name: ``[nM+A-B...]z+`` or ``[...]z-``, or ``M+``/``M-``.

    Each added or removed part is a formula with an optional multiplier
    (``+2H``, ``-H2O``, ``+NH4``); ``z`` defaults to 1. Raises ``ValueError``
    on a malformed or unknown adduct.

    >>> parse_adduct("[M+2H]2+").charge, parse_adduct("[M-H]-").charge
    (2, -1)
    """
    if not isinstance(name, str):
        raise ValueError(f"adduct must be a string, not {type(name).__name__}")
    text = name.strip()
    match = _BRACKETED.fullmatch(text) or _PLAIN.fullmatch(text)
    if match is None:
        raise ValueError(f"malformed adduct {name!r} (expected e.g. [M+H]+, [M-H]-, [M+2H]2+, M+)")
    molecules = int(match["molecules"] or 1)
    magnitude = int(match["charge"] or 1)
    if molecules == 0 or magnitude == 0:
        raise ValueError(f"malformed adduct {name!r}: a count of 0")
    charge = magnitude if match["sign"] == "+" else -magnitude
    groups = match["groups"]
    delta = 0.0
    position = 0
    while position < len(groups):
        group = _GROUP.match(groups, position)
        if group is None:
            raise ValueError(f"malformed adduct {name!r}: {groups[position:]!r}")
        sign, times, formula = group.groups()
        atoms = count_atoms(formula, ATOM_MASSES, what=f"adduct {name!r} part")
        part = sum(count * ATOM_MASSES[atom] for atom, count in atoms.items())
        delta += (1 if sign == "+" else -1) * int(times or 1) * part
        position = group.end()
    return Ion(text, molecules, delta, charge)


def ion_for(adduct: str | None, charge: int) -> Ion | None:
    """The ion of a search: an adduct, a bare charge (a radical ion), or None."""
    if adduct is not None:
        ion = parse_adduct(adduct)
        if charge and charge != ion.charge:
            raise ValueError(f"charge {charge} disagrees with adduct {ion.name} (charge {ion.charge})")
        return ion
    if charge:
        magnitude = "" if abs(charge) == 1 else str(abs(charge))
        return Ion(f"M{magnitude}{'+' if charge > 0 else '-'}", 1, 0.0, charge)
    return None
