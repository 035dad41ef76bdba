"""Ions: adducts as chemists write them, and the m/z of an ion.

An ion of ``k`` molecules M, with atoms added and lost and charge ``z``, has

    m/z = (k * M + added - lost - z * electron mass) / |z|

(for an anion, -z * electron mass adds the electrons). The terms are summed
in exactly this order, each in double precision, with ``added`` and ``lost``
the masses of the added and of the lost atoms (each summed as ``mass()``
does); a neutral search (z = 0) compares k * M + added - lost. The search
accepts a formula exactly when this value lies in the window, so results at
the window edges are well defined.

Three kinds of ion, told apart as the field writes them:

- adduct ions, ``[M+H]+``, ``[M-H]-``, ``[M+Na]+``, ``[2M+H]+``, ``[M+FA-H]-``:
  M is a neutral even-electron molecule, and the rules apply to it;
- an intrinsically charged ion, ``[M]+`` (choline) or ``[M]2+``: M is itself
  the ion, and even-electron as such;
- a radical ion, ``[M]+.`` (``[M]+•``, ``[M]•+``): a neutral even-electron M
  that lost an electron (``[M]-.``: gained one).
"""

from __future__ import annotations

import dataclasses
import math
import re
import struct
from typing import TYPE_CHECKING

from .elements import _FROZEN, ELECTRON_MASS, MASSES, element_of, valence_of
from .errors import AdductError
from .formula import count_atoms, counts_mass

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Optional, Union

#: Abbreviations that adduct formulas may use, as neutral formulas.
ABBREVIATIONS = {
    "FA": "CH2O2",  # formic acid
    "HAc": "C2H4O2",  # acetic acid
    "Hac": "C2H4O2",  # acetic acid, as MS-DIAL spells it ([M+Hac-H]-)
    "OAc": "C2H3O2",  # acetate ([M+OAc]-)
    "ACN": "C2H3N",  # acetonitrile
    "TFA": "C2HF3O2",  # trifluoroacetic acid
    "DMSO": "C2H6OS",
    "MeOH": "CH4O",
    "EtOH": "C2H6O",
    "IsoProp": "C3H8O",  # isopropanol
}

#: Adducts most often searched, for the help texts.
COMMON_ADDUCTS = (
    "[M+H]+", "[M+Na]+", "[M+K]+", "[M+NH4]+", "[M+H-H2O]+", "[2M+H]+", "[M+2H]2+", "[M]+", "[M]+.",
    "[M-H]-", "[M+Cl]-", "[M+FA-H]-", "[M+Br]-",
)

# The radical's mark: a full stop, the bullet and the dots that fonts and
# drawing programs put in its place (middle dot, bullet and dot operators),
# an asterisk; written after the sign ([M]+.) or before it ([M]•+), as both
# are in use.
_RADICAL_MARKS = ".*\u2022\u00b7\u2219\u22c5"
# The charge: digits and a sign, or the sign repeated ([M+2H]++, as older
# libraries write it).
_CHARGE = (rf"(?P<before>[{_RADICAL_MARKS}]?)(?P<charge>[0-9]*)(?P<sign>\++|-+)"
           rf"(?P<after>[{_RADICAL_MARKS}]?)")
_ION = re.compile(rf"\[(?P<body>.*)\]{_CHARGE}")
_PLAIN = re.compile(rf"M{_CHARGE}")
_BODY = re.compile(r"(?P<molecules>[0-9]*)M(?P<parts>.*)")
_PART = re.compile(r"([+-])([0-9]*)([^+-]+)")

# No count written in an adduct may exceed this: beyond it the masses lose
# their meaning, and the arithmetic its precision.
_LARGEST_MULTIPLIER = 10**6


