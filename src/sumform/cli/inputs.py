"""The command line's input: masses given as arguments, read from a file of
one mass per line (a peak list), or from a CSV/TSV table's columns, each
made a job with the plan of its row."""

from __future__ import annotations

import csv
import dataclasses
import io
import itertools
import math
import os
import re
import stat
import sys
from typing import TYPE_CHECKING

from .. import _checks
from ..adducts import parse_adduct
from .arguments import UsageError

if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence
    from typing import IO, Optional

    from ..plan import Plan
    from ..spectra import Spectrum


class InputError(Exception):
    """An input file that cannot be read on: one line, exit status 2."""


# The lines of a table whose delimiter is guessed from them.
SNIFFED_LINES = 64
# The longest input line taken: a file without line breaks (or /dev/zero) is
# refused instead of read into memory whole.
LONGEST_LINE = 1 << 20


@dataclasses.dataclass
class Job:
    """One mass to search: where it came from, as written, the input cells
    it carries to the output, and the plan of its row."""

    where: str
    text: str
    value: float
    cells: Sequence[str]
    plan: Plan
    # Why it cannot be searched (reported already): its row is written with it.
    failure: Optional[str] = None


class Inputs:
    """The masses to search, read as the search needs them, and the number
    of those that had to be skipped.

    ``carried`` names the input columns each job carries to the output (a
    CSV's columns, or the intensity of a peak list).
    """

    def __init__(self, plan: Plan, stderr: IO[str], columns: Optional[Columns] = None) -> None:
        self.plan = plan
        self.stderr = stderr
        self.columns = columns or Columns()
        self.skipped = 0
        self.carried: list[str] = []

    def skip(self, where: str, message: str) -> None:
        """One skipped value, reported; ``where`` empty when the message names it already."""
        self.skipped += 1
        self.stderr.write(f"sumform: {where}: {message}\n" if where else f"sumform: {message}\n")

    def job(self, where: str, text: str, cells: Sequence[str] = (), adduct: str = "", charge: str = "",
            peaks: str = "", msms: str = "") -> Job:
        """The job of one value; a failed one (reported) when it cannot be searched."""
        try:
            try:
                value = float(text)
            except ValueError:
                raise ValueError(f"not a number: {text.strip()!r}") from None
            plan = self.plan.for_row(adduct.strip(), _charge(charge.strip()), peaks if peaks.strip() else None,
                                     msms=msms if msms.strip() else None)
            plan.measured(value)
        except ValueError as error:
            return self.failed(where, text, cells, str(error))
        return Job(where, text.strip(), value, cells, plan)

    def failed(self, where: str, text: str, cells: Sequence[str], message: str) -> Job:
        """The job of a value that cannot be searched, reported: its row keeps the message."""
        self.skip(where, message)
        return Job(where, text.strip(), math.nan, cells, self.plan, message)

    def spectra(self, path: str, adduct: Optional[str]) -> Iterator[Job]:
        """The jobs of a spectrum file, one per spectrum, in file order: its
        precursor m/z searched as the adduct the file names (``adduct``, the
        --adduct the user gave, only for a spectrum whose file names none),
        its peaks the MS/MS. Each carries its place in the file and its
        title; a malformed entry, or a spectrum without an adduct, is a
        failed job (reported) naming it, and the others are still read."""
        from ..spectra import read_spectra, spectrum_format

        try:
            with open(path, "rb"):
                pass
            spectrum_format(path)
        except OSError as error:
            raise UsageError(f"cannot read {path}: {error.strerror or error}") from None
        except ValueError as error:
            raise UsageError(str(error)) from None
        self.carried = ["spectrum", "title"]
        return self._spectrum_jobs(read_spectra(path, errors="record"), path, adduct)

    def _spectrum_jobs(self, items: Iterator[Spectrum | ValueError], path: str, adduct: Optional[str]) -> Iterator[Job]:
        from ..spectra import Spectrum

        try:
            for number, item in enumerate(items, 1):
                if not isinstance(item, Spectrum):
                    # The reader's message names the file and the entry's line.
                    yield self.failed("", "", [str(number), ""], str(item))
                    continue
                yield self.spectrum_job(path, number, item, adduct)
        except OSError as error:
            raise InputError(f"cannot read {path}: {error.strerror or error}") from None
        except ImportError as error:
            raise InputError(f"{path}: {error}") from None

    def spectrum_job(self, path: str, number: int, spectrum: Spectrum, adduct: Optional[str]) -> Job:
        """The job of the file's ``number``-th spectrum; a failed one (reported) without a usable adduct."""
        title = spectrum.title or ""
        where = f"{path}, spectrum {number}" + (f" ({title})" if title else "")
        cells = [str(number), title]
        text = repr(spectrum.precursor_mz)
        try:
            ions = spectrum.adduct or _given_adducts(adduct, spectrum.charge)
            plan = self.plan.for_row(ions, None, None, msms=spectrum.peaks)
            plan.measured(spectrum.precursor_mz)
        except ValueError as error:
            return self.failed(where, text, cells, str(error))
        return Job(where, text, spectrum.precursor_mz, cells, plan)

    def arguments(self, texts: Sequence[str]) -> Iterator[Job]:
        for number, text in enumerate(texts, 1):
            yield self.job(f"argument {number}", text)

    def read(self, path: str) -> Iterator[Job]:
        """The jobs of a file ('-': standard input), read as they are asked for.

        A table's header (or a peak list's first line) is read at once, so
        that the columns carried to the output are known before any output.
        """
        name = "stdin" if path == "-" else path
        stream = _open_text(path, name)
        try:
            lines = _bounded_lines(stream, name)
            if self.columns.mass is None:
                jobs = self._read_lines(lines, name)
            else:
                # Lines that come as they are written: the header alone
                # tells the delimiter, not lines that have yet to come.
                jobs = self._read_table(lines, name, 1 if arrives_slowly(path) else SNIFFED_LINES)
            next(jobs)  # up to the first yield: the header is read
        except BaseException:
            stream.close()
            raise
        return self._closing(jobs, stream, name)

    @staticmethod
    def _closing(jobs: Iterator[Optional[Job]], stream: IO[str], name: str) -> Iterator[Job]:
        with stream:
            try:
                for job in jobs:
                    if job is not None:  # the header's mark
                        yield job
            except OSError as error:
                raise InputError(f"cannot read {name}: {error.strerror or error}") from None
            except csv.Error as error:
                raise InputError(f"{name}: {error}") from None

    def _read_lines(self, lines: Iterator[tuple[int, str]], name: str) -> Iterator[Optional[Job]]:
        # A mass per line, optionally followed by an intensity (a peak list:
        # m/z and intensity separated by blanks, a tab, a comma or a
        # semicolon); '#' starts a comment. The first line tells whether
        # there are intensities to carry.
        texts = ((number, line.split("#", 1)[0].strip()) for number, line in lines)
        entries = ((number, text, _FIELD_SEPARATORS.split(text)) for number, text in texts if text)
        first = next(entries, None)
        if first is not None and not any(map(_is_number, first[2])):
            # A table read without --column: one hint instead of an error per row.
            raise UsageError(_header_hint(name, first[0], first[1]))
        if first is not None and len(first[2]) == 2:
            self.carried = ["intensity"]
        yield None
        for number, _, fields in itertools.chain([first] if first else [], entries):
            where = f"{name} line {number}"
            if len(fields) > 2:
                text = " ".join(fields)
                yield self.failed(where, text, fields[1:2] if self.carried else (),
                                  f"expected a mass, optionally followed by an intensity, not {text!r}")
                continue
            yield self.job(where, fields[0], fields[1:2] if self.carried else ())

    def _read_table(self, lines: Iterator[tuple[int, str]], name: str, sniffed: int) -> Iterator[Optional[Job]]:
        first = list(itertools.islice(lines, sniffed))
        sample = "".join(line for _, line in first)
        try:
            dialect: type[csv.Dialect] | csv.Dialect = csv.Sniffer().sniff(sample, delimiters=",;\t")
        except csv.Error:
            dialect = csv.excel
        numbered = itertools.chain(first, lines)
        # The reader's own line count would miss lines skipped by the sniffing.
        current = [0]

        def texts() -> Iterator[str]:
            for number, line in numbered:
                current[0] = number
                yield line

        reader = csv.reader(texts(), dialect)
        header = next(reader, None)
        if header is None:
            raise UsageError(f"{name} is empty: no header with column {self.columns.mass!r}")
        names = [cell.strip() for cell in header]
        picked = self.columns.indices(names, name)
        self.carried = [names[i] for i in picked.kept]
        yield None
        for row in reader:
            where = f"{name} line {current[0]}"
            if not any(cell.strip() for cell in row):
                continue
            cell = _cell(row, picked.mass)
            cells = [_cell(row, i) for i in picked.kept]
            if not cell.strip():
                yield self.failed(where, cell, cells, f"no value in column {self.columns.mass!r}")
                continue
            yield self.job(where, cell, cells, _cell(row, picked.adduct), _cell(row, picked.charge),
                           _cell(row, picked.peaks), _cell(row, picked.msms))


