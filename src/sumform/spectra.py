"""MS/MS spectra from the files people have: MGF, MSP (NIST, MS-DIAL),
MassBank records and mzML (MS2 scans, through pymzml).

``read_spectra(path)`` yields one immutable ``Spectrum`` per entry. A
malformed entry is a SpectrumError (a ValueError) naming the file and line; with
``errors="raise"`` (the default) the first one ends the iteration, with
``errors="record"`` it is yielded in the entry's place and reading goes on.
An entry without a precursor m/z is malformed; one without an adduct keeps
``adduct`` None, for the caller to decide (never guessed here). A field an
entry repeats keeps every value (see ``Spectrum``); a precursor, adduct,
charge or ion mode given twice with different values is the entry's error.
The charge field, the ion mode and the adduct must agree where the file
gives more than one of them; a charge written without a sign (``CHARGE=1``)
takes the ion mode's. MS1 entries (MGF ``MSLEVEL=1``, MSP ``Spectrum_type:
MS1``, MassBank ``MS_TYPE MS``, mzML MS1 scans) are not MS/MS spectra and are
skipped; a file that is not empty yet holds no MS/MS spectrum is an error.
UTF-8 (a byte order mark or none), UTF-16 (with its mark) and any line ends
are read.

>>> import os, pathlib, tempfile
>>> path = os.path.join(tempfile.mkdtemp(), "one.mgf")
>>> _ = pathlib.Path(path).write_text("BEGIN IONS\\nTITLE=Phe\\nPEPMASS=166.0863\\nCHARGE=1+\\n"
...                           "ION=[M+H]+\\n120.0808 100\\n91.0542 15\\nEND IONS\\n")
>>> s = next(read_spectra(path)); s.title, s.precursor_mz, s.adduct, s.charge, s.peaks
('Phe', 166.0863, '[M+H]+', 1, ((120.0808, 100.0), (91.0542, 15.0)))
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import math
import os
import re
import types
from typing import TYPE_CHECKING

from .adducts import parse_adduct
from .elements import _FROZEN
from .errors import SpectrumError, SumformError

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Mapping
    from typing import Any, Optional, Union

FORMATS = ("mgf", "msp", "massbank", "mzml")
_EXTENSIONS = {".mgf": "mgf", ".msp": "msp", ".mzml": "mzml"}
_ERRORS = ("raise", "record")
_NUMBER = re.compile(r"[0-9.eE+-]+")  # a peak column with nothing to strip off


@dataclasses.dataclass(**_FROZEN)
class Spectrum:
    """One MS/MS spectrum: ``precursor_mz``; ``adduct`` (``"[M+H]+"``, None
    when the file does not say); ``charge`` (signed; from the adduct, the
    charge field or the ion mode, None when none says); ``peaks`` ((m/z,
    intensity) pairs as written); ``title`` (title, name, accession, or the
    feature, scan or library id); ``meta`` (every other field, read-only, by
    the file's own names, each value a string: a field the entry repeats
    holds its values joined by ``REPEATED``, a newline, in file order;
    ``precursor_mz_source`` says where the precursor m/z came from when not
    from the format's own field: ``"isolation window target m/z"`` in mzML,
    ``"comment"`` in MSP).

    >>> Spectrum(166.0863, "[M+H]+", 1, ((120.0808, 100.0),), "Phe", {}).charge
    1
    """

    precursor_mz: float
    adduct: Optional[str]
    charge: Optional[int]
    peaks: tuple
    title: Optional[str]
    meta: Mapping[str, str]


#: Joins the values of a field an entry repeats (several ``Comment`` lines,
#: MassBank's ``CH$NAME`` synonyms) in ``Spectrum.meta``, in file order: the
#: files are read line by line, so no single value holds one, and
#: ``value.split(REPEATED)`` gives them back.
REPEATED = "\n"


class _Entry:
    """What a reader collected for one spectrum, and where it began."""

    def __init__(self, path: str, line: int) -> None:
        self.path, self.line = path, line
        # upper-case name -> (value, line) in file order, and the name as first written
        self.values: dict[str, list[tuple[str, int]]] = {}
        self.names: dict[str, str] = {}
        self.inherited: set[str] = set()  # fields of a file-wide default the entry may replace
        self.peaks: list[tuple[float, float]] = []

    def fail(self, message: str, line: Optional[int] = None) -> SpectrumError:
        line = self.line if line is None else line
        return SpectrumError(f"{self.path}, line {line}: {message}", self.path, line)

    def field(self, key: str, value: str, line: int) -> None:
        upper = key.upper()
        if upper in self.inherited or upper not in self.values:
            self.inherited.discard(upper)
            self.values[upper], self.names[upper] = [], key
        self.values[upper].append((value, line))

    def get(self, upper: str) -> Optional[str]:
        """The first value of a field (by its upper-case name), or None."""
        values = self.values.get(upper)
        return values[0][0] if values else None

    def line_of(self, upper: str) -> int:
        return self.values[upper][0][1]

    def inherit(self, defaults: _Entry) -> None:
        """Take the file-wide fields; a field the entry sets replaces one."""
        self.values = {key: list(values) for key, values in defaults.values.items()}
        self.names, self.inherited = dict(defaults.names), set(defaults.values)

    def peak(self, text: str, line: int) -> None:
        # Whitespace separates the columns where there is any (a comma beside
        # it too), so that a decimal comma (120,0808 100) is an error, not the
        # peak (120, 808).
        parts = text.split()
        if len(parts) == 1:
            parts = re.split(r"[,;:]+", parts[0])
        elif len(parts) > 1 and not (_NUMBER.fullmatch(parts[0]) and _NUMBER.fullmatch(parts[1])):
            parts = [part for part in (token.strip(",;:") for token in parts) if part]
        try:
            mz, intensity = float(parts[0]), float(parts[1])
        except (IndexError, ValueError):
            raise self.fail(f"expected a peak 'm/z intensity', not {text.strip()!r}", line) from None
        if not (math.isfinite(mz) and mz > 0 and math.isfinite(intensity) and intensity >= 0):
            raise self.fail(f"peak m/z must be > 0 and intensity >= 0, both finite, not {text.strip()!r}", line)
        self.peaks.append((mz, intensity))

    def spectrum(self, precursor: tuple[str, ...], adduct: tuple[str, ...], charge: tuple[str, ...],
                 title: tuple[str, ...], mode: tuple[str, ...] = ()) -> Spectrum:
        used: set[str] = set()

        def first(names: Iterable[str], into_meta: bool = False, single: bool = True) -> tuple[Optional[str], int]:
            """The first of ``names`` the entry gives, and its line; the field
            leaves ``meta`` unless ``into_meta``. A field the entry repeats
            with another value is an error where ``single`` (which precursor
            or adduct is meant, the file does not say), else its first value
            is taken and every value stays in ``meta``."""
            for name in names:
                given = [(value.strip(), line) for value, line in self.values.get(name, ()) if value.strip()]
                if not given:
                    continue
                (value, line), *others = given
                for other, other_line in others:
                    if other != value and single:
                        raise self.fail(f"{self.names[name]} given twice: {value!r} (line {line}) "
                                        f"and {other!r}", other_line)
                if not into_meta and not (others and not single):
                    used.add(name)
                return value, line
            return None, self.line

        mz_text, line = first(precursor)
        if mz_text is None:
            raise self.fail("no precursor m/z")
        try:
            mz = float(mz_text.split()[0])
        except (IndexError, ValueError):
            raise self.fail(f"precursor m/z must be a number, not {mz_text!r}", line) from None
        if not (math.isfinite(mz) and mz > 0):
            raise self.fail(f"precursor m/z must be a finite number > 0, not {mz_text!r}", line)
        name, line = first(adduct)
        ion_charge = None
        if name is not None:
            try:
                ion_charge = parse_adduct(name).charge
            except ValueError as error:
                raise self.fail(str(error), line) from None
        charge_text, charge_line = first(charge, into_meta=True)
        mode_text, mode_line = first(mode, into_meta=True)
        try:
            charge_value, from_mode = _charge(charge_text, mode_text)
        except ValueError as error:
            raise self.fail(str(error), charge_line) from None
        if ion_charge is not None and charge_value is not None and ion_charge != charge_value:
            said = f"the ion mode is {mode_text}" if from_mode else f"the charge field says {charge_value:+d}"
            raise self.fail(f"adduct {name} has charge {ion_charge:+d}, {said}", line)
        title_text, _ = first(title, single=False)
        meta = {self.names[key]: REPEATED.join(value for value, _ in values)
                for key, values in self.values.items() if key not in used}
        return Spectrum(mz, name, ion_charge if ion_charge is not None else charge_value, tuple(self.peaks),
                        title_text, types.MappingProxyType(meta))


def _charge(text: Optional[str], mode: Optional[str]) -> tuple[Optional[int], bool]:
    """The signed charge a charge field and an ion mode give together, and
    whether the ion mode alone said it. A charge without a sign takes the ion
    mode's (GNPS exports write ``CHARGE=1`` beside ``IONMODE=negative``),
    positive without one; a charge of 0 means unknown; a sign the ion mode
    contradicts is an error, as is a charge field that is not a charge."""
    sign = None
    if mode is not None:
        upper = mode.upper()
        if upper.startswith("POS") or upper in ("P", "+"):
            sign = 1
        elif upper.startswith("NEG") or upper in ("N", "-"):
            sign = -1
    if text is not None:
        match = re.fullmatch(r"([0-9]+)\s*([+-]?)|([+-])\s*([0-9]+)", text)
        if match is None:
            raise ValueError(f"charge must be a number with or without a sign (1+, 2-, -1), not {text!r}")
        magnitude = int(match[1] or match[4])
        written = match[2] or match[3]
        if magnitude > 0:
            if written and sign is not None and (written == "-") != (sign < 0):
                raise ValueError(f"charge {text} disagrees with ion mode {mode}")
            negative = written == "-" if written else sign == -1
            return -magnitude if negative else magnitude, False
    return sign, sign is not None


def _text(path: str) -> io.TextIOWrapper:
    """The file as text: UTF-8 with or without a byte order mark, as Windows
    programs write it, or UTF-16 with its mark (PowerShell's redirection)."""
    with open(path, "rb") as handle:
        start = handle.read(2)
    encoding = "utf-16" if start in (b"\xff\xfe", b"\xfe\xff") else "utf-8-sig"
    return open(path, encoding=encoding, errors="replace")


def _lines(path: str) -> Iterator[tuple[int, str]]:
    with _text(path) as handle:
        for number, line in enumerate(handle, 1):
            yield number, line.rstrip("\r\n")


def _read_mgf(path: str) -> Iterator[Union[Spectrum, ValueError]]:
    entry: Optional[_Entry] = None
    broken: Optional[ValueError] = None
    # Parameters before the first entry hold for every entry that does not
    # set its own (Mascot's convention: a file-wide CHARGE=1-, say).
    defaults = _Entry(path, 1)
    begun = False
    for number, line in _lines(path):
        text = line.strip()
        if not text or text[0] in "#;!/":
            continue
        upper = text.upper()
        if upper == "BEGIN IONS":
            if entry is not None:
                yield entry.fail("BEGIN IONS inside an entry (END IONS missing)")
            entry, broken, begun = _Entry(path, number), None, True
            entry.inherit(defaults)
        elif upper == "END IONS":
            if entry is None:
                yield SpectrumError(f"{path}, line {number}: END IONS without BEGIN IONS", path, number)
            elif not _ms1(entry):
                yield broken if broken is not None else _guarded(lambda e=entry: e.spectrum(
                    ("PEPMASS", "PRECURSORMZ", "PRECURSOR_MZ"), ("ION", "ADDUCT", "PRECURSORTYPE", "PRECURSOR_TYPE"),
                    ("CHARGE",), _MGF_TITLES, ("IONMODE", "ION_MODE")))
            entry = None
        elif entry is None:
            key, equals, value = text.partition("=")
            if equals and not begun:
                defaults.field(key.strip(), value.strip(), number)
        elif broken is None:
            if "=" in text and not text[0].isdigit():
                key, _, value = text.partition("=")
                entry.field(key.strip(), value.strip(), number)
            else:
                try:
                    entry.peak(text, number)
                except ValueError as error:
                    broken = error
    if entry is not None:
        yield entry.fail("entry not closed by END IONS")


# Feature-based exports (MZmine, MS-DIAL) name a spectrum by its feature or
# scan, libraries (GNPS) by the compound or the library id.
_MGF_TITLES = ("TITLE", "NAME", "SPECTRUMID", "FEATURE_ID", "SCANS")


def _ms1(entry: _Entry, field: str = "MSLEVEL") -> bool:
    """An entry of MS1 peaks (MZmine writes one beside a feature's MS/MS for
    SIRIUS; MSP's ``Spectrum_type: MS1`` and MassBank's ``MS_TYPE MS`` are
    libraries' MS1 spectra): not a fragment spectrum."""
    return (entry.get(field) or "").strip().upper() in ("1", "MS", "MS1")


def _guarded(make: Any) -> Union[Spectrum, ValueError]:
    try:
        return make()
    except ValueError as error:
        return error


def _read_msp(path: str) -> Iterator[Union[Spectrum, ValueError]]:
    entry: Optional[_Entry] = None
    broken: Optional[ValueError] = None
    expected: Optional[int] = None

    def finish() -> Iterator[Union[Spectrum, ValueError]]:
        assert entry is not None
        if broken is not None:
            yield broken
        elif _ms1(entry, "SPECTRUM_TYPE"):
            return
        elif expected is not None and expected != len(entry.peaks):
            yield entry.fail(f"Num Peaks says {expected}, the entry has {len(entry.peaks)}")
        else:
            _fields_from_comments(entry)
            yield _guarded(lambda: entry.spectrum(_MSP_PRECURSOR, _MSP_ADDUCT, ("CHARGE",), ("NAME", "TITLE"),
                                                  _MSP_MODE))

    for number, line in _lines(path):
        text = line.strip()
        key, colon, value = text.partition(":")
        is_field = bool(colon) and not key.strip()[:1].isdigit()
        # A Name line starts an entry even where no blank line ends the one before.
        if not text or (entry is not None and is_field and key.strip().upper() == "NAME"
                        and "NAME" in entry.values):
            if entry is not None:
                yield from finish()
            entry, broken, expected = None, None, None
            if not text:
                continue
        if entry is None:
            entry = _Entry(path, number)
        if broken is not None:
            continue
        if is_field:
            entry.field(key.strip(), value.strip(), number)
            if key.strip().upper() in ("NUM PEAKS", "NUM_PEAKS", "NUMPEAKS"):
                try:
                    expected = int(value)
                except ValueError:
                    broken = entry.fail(f"Num Peaks must be an integer, not {value.strip()!r}", number)
            continue
        try:
            # NIST annotates a peak in quotes, and an annotation may hold the ';'
            # that separates peaks written on one line.
            for part in filter(str.strip, re.sub(r'"[^"]*"', " ", text).split(";")):
                entry.peak(part, number)
        except ValueError as error:
            broken = error
    if entry is not None:
        yield from finish()


_MSP_PRECURSOR = ("PRECURSORMZ", "PRECURSOR_MZ", "PRECURSOR M/Z", "PEPMASS")
_MSP_ADDUCT = ("PRECURSOR_TYPE", "PRECURSORTYPE", "ADDUCT", "ION")
_MSP_MODE = ("ION_MODE", "IONMODE")
# Libraries converted to MSP (MoNA, NIST's peptide libraries) may give the
# precursor only inside the comment, as "key=value" pairs: the keys (lower
# case, without spaces and underscores) and the field each stands for.
_COMMENT_KEYS = {"precursormz": "PrecursorMZ", "precursorm/z": "PrecursorMZ", "parent": "PrecursorMZ",
                 "precursortype": "Precursor_type", "adduct": "Precursor_type",
                 "ionmode": "Ion_mode", "ionizationmode": "Ion_mode"}
_COMMENT_PAIR = re.compile(r'"([^"=]+)=([^"]*)"|([^\s"=]+)=([^\s"]*)')


def _fields_from_comments(entry: _Entry) -> None:
    """An MSP entry's precursor m/z, adduct and ion mode from its
    ``Comments``/``Comment`` pairs where it has no field of its own; a
    precursor read there (a number only: "parent" may name a compound) is
    noted in ``meta`` (``precursor_mz_source``)."""
    wanted = {"PrecursorMZ": _MSP_PRECURSOR, "Precursor_type": _MSP_ADDUCT, "Ion_mode": _MSP_MODE}
    missing = {field for field, names in wanted.items() if not any(entry.get(name) for name in names)}
    found = False
    for key in ("COMMENTS", "COMMENT"):
        for value, line in entry.values.get(key, ()):
            for pair in _COMMENT_PAIR.finditer(value):
                name, text = (pair[1], pair[2]) if pair[1] is not None else (pair[3], pair[4])
                field = _COMMENT_KEYS.get(re.sub(r"[\s_]", "", name).lower())
                if field in missing and text.strip() and (field != "PrecursorMZ" or _is_number(text)):
                    entry.field(field, text.strip(), line)
                    found = found or field == "PrecursorMZ"
    if found:
        entry.field("precursor_mz_source", "comment", entry.line)


def _is_number(text: str) -> bool:
    try:
        float(text.split()[0])
    except (IndexError, ValueError):
        return False
    return True


def _read_massbank(path: str) -> Iterator[Union[Spectrum, ValueError]]:
    entry: Optional[_Entry] = None
    broken: Optional[ValueError] = None
    in_peaks = False
    for number, line in _lines(path):
        if not line.strip():
            continue  # between records, or a stray one inside
        if entry is None:
            entry, broken, in_peaks = _Entry(path, number), None, False
        if line.strip() == "//":
            if broken is not None or not _ms1(entry, "MS_TYPE"):
                yield broken if broken is not None else _guarded(lambda e=entry: _massbank_spectrum(e))
            entry = None
            continue
        if broken is not None:
            continue
        if line.startswith("  "):
            if in_peaks:
                try:
                    entry.peak(line, number)
                except ValueError as error:
                    broken = error
            continue
        key, colon, value = line.partition(":")
        if not colon:
            broken = entry.fail(f"expected 'TAG: value', not {line.strip()!r}", number)
            continue
        key, value = key.strip(), value.strip()
        in_peaks = key == "PK$PEAK"
        # Subtags (MS$FOCUSED_ION: PRECURSOR_M/Z 195.0877) become fields of their own.
        if key in ("MS$FOCUSED_ION", "AC$MASS_SPECTROMETRY", "AC$CHROMATOGRAPHY", "CH$LINK"):
            sub, _, rest = value.partition(" ")
            entry.field(sub, rest.strip(), number)
        else:
            entry.field(key, value, number)
    if entry is not None:
        yield entry.fail("record not closed by //")


def _massbank_spectrum(entry: _Entry) -> Spectrum:
    count = (entry.get("PK$NUM_PEAK") or "").strip()
    if count.isdigit() and int(count) != len(entry.peaks):
        raise entry.fail(f"PK$NUM_PEAK says {count}, the record has {len(entry.peaks)}", entry.line_of("PK$NUM_PEAK"))
    # Older records name the adduct ION_TYPE.
    return entry.spectrum(("PRECURSOR_M/Z",), ("PRECURSOR_TYPE", "ION_TYPE"), (), ("ACCESSION", "CH$NAME"),
                          ("ION_MODE",))


def _read_mzml(path: str) -> Iterator[Union[Spectrum, ValueError]]:
    try:
        import pymzml  # type: ignore[import-not-found]
    except ImportError:
        raise ImportError("reading mzML needs pymzml (Debian: apt install python3-pymzml)") from None
    # pymzml and the XML parser under it raise errors of many kinds for a
    # file that is cut short or not mzML at all; each is the file's error,
    # after the spectra read before it.
    try:
        run = _quietly(pymzml.run.Reader, path)
    except Exception as error:
        yield _unreadable_mzml(path, error, 0)
        return
    try:
        scans = iter(run)
        index = 0
        while True:
            try:
                scan = _quietly(next, scans, None)
            except Exception as error:
                yield _unreadable_mzml(path, error, index)
                return
            if scan is None:
                return
            index += 1
            if scan.ms_level != 2:
                continue
            entry = _Entry(path, index)
            entry.fail = lambda message, line=None, i=index, s=scan: SpectrumError(  # type: ignore[method-assign]
                f"{path}, spectrum {i} (id {s.ID}): {message}", path)
            try:
                item: Union[Spectrum, ValueError] = _mzml_spectrum(entry, scan)
            except ValueError as error:
                item = error
            except Exception as error:  # a scan's arrays that do not decode
                item = entry.fail(f"cannot read the scan's peaks ({error})")
            yield item
    finally:
        close = getattr(run, "close", None)
        if close is not None:
            close()


def _unreadable_mzml(path: str, error: Exception, read: int) -> SpectrumError:
    line = getattr(error, "position", (None,))[0]
    where = f"{path}, line {line}" if line is not None else path
    after = f" after spectrum {read}" if read else ""
    return SpectrumError(f"{where}: not readable as mzML{after} ({error})", path, line)


def _quietly(call: Any, *args: Any) -> Any:
    """call(*args) with standard output, which carries results only, kept
    from pymzml's notes (it prints that a file has no index whenever it
    opens one)."""
    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args)