@dataclasses.dataclass(**_FROZEN)
class Ion:
    """How a measured m/z relates to the mass M of a formula.

    >>> ion = parse_adduct("[M+Na]+")
    >>> ion.molecules, ion.charge, round(ion.mz(180.0633881178), 4)
    (1, 1, 203.0526)
    """

    name: str
    molecules: int = 1
    added: tuple = ()  #: (atom name, count) pairs of the atoms added
    lost: tuple = ()  #: (atom name, count) pairs of the atoms lost
    charge: int = 0
    kind: str = "neutral"  #: "neutral", "adduct", "intrinsic" or "radical"
    added_mass: float = 0.0
    lost_mass: float = 0.0

    @property
    def parity(self) -> int:
        """Required parity of M's valence sum for an even-electron ion (0 even, 1 odd).

        M is a neutral even-electron molecule (even sum), except for an
        intrinsically charged ion, which is even-electron with |z| electrons
        fewer (or more) than its neutral atoms.
        """
        return abs(self.charge) % 2 if self.kind == "intrinsic" else 0

    def mz(self, mass: float) -> float:
        """m/z of the ion of a formula of mass ``mass`` (the value itself when neutral)."""
        value = self.molecules * mass
        value += self.added_mass
        value -= self.lost_mass
        if self.charge == 0:
            return value
        value -= self.charge * ELECTRON_MASS
        return value / abs(self.charge)

    def mass_window(self, low: float, high: float) -> tuple[float, float]:
        """The masses M >= 0 (doubles) whose ``mz(M)`` lies in [low, high].

        mz() is non-decreasing in M (every step rounds monotonically), so these
        form one interval of doubles, found by bisection on their bit patterns;
        (1.0, 0.0) when there is none.
        """
        first = _first_double(lambda m: self.mz(m) >= low, self.neutral(low))
        last = _first_double(lambda m: self.mz(m) > high, self.neutral(high))
        if first is None:
            return 1.0, 0.0
        last = _INFINITY if last is None else _previous(last)
        if last is None or last < first:
            return 1.0, 0.0
        return first, last

    def neutral(self, mz: float) -> float:
        """The mass M of one molecule for a measured m/z (approximately)."""
        value = abs(self.charge) * mz + self.charge * ELECTRON_MASS if self.charge else mz
        return (value - self.added_mass + self.lost_mass) / self.molecules


_INFINITY = math.inf
_LARGEST_BITS = struct.unpack("<q", struct.pack("<d", math.inf))[0]


def _bits(value: float) -> int:
    return struct.unpack("<q", struct.pack("<d", value))[0]


