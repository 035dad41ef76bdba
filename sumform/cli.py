"""The sumform command line: formulas for measured masses.

Results go to standard output only; diagnostics (one line each) and the
progress bar go to standard error. Exit status: 0 when every mass was
searched, 2 when an argument was bad (nothing searched) or when some masses
or input lines were skipped (the others' results are still written), 130 when
interrupted.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import math
import os
import sys
from typing import TYPE_CHECKING

from .adducts import COMMON_ADDUCTS
from .elements import DEFAULT_ELEMENTS
from .rules import DEFAULT_RULE, DEPRECATED, RULES, describe
from .scoring import DEFAULT_PRIOR, INSTRUMENTS
from .search import Plan, run_many

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import IO, Optional

    from .search import Candidate

# Batches of more masses than this get a progress bar (when standard error is
# a terminal and tqdm is installed).
PROGRESS_MIN_MASSES = 5

EXAMPLES = f"""\
examples:
  sumform 180.0634 --ppm 5 -e "C0-10 H0-20 O0-10"
      formulas of neutral mass 180.0634 u within 5 ppm
  sumform 203.0526 --adduct "[M+H]+,[M+Na]+" --ppm 3 -e "C0-12 H0-24 O0-12"
      the measured value is the m/z of a protonated or a sodium adduct
  sumform 316.0080 --adduct "[M+H]+" --ppm 5 -e "C0-30 H0-60 N0-6 O0-6 Br0-2"
      any element: bromazepam
  sumform 180.0634 342.1162 --tolerance 0.002 --dbe 0:20 --format csv
      two masses, a window of +-0.002 u, dbe 0 to 20, as CSV
  sumform --input peaks.csv --column mz --adduct "[M+H]+" --ppm 5 --format json
      one JSON line per row of column "mz" of peaks.csv
  sumform 609.2806 --adduct "[M+H]+" --ppm 5 --peaks "609.2806:100,610.2840:37.2,611.2867:8.6" --plot r.png
      ranked by the measured isotope pattern (reserpine), with a picture of the best three
  sumform --list-rules
      every rule and rule set that --rule takes

elements: ranges such as "C0-60 H0-120 N0-4 O0-20 Br0-4 [13C]0-1 D0-2" (C6
  means exactly 6); every element (a bare symbol is its most abundant
  isotope) and isotope ([13C], [37Cl], D, T).
adducts: {" ".join(COMMON_ADDUCTS)},
  others of the same form, with abbreviations FA HAc ACN TFA DMSO MeOH EtOH
  IsoProp; several separated by commas; [M]+ is an intrinsically charged
  ion, [M]+. a radical; --charge Z alone means a radical ion of charge Z.
The window is taken on the measured m/z (the mass for neutral searches); with
  both --ppm and --tolerance the wider holds. Errors are measured minus
  theoretical m/z.