_FIELD_SEPARATORS = re.compile(r"[\s,;]+")
# Column names that a table's masses often have, for the hint of --column.
_MASS_COLUMN = re.compile(r"m/?z|mass", re.IGNORECASE)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _header_hint(name: str, number: int, text: str) -> str:
    """The message for a first line without a number: a table's header,
    its names split as the table reader of --column splits them."""
    try:
        dialect: type[csv.Dialect] | csv.Dialect = csv.Sniffer().sniff(text, delimiters=",;\t")
    except csv.Error:
        dialect = csv.excel
    names = [cell.strip() for cell in next(csv.reader([text], dialect))]
    example = next((n for n in names if _MASS_COLUMN.search(n)), names[0])
    if any(c.isspace() or c in "\"'" for c in example):
        example = repr(example)
    return (f"{name} line {number} is a table's header, not a mass (columns: {', '.join(names)}): "
            f"take the masses from one column with --column, e.g. --column {example}")


def _cell(row: Sequence[str], index: Optional[int]) -> str:
    return row[index] if index is not None and index < len(row) else ""


def _given_adducts(adduct: Optional[str], charge: Optional[int]) -> str:
    """The adducts --adduct gave for a spectrum whose file names none: those
    of the spectrum's charge, where the file says one. Never guessed: none
    given is the spectrum's failure."""
    if adduct is None:
        raise ValueError("the spectrum names no adduct: give it with --adduct")
    if charge is None:
        return adduct
    names = [name.strip() for name in adduct.split(",") if name.strip()]
    fitting = [name for name in names if parse_adduct(name).charge == charge]
    if not fitting:
        raise ValueError(f"the spectrum's charge is {charge:+d}, no adduct of --adduct {adduct} has it")
    return ",".join(fitting)