def _double(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def _previous(value: float) -> Optional[float]:
    bits = _bits(value)
    return None if bits == 0 else _double(bits - 1)


def _first_double(test, guess: float) -> Optional[float]:  # type: ignore[no-untyped-def]
    """The least double in [0, inf] where a monotone test turns true, or None.

    Non-negative doubles are ordered like their bit patterns, so the search
    brackets the answer around a guess in steps of 1, 2, 4 ... ulps (a few
    steps: the guess is off by rounding only) and then bisects the bits.
    """
    if not test(_INFINITY):
        return None
    at = _bits(guess) if guess >= 0.0 and not math.isnan(guess) else 0
    at = min(at, _LARGEST_BITS)
    step = 1
    if test(_double(at)):
        lo, hi = at, at  # the test holds at hi; find a lo where it fails
        while lo > 0 and test(_double(lo)):
            hi = lo
            lo = max(0, lo - step)
            step *= 2
        if test(_double(lo)):
            return _double(lo)
    else:
        lo, hi = at, at
        while not test(_double(hi)):
            lo = hi
            hi = min(_LARGEST_BITS, hi + step)
            step *= 2
    while hi - lo > 1:  # the test fails at lo and holds at hi
        mid = (lo + hi) // 2
        if test(_double(mid)):
            hi = mid
        else:
            lo = mid
    return _double(hi)


NEUTRAL = Ion("M")


def parse_adduct(name: str) -> Ion:
    """The ion of an adduct name: ``[kM+A-B...]z+`` or ``[...]z-`` (``++`` for
    ``2+``), ``.`` (or ``•``, ``·``, ``*``) after the sign or before it for a
    radical; ``M+`` and ``M-`` are ``[M]+`` and ``[M]-``. The ion's name
    writes the charge as digits (none for 1) and a sign with the mark after
    it: ``[M]•+`` is ``[M]+•``, ``[M+2H]++`` is ``[M+2H]2+``, ``[M+H]1+`` is
    ``[M+H]+``.

    Each added or lost part is a formula with an optional multiplier
    (``+2H``, ``-H2O``, ``+NH4``, ``+K``, ``+[13C]H3``) or an abbreviation
    (``FA``, ``HAc`` or ``Hac``, ``OAc``, ``ACN``, ``TFA``, ``DMSO``, ``MeOH``, ``EtOH``,
    ``IsoProp``); ``z`` defaults to 1. Raises ``AdductError`` (a ValueError)
    on a malformed or unknown adduct. Tables (GNPS, MassBank) also write the
    adduct without brackets and charge, ``M+H``, ``M+Na``, ``M-H``, ``2M+H``,
    ``M+2H``: the charge is then the parts' (see ``bracketed``). ``[M-e]+``
    and ``[M+e]-`` (``M-e``, an electron lost or gained) are the radical
    ions ``[M]+.`` and ``[M]-.``. A radical sign on an ion whose parts carry
    its charge (``[M+H]+.``) is refused: it is no notation in use.

    >>> parse_adduct("[M+2H]2+").charge, parse_adduct("[M-H]-").charge, parse_adduct("[M]+").kind
    (2, -1, 'intrinsic')
    """
    if not isinstance(name, str):
        raise AdductError(f"adduct must be a string, not {type(name).__name__}", name)
    text = bracketed(name.strip())
    match = _ION.fullmatch(text) or _PLAIN.fullmatch(text)
    body = _BODY.fullmatch(match.groupdict().get("body", "M")) if match is not None else None
    repeated = len(match["sign"]) > 1 if match is not None else False
    if match is None or body is None or (match["before"] and match["after"]) or (repeated and match["charge"]):
        raise AdductError(f"malformed adduct {name!r} (expected e.g. [M+H]+, [M-H]-, [M+2H]2+, [M]+)", name)
    radical = match["before"] or match["after"]
    sign = match["sign"][0]
    magnitude = _multiplier(str(len(match["sign"])) if repeated else match["charge"], name)
    digits = str(magnitude) if magnitude > 1 else ""
    # One name for one ion: the charge as digits (none for 1) and one sign,
    # the radical's mark after it, as a bare charge's ion ([M]2+.) writes them.
    text = text[:match.start("before")] + digits + sign + radical
    molecules = _multiplier(body["molecules"], name)
    charge = magnitude if sign == "+" else -magnitude
    parts = body["parts"]
    if parts in ("-e", "+e") and not radical:
        # An electron lost or gained, as some tables write the radical ion:
        # [M-e]+ is [M]+.
        if (parts == "-e") != (charge > 0):
            raise AdductError(f"adduct {name!r}: an electron {'lost' if parts == '-e' else 'gained'} gives a "
                              f"{'cation' if parts == '-e' else 'anion'}, not charge {charge:+d}", name)
        parts, radical = "", "."
        text = f"[{body['molecules']}M]{digits}{sign}{radical}"
    added: dict[str, int] = {}
    lost: dict[str, int] = {}
    # Written once: a message naming the whole adduct, built per part, made
    # the parsing quadratic in the adduct's length.
    what = f"adduct {name!r} part"
    carried: Optional[_Charges] = _Charges(0, 0)
    position = 0
    while position < len(parts):
        part = _PART.match(parts, position)
        if part is None:
            raise AdductError(f"malformed adduct {name!r}: {parts[position:]!r}", name)
        sign, times, formula = part.groups()
        formula = ABBREVIATIONS.get(formula, formula)
        try:
            atoms = count_atoms(formula, MASSES, what=what, error=AdductError)
        except AdductError as error:
            raise AdductError(str(error), name) from None
        multiplier = _multiplier(times, name)
        into = added if sign == "+" else lost
        for atom, count in atoms.items():
            into[atom] = into.get(atom, 0) + count * multiplier
        charges = _part_charges(atoms)
        carried = None if carried is None or charges is None else carried.plus(charges.times(
            multiplier if sign == "+" else -multiplier))
        position = part.end()
    if radical:
        kind = "radical"
        if carried is not None and carried.holds(charge) and (added or lost):
            # [M+H]+. would be a protonated radical cation of M, which is not
            # how anyone writes a radical cation; most likely it is [M+H]+
            # with a stray dot, or [M]+. meant.
            even = text[:-len(radical)]
            raise AdductError(f"adduct {name!r}: its parts carry its charge {charge:+d} already, so the radical "
                              f"sign would make the ion one electron more or fewer; write {even} for the "
                              f"even-electron ion, or [M]{digits}{sign}. for the radical ion "
                              f"of M", name)
        # One electron more or fewer than an even-electron ion of the parts.
        carried = None if carried is None else carried.plus(_Charges(-1, 1))
    else:
        kind = "adduct" if added or lost else "intrinsic"
    if kind != "intrinsic" and carried is not None and not carried.holds(charge):
        raise AdductError(f"adduct {name!r}: its charge {charge:+d} disagrees with its parts, which carry "
                          f"{carried}", name)
    return Ion(text, molecules, tuple(added.items()), tuple(lost.items()), charge, kind,
               counts_mass(added), counts_mass(lost))


@dataclasses.dataclass(**_FROZEN)
class _Charges:
    """The charges a part of an adduct may carry: low, low + 2, ... high."""

    low: int
    high: int

    def plus(self, other: _Charges) -> _Charges:
        return _Charges(self.low + other.low, self.high + other.high)

    def times(self, factor: int) -> _Charges:
        a, b = self.low * factor, self.high * factor
        return _Charges(min(a, b), max(a, b))

    def holds(self, charge: int) -> bool:
        return self.low <= charge <= self.high and (charge - self.low) % 2 == 0

    def __str__(self) -> str:
        if self.low == self.high:
            return f"{self.low:+d}"
        return " or ".join(f"{q:+d}" for q in range(self.low, self.high + 1, 2))


# The charge of one atom as an adduct's part: the proton, the alkali and
# alkaline earth cations, the halides.
_ION_CHARGES = {"H": 1, "Li": 1, "Na": 1, "K": 1, "Rb": 1, "Cs": 1, "Mg": 2, "Ca": 2, "Sr": 2, "Ba": 2,
                "F": -1, "Cl": -1, "Br": -1, "I": -1}


def _part_charges(atoms: dict[str, int]) -> Optional[_Charges]:
    """The charges one copy of an added part carries (a lost part carries the
    opposite); None where the parts cannot tell (a single atom of another
    element, such as a metal of several oxidation states).

    Atoms of one element are ions of it (``H``, ``Na``, ``Cl``, ``H2`` two
    protons). A group of several elements is even-electron as an ion: one of
    odd valence sum carries -1 or +1 (NH4, HCOO), one of even valence sum is
    neutral or a dianion (H2O, FA, SO4).
    """
    symbols = {element_of(atom) for atom in atoms}
    count = sum(atoms.values())
    if len(symbols) == 1:
        charge = _ION_CHARGES.get(symbols.pop())
        return None if charge is None else _Charges(charge * count, charge * count)
    valence_sum = sum(valence_of(atom) * n for atom, n in atoms.items())
    return _Charges(-1, 1) if valence_sum % 2 else _Charges(-2, 2)


# Beside the atoms' charges, those of the groups and metals that a bare
# adduct's parts are read with; any other part is neutral.
_BARE_PART_CHARGES = {**_ION_CHARGES, "NH4": 1, "Ag": 1, "HCOO": -1, "CH3COO": -1, "OAc": -1, "e": -1}
_BARE = re.compile(r"(?P<molecules>[0-9]*)M(?P<parts>(?:[+-][0-9]*[A-Za-z][A-Za-z0-9]*)+)")


def bracketed(text: str) -> str:
    """An adduct written bare, ``M+H`` or ``2M-H``, in brackets with the
    charge its parts give (each H, Na, K, Li, NH4, Ag, Cs added +1, lost -1;
    Cl, Br, I, HCOO, CH3COO, OAc added -1); any other text as it is. Raises
    ``AdductError`` when the parts give no charge.

    >>> bracketed("M+H"), bracketed("2M+Na"), bracketed("M-H"), bracketed("M+2H"), bracketed("M+FA-H")
    ('[M+H]+', '[2M+Na]+', '[M-H]-', '[M+2H]2+', '[M+FA-H]-')
    """
    bare = _BARE.fullmatch(text)
    if bare is None:
        return text
    charge = 0
    for sign, times, part in _PART.findall(bare["parts"]):
        charge += (1 if sign == "+" else -1) * int(times or 1) * _BARE_PART_CHARGES.get(part, 0)
    if charge == 0:
        raise AdductError(f"adduct {text!r}: its parts carry no charge; write it with one, e.g. [{text}]+", text)
    return f"[{text}]{abs(charge) if abs(charge) > 1 else ''}{'+' if charge > 0 else '-'}"


def _multiplier(digits: str, name: str) -> int:
    value = int(digits or 1)
    if value == 0:
        raise AdductError(f"malformed adduct {name!r}: a count of 0", name)
    if value > _LARGEST_MULTIPLIER:
        raise AdductError(f"malformed adduct {name!r}: count {value} is too large (at most {_LARGEST_MULTIPLIER})",
                          name)
    return value


def split_adducts(adducts: Union[str, Sequence[str]]) -> list[str]:
    """Adduct names from one string (comma-separated) or a sequence of them."""
    if isinstance(adducts, str):
        names = [part.strip() for part in adducts.split(",")]
    elif isinstance(adducts, (list, tuple)):
        names = list(adducts)
    else:
        raise AdductError(f"adduct must be a string or a list of strings, not {type(adducts).__name__}", adducts)
    if not names or any(not isinstance(n, str) or not n.strip() for n in names):
        raise AdductError(f"empty adduct in {adducts!r}", adducts)
    return names


def ions_for(adduct: Union[str, Sequence[str], None], charge: int) -> list[Ion]:
    """The ions of a search: its adducts, or a radical ion of a bare charge,
    or the neutral molecule."""
    if adduct is not None:
        ions = []
        for name in split_adducts(adduct):
            ion = parse_adduct(name)
            if charge and charge != ion.charge:
                raise AdductError(f"charge {charge} disagrees with adduct {ion.name} (charge {ion.charge})", name)
            if ion.name not in (i.name for i in ions):
                ions.append(ion)
        return ions
    if charge:
        magnitude = "" if abs(charge) == 1 else str(abs(charge))
        return [Ion(f"[M]{magnitude}{'+' if charge > 0 else '-'}.", 1, (), (), charge, "radical")]
    return [NEUTRAL]