exit status: 0 all searched; 2 bad argument, or masses/lines skipped (reported
  on standard error, the other results are written); 130 interrupted."""


class UsageError(Exception):
    """A bad argument: reported in one line, exit status 2, nothing searched."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="sumform",
        description="Molecular formulas (sum forms) whose monoisotopic mass fits each measured mass.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("masses", nargs="*", metavar="MASS", help="measured masses (m/z with --adduct or --charge)")
    parser.add_argument("-i", "--input", metavar="FILE", help="read masses from FILE (one per line; '-' for stdin)")
    parser.add_argument("--column", metavar="NAME", help="FILE is CSV/TSV with a header; take masses from column NAME")
    parser.add_argument("--ppm", type=float, help="window of +-PPM of the measured value")
    parser.add_argument("--tolerance", type=float, metavar="U", help="window of +-U (u) on the measured value")
    parser.add_argument("-e", "--elements", default=DEFAULT_ELEMENTS, metavar="RANGES",
                        help=f'element ranges (default "{DEFAULT_ELEMENTS}")')
    parser.add_argument("--adduct", help="ion types of the measured m/z, e.g. [M+H]+ or \"[M+H]+,[M+Na]+\"")
    parser.add_argument("--valence", action="append", metavar="EL=V",
                        help="override a default valence, e.g. S=6 (repeatable, or comma-separated)")
    parser.add_argument("--charge", type=int, default=0, metavar="Z", help="charge of a radical ion (M+ is 1)")
    parser.add_argument("--dbe", metavar="LO:HI", help="keep dbe in [LO, HI]; either side may be empty")
    parser.add_argument("--rule", type=_rule, default=DEFAULT_RULE, metavar="RULES",
                        help=f"rules or rule sets M must pass, comma-separated (default {DEFAULT_RULE}): "
                             f"{', '.join(RULES)}; see --list-rules")
    parser.add_argument("--list-rules", action="store_true", help="list the rules and rule sets, and exit")
    parser.add_argument("--peaks", metavar="MZ:I,...",
                        help="measured isotope peaks, monoisotopic first, e.g. 609.2806:100,610.2840:37.2: "
                             "candidates get isotope scores and are sorted by score")
    parser.add_argument("--instrument", choices=INSTRUMENTS, default="orbitrap",
                        help="score settings of this instrument (default orbitrap)")
    parser.add_argument("--prior", type=_rule, default=DEFAULT_PRIOR, metavar="RULES",
                        help=f"rules whose failure lowers the score ('none': no prior; default {DEFAULT_PRIOR})")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw the measured peaks against the best candidates' patterns (one mass)")
    parser.add_argument("--plot-top", type=int, default=3, metavar="N", help="candidates drawn by --plot (default 3)")
    parser.add_argument("--sort", choices=("score", "error", "formula", "none"),
                        help="order of the candidates (default score with --peaks, else error)")
    parser.add_argument("--limit", type=int, metavar="N", help="keep the first N candidates per mass")
    parser.add_argument("--threads", type=int, metavar="N", help="search on N threads (default: one per processor)")
    parser.add_argument("-f", "--format", choices=("table", "csv", "tsv", "json"), default="table",
                        help="output format (default table; json: one line per mass)")
    return parser


def _rule(text: str) -> str:
    """A --rule value: names of the registry, comma-separated."""
    for name in (part.strip() for part in text.split(",")):
        if name not in RULES and name not in DEPRECATED:
            raise argparse.ArgumentTypeError(f"unknown rule {name!r} (rules: {', '.join(RULES)})")
    return text


def _dbe(text: Optional[str]) -> Optional[tuple[Optional[float], Optional[float]]]:
    if text is None:
        return None
    low, colon, high = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return (float(low) if low.strip() else None, float(high) if high.strip() else None)
    except ValueError:
        raise UsageError(f"--dbe: expected LO:HI such as 0:20, not {text!r}") from None


def _valences(texts: Optional[list[str]]) -> Optional[dict[str, int]]:
    if not texts:
        return None
    valences: dict[str, int] = {}
    for text in texts:
        for item in text.split(","):
            name, equals, value = item.partition("=")
            if not equals or not value.strip().isdigit():
                raise UsageError(f"--valence: expected EL=V such as S=6, not {item.strip()!r}")
            valences[name.strip()] = int(value)
    return valences


class Job:
    __slots__ = ("where", "text", "value")

    def __init__(self, where: str, text: str, value: float) -> None:
        self.where = where
        self.text = text
        self.value = value


class Inputs:
    """The masses to search, and the number of those that had to be skipped."""

    def __init__(self, plan: Plan, stderr: IO[str]) -> None:
        self.plan = plan
        self.stderr = stderr
        self.jobs: list[Job] = []
        self.skipped = 0

    def add(self, where: str, text: str) -> None:
        try:
            try:
                value = float(text)
            except ValueError:
                raise ValueError(f"not a number: {text.strip()!r}") from None
            self.plan.measured(value)
        except ValueError as error:
            self.skip(where, str(error))
            return
        self.jobs.append(Job(where, text.strip(), value))

    def skip(self, where: str, message: str) -> None:
        self.skipped += 1
        self.stderr.write(f"sumform: {where}: {message}\n")

    def read(self, path: str, column: Optional[str]) -> None:
        name = "stdin" if path == "-" else path
        try:
            if path == "-":
                stream: IO[str] = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="replace", newline="")
            else:
                stream = open(path, encoding="utf-8", errors="replace", newline="")
        except OSError as error:
            raise UsageError(f"cannot read {name}: {error.strerror or error}") from None
        with stream:
            try:
                if column is None:
                    self._read_lines(stream, name)
                else:
                    self._read_table(stream, name, column)
            except OSError as error:
                raise UsageError(f"cannot read {name}: {error.strerror or error}") from None

    def _read_lines(self, stream: IO[str], name: str) -> None:
        for number, line in enumerate(stream, 1):
            text = line.strip()
            if text and not text.startswith("#"):
                self.add(f"{name} line {number}", text)

    def _read_table(self, stream: IO[str], name: str, column: str) -> None:
        sample = stream.read(65536)
        rest = stream.read()
        try:
            dialect: type[csv.Dialect] | csv.Dialect = csv.Sniffer().sniff(sample, delimiters=",;\t")
        except csv.Error:
            dialect = csv.excel
        reader = csv.reader(io.StringIO(sample + rest), dialect)
        header = next(reader, None)
        if header is None:
            raise UsageError(f"{name} is empty: no header with column {column!r}")
        names = [cell.strip() for cell in header]
        if column not in names:
            raise UsageError(f"{name} has no column {column!r} (columns: {', '.join(names)})")
        index = names.index(column)
        for row in reader:
            where = f"{name} line {reader.line_num}"
            if not any(cell.strip() for cell in row):
                continue
            if index >= len(row) or not row[index].strip():
                self.skip(where, f"no value in column {column!r}")
                continue
            self.add(where, row[index])