# mzML's terms for the precursor: the selected ion's m/z (MS:1000040, the
# unit's term, in files of mzML 1.0) and the isolation window's target and
# offsets.
_SELECTED_ION_MZ = ("MS:1000744", "MS:1000040")
_ISOLATION_TARGET = "MS:1000827"
_ISOLATION_OFFSETS = (("MS:1000828", "isolation window lower offset"), ("MS:1000829", "isolation window upper offset"))


def _mzml_spectrum(entry: _Entry, scan: Any) -> Spectrum:
    precursors = scan.element.findall("./{*}precursorList/{*}precursor")
    selected = sorted({_mzml_mz(entry, value) for precursor in precursors
                       for value in _cv_values(precursor, "./{*}selectedIonList/{*}selectedIon/", _SELECTED_ION_MZ)})
    if len(selected) > 1:
        # Chimeric or multiplexed scans: the fragments are not one ion's.
        raise entry.fail(f"several precursors (selected ion m/z {', '.join(map(repr, selected))}): "
                         "not one ion's fragments")
    if selected:
        entry.field("precursor_mz", repr(selected[0]), entry.line)
    else:
        # DIA scans, and some converters, give only the window that was
        # isolated; its target is the precursor then, and meta says so.
        targets = sorted({_mzml_mz(entry, value) for precursor in precursors
                          for value in _cv_values(precursor, "./{*}isolationWindow/", (_ISOLATION_TARGET,))})
        if len(targets) > 1:
            raise entry.fail(f"no selected ion m/z, and several isolation windows (target m/z "
                             f"{', '.join(map(repr, targets))})")
        if not targets:
            raise entry.fail("no precursor m/z: neither a selected ion m/z nor an isolation window target m/z")
        entry.field("precursor_mz", repr(targets[0]), entry.line)
        entry.field("precursor_mz_source", "isolation window target m/z", entry.line)
        for accession, name in _ISOLATION_OFFSETS:
            for value in _cv_values(precursors[0], "./{*}isolationWindow/", (accession,)):
                entry.field(name, value, entry.line)
    # mzML writes the charge state unsigned, the polarity apart.
    for precursor in precursors[:1]:
        for value in _cv_values(precursor, "./{*}selectedIonList/{*}selectedIon/", ("MS:1000041",))[:1]:
            entry.field("charge", value, entry.line)
    for polarity in ("negative", "positive"):
        if scan.get(f"{polarity} scan") is not None:
            entry.field("ion mode", polarity, entry.line)
    for mz, intensity in scan.peaks("centroided"):
        entry.peak(f"{mz} {intensity}", entry.line)
    entry.field("id", str(scan.ID), entry.line)
    return entry.spectrum(("PRECURSOR_MZ",), (), ("CHARGE",), ("ID",), ("ION MODE",))