def _charge(text: str) -> Optional[int]:
    """A row's charge cell: None when empty."""
    if not text:
        return None
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"charge must be an integer, not {text!r}") from None


@dataclasses.dataclass(frozen=True)
class Picked:
    """The indices of a table's columns that Columns names."""

    mass: int
    adduct: Optional[int]
    charge: Optional[int]
    peaks: Optional[int]
    kept: list[int]
    msms: Optional[int] = None


@dataclasses.dataclass(frozen=True)
class Columns:
    """Which columns of a table hold the mass, a row's adduct, charge and
    isotope peaks, and which are carried to the output (None: all)."""

    mass: Optional[str] = None
    adduct: Optional[str] = None
    charge: Optional[str] = None
    keep: Optional[list[str]] = None
    peaks: Optional[str] = None
    msms: Optional[str] = None

    def indices(self, names: list[str], source: str) -> Picked:
        def index(column: Optional[str]) -> Optional[int]:
            if column is None:
                return None
            try:
                _checks.column(column, names, source)
            except ValueError as error:
                raise UsageError(str(error)) from None
            return names.index(column)

        mass = index(self.mass)
        assert mass is not None
        kept = list(range(len(names))) if self.keep is None else [index(c) for c in self.keep]
        return Picked(mass, index(self.adduct), index(self.charge), index(self.peaks), kept,  # type: ignore[arg-type]
                      index(self.msms))


def _open_text(path: str, name: str) -> IO[str]:
    """The file as UTF-8 text; a byte-order mark (Excel's "CSV UTF-8") is dropped."""
    try:
        if path == "-":
            if sys.stdin is None:
                raise InputError("cannot read stdin: it is closed")
            try:
                # A reader of its own on the same file: the thread that reads
                # a pipe may be inside a read when the interpreter exits,
                # which then must not find sys.stdin's lock taken.
                binary: IO[bytes] = os.fdopen(os.dup(sys.stdin.fileno()), "rb")
            except (OSError, ValueError, AttributeError):
                binary = sys.stdin.buffer
            return io.TextIOWrapper(binary, encoding="utf-8-sig", errors="replace", newline="")
        return open(path, encoding="utf-8-sig", errors="replace", newline="")
    except OSError as error:
        raise UsageError(f"cannot read {name}: {error.strerror or error}") from None


def _bounded_lines(stream: IO[str], name: str) -> Iterator[tuple[int, str]]:
    """(number, line) of a text stream; refuses binary data and endless lines."""
    number = 0
    while True:
        line = stream.readline(LONGEST_LINE + 1)
        if not line:
            return
        number += 1
        if "\0" in line:
            raise InputError(f"{name} line {number}: a NUL byte: not a text file")
        if len(line) > LONGEST_LINE:
            raise InputError(f"{name} line {number}: longer than {LONGEST_LINE} characters: not a list of masses")
        yield number, line


def arrives_slowly(path: str) -> bool:
    """Whether the input may come as it is written (a pipe, a terminal), not
    at once (a regular file, standard input redirected from one)."""
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode if path == "-" else os.stat(path).st_mode
    except (OSError, AttributeError, ValueError):
        return True
    return not stat.S_ISREG(mode)


def count_lines(path: str) -> Optional[int]:
    """Lines of a regular file, counted quickly for the progress bar; None otherwise."""
    try:
        if path == "-" or not os.path.isfile(path):
            return None
        count = 0
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                count += block.count(b"\n")
        return count
    except OSError:
        return None