# ------------------------------------------------------------------ output


def _fixed(value: float, decimals: int) -> str:
    text = f"{value:.{decimals}f}"
    return "0." + "0" * decimals if text == "-0." + "0" * decimals else text


def _columns(plan: Plan) -> tuple[bool, bool]:
    """Whether the output shows an m/z, and the adduct of each candidate."""
    ion = not plan.neutral_search
    return ion, ion and len(plan.ions) > 1


def _score(value: Optional[float]) -> str:
    return "-" if value is None or math.isinf(value) else _fixed(value, 2)


class TableWriter:
    """Aligned columns per mass; a heading per mass in batches."""

    def __init__(self, plan: Plan, batch: bool) -> None:
        self.ion, self.adduct = _columns(plan)
        self.batch = batch
        self.first = True

    def block(self, job: Job, candidates: list[Candidate]) -> str:
        lines = []
        if self.batch:
            if not self.first:
                lines.append("")
            lines.append(f"# {job.text}")
        self.first = False
        if not candidates:
            lines.append("no candidates")
            return "\n".join(lines) + "\n"
        scored = candidates[0].score is not None
        header = (["formula"] + (["adduct"] if self.adduct else []) + ["mass"] + (["m/z"] if self.ion else [])
                  + ["ppm", "mDa", "dbe"] + (["isotope", "score"] if scored else []))
        rows = [header]
        for c in candidates:
            rows.append(
                [c.formula] + ([str(c.adduct)] if self.adduct else []) + [_fixed(c.mass, 6)]
                + ([_fixed(c.mz, 6)] if self.ion and c.mz is not None else [])
                + [_fixed(c.ppm, 2), _fixed(c.mda, 3), f"{c.dbe:.1f}"]
                + ([_score(c.isotope_score), _score(c.score)] if scored else [])
            )
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        for row in rows:
            cells = [row[0].ljust(widths[0])] + [cell.rjust(width) for cell, width in zip(row[1:], widths[1:])]
            lines.append("  ".join(cells).rstrip())
        return "\n".join(lines) + "\n"


class DelimitedWriter:
    """CSV or TSV: one row per candidate, the query in the first column."""

    def __init__(self, plan: Plan, delimiter: str) -> None:
        self.ion, _ = _columns(plan)
        self.scored = plan.scorer is not None
        self.delimiter = delimiter
        self.header_written = False

    def block(self, job: Job, candidates: list[Candidate]) -> str:
        out = io.StringIO()
        writer = csv.writer(out, delimiter=self.delimiter, lineterminator="\n")
        if not self.header_written:
            writer.writerow(["query", "formula"] + (["adduct"] if self.ion else []) + ["mass"]
                            + (["mz"] if self.ion else []) + ["ppm", "error_mDa", "dbe"]
                            + (["isotope_score", "score"] if self.scored else []))
            self.header_written = True
        for c in candidates:
            writer.writerow(
                [job.text, c.formula] + ([c.adduct] if self.ion else []) + [repr(c.mass)]
                + ([repr(c.mz)] if self.ion else []) + [repr(c.ppm), repr(c.mda), repr(c.dbe)]
                + ([repr(c.isotope_score), repr(c.score)] if self.scored else [])
            )
        return out.getvalue()