def _mzml_mz(entry: _Entry, text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise entry.fail(f"precursor m/z must be a number, not {text!r}") from None


def _cv_values(element: Any, under: str, accessions: tuple[str, ...]) -> list[str]:
    """The values of the cvParams of ``accessions`` at ``under`` (a path
    ending in ``/``) below ``element``, in file order."""
    return [param.get("value", "") for accession in accessions
            for param in element.findall(f"{under}{{*}}cvParam[@accession='{accession}']")]


_READERS = {"mgf": _read_mgf, "msp": _read_msp, "massbank": _read_massbank, "mzml": _read_mzml}


def spectrum_format(path: str) -> str:
    """The format of a spectrum file, by its extension, else by its content
    (a MassBank record by its first tag; ``.txt`` without a sign of MGF or
    MSP is read as a MassBank record)."""
    extension = os.path.splitext(path)[1].lower()
    if path.lower().endswith(".mzml.gz"):  # pymzml reads it as it is
        return "mzml"
    if extension in _EXTENSIONS:
        return _EXTENSIONS[extension]
    with _text(path) as handle:
        start = handle.read(4096)
    if start.lstrip().startswith("ACCESSION:"):
        return "massbank"
    # Exports saved as .txt are as often MGF or MSP as MassBank records.
    if "BEGIN IONS" in start.upper():
        return "mgf"
    if re.search(r"^\s*name\s*:", start, re.IGNORECASE | re.MULTILINE):
        return "msp"
    if extension == ".txt":
        return "massbank"
    raise SumformError(f"{path}: unknown spectrum format (expected .mgf, .msp, .mzML or a MassBank record)")


def read_spectra(path: Union[str, os.PathLike], *, format: Optional[str] = None,
                 errors: str = "raise") -> Iterator[Union[Spectrum, ValueError]]:
    """The spectra of a file, in file order (see the module's text).

    ``format``: ``"mgf"``, ``"msp"``, ``"massbank"`` or ``"mzml"``; None:
    by the extension (``.mgf``, ``.msp``, ``.mzML``) or the content
    (``.txt``: MassBank, unless it reads as MGF or MSP). ``errors``:
    ``"raise"`` or ``"record"``.

    >>> import os, pathlib, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "two.msp")
    >>> _ = pathlib.Path(path).write_text("Name: a\\nPrecursorMZ: 166.0863\\nNum Peaks: 1\\n120.0808 100\\n\\n"
    ...                           "Name: b\\nNum Peaks: 1\\n89.0244 100\\n")
    >>> [getattr(s, "title", None) or str(s).split(": ", 1)[1] for s in read_spectra(path, errors="record")]
    ['a', 'no precursor m/z']
    """
    name = os.fspath(path)
    if errors not in _ERRORS:
        raise SumformError(f"errors must be one of {', '.join(_ERRORS)}, not {errors!r}")
    if format is not None and format not in FORMATS:
        raise SumformError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    format = format or spectrum_format(name)
    read = 0
    for item in _READERS[format](name):
        if isinstance(item, ValueError) and errors == "raise":
            raise item
        read += 1
        yield item
    # A file of the wrong kind, or of MS1 scans only, would otherwise give
    # nothing and say nothing; an empty file is merely empty.
    if read == 0 and not _blank(name):
        error = SpectrumError(f"{name}: no MS/MS spectrum in this {format} file (MS1 entries are skipped)", name)
        if errors == "raise":
            raise error
        yield error


def _blank(path: str) -> bool:
    with _text(path) as handle:
        return all(not chunk.strip() for chunk in iter(lambda: handle.read(1 << 16), ""))
