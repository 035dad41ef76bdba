"""The command line's arguments: the parser, its help, and the plan they ask for."""

from __future__ import annotations

import argparse
import os
from typing import TYPE_CHECKING

from ..adducts import ABBREVIATIONS, COMMON_ADDUCTS
from ..msms import DEFAULT_SCORER, SCORERS
from ..elements import DEFAULT_ELEMENTS, parse_valence_text
from ..plan import Plan
from ..plot import file_format
from ..rules import DEFAULT_RULE, DEPRECATED, RULES
from ..scoring import DEFAULT_PRIOR, INSTRUMENTS
from ..selection import DEFAULT_MAX_CANDIDATES

if TYPE_CHECKING:
    from typing import Optional

# The --fragments file's delimiter by the suffix of its name.
FRAGMENT_FILES = {".csv": ",", ".tsv": "\t", ".tab": "\t"}
# The most candidates one picture tells apart (each an isotope pattern of its own).
PLOT_TOP_MAX = 10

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
  sumform -i features.csv --column mz --peaks-column pattern --adduct "[M+H]+" --ppm 5 -f csv
      each row ranked by its own isotope pattern (cells such as "609.2806:100,610.2840:37.2")
  sumform 166.0863 --adduct "[M+H]+" --ppm 5 --msms "120.0808:100,103.0542:8,91.0542:15" -f csv
      ranked by the MS/MS spectrum too: msms_score and explained_intensity columns
  sumform --spectra spectra.mgf --ppm 5 -e "C0-40 H0-80 N0-6 O0-12" -f csv --fragments fragments.csv
      each spectrum of the file one query (its precursor, adduct and peaks); one
      line per explained peak of every candidate in fragments.csv
  sumform --list-rules
      every rule and rule set that --rule takes

elements: ranges such as "C0-60 H0-120 N0-4 O0-20 Br0-4 [13C]0-1 D0-2" (C6
  means exactly 6); every element (a bare symbol is its most abundant
  isotope) and isotope ([13C], [37Cl], D, T).
adducts: {" ".join(COMMON_ADDUCTS)},
  others of the same form, with abbreviations {" ".join(ABBREVIATIONS)};
  several separated by commas; [M]+ is an intrinsically charged
  ion, [M]+. a radical; --charge Z alone means a radical ion of charge Z.
The window is taken on the measured m/z (the mass for neutral searches); with
  both --ppm and --tolerance the wider holds. Errors are measured minus
  theoretical m/z.

input: one mass per line ('#' starts a comment), optionally followed by an
  intensity (a peak list); or a CSV/TSV table with --column, whose columns
  are carried to the output (--keep), with per-row adducts, charges,
  isotope peaks and MS/MS peaks (--adduct-column, --charge-column,
  --peaks-column, --msms-column); files are UTF-8, with or without a
  byte-order mark.
output: table, csv and tsv write masses and m/z with 6 decimals, the error
  in u with 6 (csv, tsv), in mDa and ppm with 3 (the table's ppm with 2), dbe
  with 1, isotope scores and scores with 3 (the table's with 2; empty for
  candidates the pre-score left out); json keeps every digit (null for those
  scores). csv, tsv and json name the columns alike: formula, adduct, mass,
  mz, error (u), error_mDa, ppm, dbe, isotope_score, score, explained (share
  of the measured intensity the pattern explains, 3 decimals), poor_fit
  (true/false; the table marks it poor), and with MS/MS msms_score and
  explained_intensity (the share of the fragment intensity explained; the
  table's msms and msexpl, 2 decimals; JSON adds each candidate's fragments).
spectra: --spectra reads MGF, MSP, MassBank records and mzML (with pymzml);
  a spectrum's adduct is the file's (ION, ADDUCT, PRECURSORTYPE,
  Precursor_type); --adduct only for spectra whose file names none; a
  spectrum without one, or a malformed entry, is reported (file and line)
  and the others are searched. The output carries each spectrum's place in
  the file (spectrum) and its title.
exit status: 0 all searched (also when the reader of the output goes away,
  as with | head); 1 the output cannot be written or memory ran out; 2 bad
  argument, unreadable input, or masses/lines skipped (reported on standard
  error, the other results are written); 130 interrupted."""


class UsageError(Exception):
    """A bad argument: reported in one line, exit status 2, nothing searched."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise UsageError(message)


def parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="sumform",
        description="Molecular formulas (sum forms) whose monoisotopic mass fits each measured mass.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("masses", nargs="*", metavar="MASS", help="measured masses (m/z with --adduct or --charge)")
    parser.add_argument("-i", "--input", metavar="FILE", help="read masses from FILE (one per line; '-' for stdin)")
    parser.add_argument("--column", metavar="NAME", help="FILE is CSV/TSV with a header; take masses from column NAME")
    parser.add_argument("--keep", metavar="NAMES",
                        help="input columns carried to the output, comma-separated, or 'none' (default: all)")
    parser.add_argument("--adduct-column", metavar="NAME", help="each row's adduct (empty: --adduct)")
    parser.add_argument("--charge-column", metavar="NAME", help="each row's charge (empty: --charge)")
    parser.add_argument("--peaks-column", metavar="NAME",
                        help="each row's isotope peaks, as for --peaks (empty: --peaks)")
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
    parser.add_argument("--version", action="store_true", help="print the version of sumform, and exit")
    parser.add_argument("--peaks", metavar="MZ:I,...",
                        help="measured isotope peaks, monoisotopic first, e.g. 609.2806:100,610.2840:37.2: "
                             "candidates get isotope scores and are sorted by score")
    parser.add_argument("--msms", metavar="MZ:I,...",
                        help="MS/MS peaks of the precursor, e.g. 120.0808:100,103.0542:8: candidates get MS/MS "
                             "scores (needs --adduct) and are sorted by score")
    parser.add_argument("--msms-column", metavar="NAME", help="each row's MS/MS peaks, as for --msms (empty: --msms)")
    parser.add_argument("--spectra", metavar="FILE",
                        help="each MS/MS spectrum of FILE (MGF, MSP, MassBank record, mzML) is one query: its "
                             "precursor m/z, adduct and charge, its peaks as the MS/MS (--adduct: for spectra "
                             "whose file names none)")
    parser.add_argument("--msms-scorer", choices=SCORERS, default=DEFAULT_SCORER,
                        help=f"how candidates are scored against the MS/MS (default {DEFAULT_SCORER})")
    parser.add_argument("--fragments", metavar="FILE.csv",
                        help="write one line per explained MS/MS peak of every candidate to FILE "
                             "(CSV, or TSV for a name ending in .tsv)")
    parser.add_argument("--instrument", choices=INSTRUMENTS, default="orbitrap",
                        help="score and fragment settings of this instrument (default orbitrap)")
    parser.add_argument("--prior", type=_rule, default=DEFAULT_PRIOR, metavar="RULES",
                        help=f"rules whose failure lowers the score ('none': no prior; default {DEFAULT_PRIOR})")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw the measured peaks against the best candidates' patterns (one mass); "
                             "the file type follows the name: .png, .svg or .pdf")
    parser.add_argument("--plot-top", type=int, default=3, metavar="N",
                        help=f"candidates drawn by --plot (default 3, at most {PLOT_TOP_MAX})")
    parser.add_argument("--sort", choices=("score", "error", "formula", "none"),
                        help="order of the candidates (default score with peaks, else error)")
    parser.add_argument("--limit", type=int, metavar="N", help="keep the first N candidates per mass")
    parser.add_argument("--max-candidates", type=int, default=DEFAULT_MAX_CANDIDATES, metavar="N",
                        help=f"refuse a mass with more than N candidates (default {DEFAULT_MAX_CANDIDATES})")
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