def _finite(record: dict) -> dict:
    """JSON has no infinity: a score the pre-score left out is null."""
    for key in ("isotope_score", "score"):
        value = record.get(key)
        if isinstance(value, float) and math.isinf(value):
            record[key] = None
    return record


class JsonWriter:
    """One JSON object per mass and line."""

    def __init__(self, plan: Plan) -> None:
        self.adducts = None if plan.neutral_search else [ion.name for ion in plan.ions]

    def block(self, job: Job, candidates: list[Candidate]) -> str:
        record = {
            "query": job.text,
            "measured": job.value,
            "adducts": self.adducts,
            "candidates": [_finite(c.as_dict()) for c in candidates],
        }
        return json.dumps(record) + "\n"


def _writer(plan: Plan, form: str, batch: bool) -> TableWriter | DelimitedWriter | JsonWriter:
    if form == "table":
        return TableWriter(plan, batch)
    if form == "json":
        return JsonWriter(plan)
    return DelimitedWriter(plan, "," if form == "csv" else "\t")


def _progress(count: int, stderr: IO[str]):  # type: ignore[no-untyped-def]
    if count <= PROGRESS_MIN_MASSES or not stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=count, file=stderr, unit="mass", leave=False, dynamic_ncols=True)


# ------------------------------------------------------------------ main


def run(argv: Optional[Sequence[str]], stdout: IO[str], stderr: IO[str]) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.list_rules:
            stdout.write(describe() + "\n")
            return 0
        if not args.masses and args.input is None:
            raise UsageError("no masses given (as arguments or with --input FILE)")
        if args.column is not None and args.input is None:
            raise UsageError("--column needs --input FILE")
        if args.ppm is None and args.tolerance is None:
            raise UsageError("give the window with --ppm or --tolerance")
        try:
            plan = Plan(ppm=args.ppm, tolerance=args.tolerance, elements=args.elements,
                        valences=_valences(args.valence), dbe=_dbe(args.dbe), charge=args.charge, adduct=args.adduct,
                        rule=args.rule, sort=args.sort, limit=args.limit, peaks=args.peaks,
                        instrument=args.instrument, prior=None if args.prior == "none" else args.prior)
        except ValueError as error:
            raise UsageError(str(error)) from None
        if args.plot is not None and (len(args.masses) != 1 or args.input is not None):
            raise UsageError("--plot draws one mass: give exactly one MASS and no --input")
        if args.plot_top < 1:
            raise UsageError(f"--plot-top must be at least 1, not {args.plot_top}")
        if args.threads is not None and args.threads < 1:
            raise UsageError(f"--threads must be at least 1, not {args.threads}")
        inputs = Inputs(plan, stderr)
        for number, text in enumerate(args.masses, 1):
            inputs.add(f"argument {number}", text)
        if args.input is not None:
            inputs.read(args.input, args.column)
    except UsageError as error:
        stderr.write(f"sumform: {error} (see sumform --help)\n")
        return 2

    jobs = inputs.jobs
    writer = _writer(plan, args.format, batch=len(jobs) + inputs.skipped > 1 or args.input is not None)
    bar = _progress(len(jobs), stderr)
    try:
        for job, result in zip(jobs, run_many(plan, [job.value for job in jobs], args.threads)):
            if isinstance(result, ValueError):
                inputs.skip(job.where, str(result))
                continue
            text = writer.block(job, result)
            if args.plot is not None and not _plot(args, result, stderr):
                inputs.skipped += 1
            if bar is not None:
                with bar.external_write_mode(file=stdout):
                    stdout.write(text)
                    stdout.flush()
                bar.update()
            else:
                stdout.write(text)
    finally:
        if bar is not None:
            bar.close()
    stdout.flush()
    return 2 if inputs.skipped else 0


def _plot(args: argparse.Namespace, candidates: list[Candidate], stderr: IO[str]) -> bool:
    """Draws the picture of --plot; False, reported in one line, if it cannot be written."""
    from .plot import plot_candidates

    try:
        plot_candidates(candidates[: args.plot_top], args.peaks, args.plot,
                        title=f"{args.masses[0]} {args.adduct or ''}".strip())
    except (OSError, ImportError) as error:
        stderr.write(f"sumform: --plot {args.plot}: {error}\n")
        return False
    return True


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``sumform`` command; returns the exit status."""
    try:
        return run(argv, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        sys.stderr.write("sumform: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `sumform ... | head`); stay quiet, also
        # when the interpreter flushes standard output at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