def _valences(texts: Optional[list[str]]) -> Optional[list[tuple[str, int]]]:
    # Pairs, not a dict: the library refuses an element given twice.
    return parse_valence_text(texts) if texts else None


def plan_of(args: argparse.Namespace) -> Plan:
    if args.ppm is None and args.tolerance is None:
        raise UsageError("give the window with --ppm or --tolerance")
    try:
        return Plan(ppm=args.ppm, tolerance=args.tolerance, elements=args.elements, valences=_valences(args.valence),
                    dbe=_dbe(args.dbe), charge=args.charge, adduct=args.adduct, rule=args.rule, sort=args.sort,
                    limit=args.limit, max_candidates=args.max_candidates, peaks=args.peaks,
                    instrument=args.instrument, prior=None if args.prior == "none" else args.prior,
                    msms=args.msms, msms_scorer=args.msms_scorer)
    except ValueError as error:
        raise UsageError(str(error)) from None


def check(args: argparse.Namespace) -> None:
    if args.spectra is not None:
        _check_spectra(args)
    elif not args.masses and args.input is None:
        raise UsageError("no masses given (as arguments, with --input FILE or with --spectra FILE)")
    for option in ("column", "adduct_column", "charge_column", "peaks_column", "msms_column"):
        if getattr(args, option) is not None and args.input is None:
            raise UsageError(f"--{option.replace('_', '-')} needs --input FILE")
    if ((args.adduct_column or args.charge_column or args.peaks_column or args.msms_column or args.keep)
            and args.column is None):
        raise UsageError("--adduct-column, --charge-column, --peaks-column, --msms-column and --keep need "
                         "--column (a table)")
    if args.fragments is not None:
        if args.msms is None and args.msms_column is None and args.spectra is None:
            raise UsageError("--fragments writes the explained MS/MS peaks: give --msms, --msms-column or --spectra")
        try:
            fragments_delimiter(args.fragments)
        except ValueError as error:
            raise UsageError(f"--fragments: {error}") from None
    if args.threads is not None and args.threads < 1:
        raise UsageError(f"--threads must be at least 1, not {args.threads}")
    if args.plot is not None and (len(args.masses) != 1 or args.input is not None):
        raise UsageError("--plot draws one mass: give exactly one MASS and no --input")
    if not 1 <= args.plot_top <= PLOT_TOP_MAX:
        raise UsageError(f"--plot-top must be from 1 to {PLOT_TOP_MAX}, not {args.plot_top}")
    if args.plot is not None:
        try:
            file_format(args.plot)
        except ValueError as error:
            raise UsageError(f"--plot: {error}") from None


def _check_spectra(args: argparse.Namespace) -> None:
    """The spectra are the queries: no other source of them, nor other MS/MS peaks."""
    if args.input is not None or args.masses:
        raise UsageError("--spectra FILE gives the queries: not together with --input or masses as arguments")
    if args.msms is not None:
        raise UsageError("--spectra FILE gives each query its own MS/MS peaks: not together with --msms")
    if args.plot is not None:
        raise UsageError("--plot draws one mass: give exactly one MASS (with --msms), not --spectra")


def fragments_delimiter(path: str) -> str:
    """The delimiter of the --fragments file, by its name: TSV for .tsv or .tab, CSV for .csv."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in FRAGMENT_FILES:
        raise ValueError(f"cannot tell CSV from TSV by the name {path!r}: name it *.csv or *.tsv")
    return FRAGMENT_FILES[suffix]


def keep_columns(text: Optional[str]) -> Optional[list[str]]:
    if text is None:
        return None
    return [] if text == "none" else [name.strip() for name in text.split(",") if name.strip()]
