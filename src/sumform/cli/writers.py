"""The command line's output formats: an aligned table, CSV or TSV, and JSON
lines, one block of text per mass."""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import math
from typing import TYPE_CHECKING

from ..candidate import MSMS_COLUMNS, OUTPUT_COLUMNS, SCORE_COLUMNS, unique_names
from ..rows import DECIMALS, LineMaker

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import Any, Optional

    from ..candidate import Candidate
    from ..plan import Plan
    from .inputs import Job


# The decimals of every column CSV and TSV write: those the core's lines
# share, and the MS/MS scores (written in Python only).
COLUMN_DECIMALS = {**DECIMALS, "msms_score": 3, "explained_intensity": 3}


def _fixed(value: Optional[float], decimals: int) -> str:
    if value is None:
        return ""
    text = f"{value:.{decimals}f}"
    return "0." + "0" * decimals if text == "-0." + "0" * decimals else text


@dataclasses.dataclass(frozen=True)
class Layout:
    """What the output shows: an m/z, the adduct of each candidate, the
    scores, and the input columns each job carries."""

    ion: bool
    adduct: bool
    scored: bool
    carried: list[str]
    # MS/MS scores: the candidates were scored against fragment spectra.
    msms: bool = False
    # Isotope scores and fit (the table shows them only then; CSV, TSV and
    # JSON whenever there are scores).
    isotopes: bool = True

    @classmethod
    def of(cls, plan: Plan, per_row_ions: bool, carried: Sequence[str], per_row_peaks: bool = False,
           per_row_msms: bool = False) -> Layout:
        ion = per_row_ions or not plan.neutral_search
        isotopes = per_row_peaks or plan.scorer is not None
        msms = per_row_msms or plan.msms is not None
        return cls(ion, per_row_ions or (ion and len(plan.ions) > 1), isotopes or msms, list(carried), msms, isotopes)


class TableWriter:
    """Aligned columns per mass; a heading per mass in batches."""

    maker = None  # every block is written in Python

    def __init__(self, layout: Layout, batch: bool) -> None:
        self.layout = layout
        self.batch = batch
        self.first = True

    def begin(self) -> str:
        return ""

    def block(self, job: Job, candidates: Iterable[Candidate]) -> str:
        layout = self.layout
        lines = []
        if self.batch:
            if not self.first:
                lines.append("")
            carried = ", ".join(f"{n}={c}" for n, c in zip(layout.carried, job.cells) if c)
            # A spectrum file's malformed entry has no query text, only its place.
            lines.append(" ".join(filter(None, ["#", job.text, f"({carried})" if carried else ""])))
        self.first = False
        header = (["formula"] + (["adduct"] if layout.adduct else []) + ["mass"] + (["m/z"] if layout.ion else [])
                  + ["ppm", "mDa", "dbe"] + (["isotope"] if layout.isotopes else [])
                  + (["score"] if layout.scored else []) + (["expl", "fit"] if layout.isotopes else [])
                  + (["msms", "msexpl"] if layout.msms else []))
        rows = [header]
        for c in candidates:
            values = c.output_values(layout.msms)
            rows.append(
                [c.formula] + ([str(c.adduct or "")] if layout.adduct else []) + [_fixed(c.mass, DECIMALS["mass"])]
                + ([_fixed(c.mz, DECIMALS["mz"])] if layout.ion else [])
                + [_fixed(c.ppm, 2), _fixed(values["error_mDa"], DECIMALS["error_mDa"]), _fixed(c.dbe, DECIMALS["dbe"])]
                + ([_fixed(values["isotope_score"], 2)] if layout.isotopes else [])
                + ([_fixed(values["score"], 2)] if layout.scored else [])
                + ([_fixed(values["explained"], 2), "poor" if values["poor_fit"] else ""] if layout.isotopes else [])
                + ([_fixed(values["msms_score"], 2), _fixed(values["explained_intensity"], 2)] if layout.msms else [])
            )
        if job.failure is not None:
            lines.append(f"failure: {job.failure}")
            return "\n".join(lines) + "\n"
        if len(rows) == 1:
            lines.append("no candidates")
            return "\n".join(lines) + "\n"
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        for row in rows:
            cells = [row[0].ljust(widths[0])] + [cell.rjust(width) for cell, width in zip(row[1:], widths[1:])]
            lines.append("  ".join(cells).rstrip())
        return "\n".join(lines) + "\n"


def _cell(value: Any, name: str) -> str:
    """A CSV or TSV cell of an output column: a number to its decimals, the
    poor-fit flag as JSON writes it."""
    if name == "poor_fit":
        return "" if value is None else "true" if value else "false"
    return _fixed(value, COLUMN_DECIMALS[name])


class DelimitedWriter:
    """CSV or TSV: one row per candidate, the input columns carried first,
    then the query as written, why it failed (empty when it did not) and the
    candidate's rank (1 for the first in the chosen order). A value without
    candidates, or that failed, is one row with empty candidate cells.

    The lines are made by the batch's core call (``maker``) where the rows
    of the search are the result as they stand; where Python has rules left
    to test on them, or scores to add, by ``lines``, to the same decimals.
    """

    OUTPUT = ("query", "failure", "rank") + tuple(name for name in OUTPUT_COLUMNS if name not in SCORE_COLUMNS)

    def __init__(self, layout: Layout, delimiter: str) -> None:
        self.layout = layout
        self.delimiter = delimiter
        # Scored output is written in Python: the core's lines have no scores.
        self.maker = None if layout.scored else LineMaker(delimiter, layout.ion, self._prefix)
        # The cells after the formula and adduct, in the core's order.
        self.numbers = [name for name in OUTPUT_COLUMNS if name not in ("formula", "adduct")
                        and (layout.ion or name != "mz") and (layout.scored or name not in SCORE_COLUMNS)]
        output = [n for n in self.OUTPUT if layout.ion or n not in ("adduct", "mz")]
        output += SCORE_COLUMNS if layout.scored else ()
        if layout.msms:
            self.numbers += MSMS_COLUMNS
            output += MSMS_COLUMNS
        self.output = output
        # The row of a value without candidates: its cells after the failure's are empty.
        self.no_candidates = delimiter * (len(output) - output.index("rank") - 1) + "\n"

    def begin(self) -> str:
        return self._line(unique_names(self.layout.carried, self.output) + self.output)

    def _line(self, cells: Sequence[str]) -> str:
        out = io.StringIO()
        csv.writer(out, delimiter=self.delimiter, lineterminator="\n").writerow(cells)
        return out.getvalue()

    def block(self, job: Job, result: memoryview | Iterable[Candidate]) -> str | memoryview:
        """The lines of a job: as the core made them (UTF-8), or of its candidates."""
        text = result if isinstance(result, memoryview) else self.lines(job, result)
        return text if text else self._prefix(job) + self.no_candidates

    def lines(self, job: Job, candidates: Iterable[Candidate]) -> str:
        """The lines of candidates made in Python, as the core makes them."""
        prefix, d, layout = self._prefix(job), self.delimiter, self.layout
        out = []
        for rank, c in enumerate(candidates, 1):
            values = c.output_values(layout.msms)
            cells = [f"{prefix}{rank}", c.formula] + ([c.adduct or ""] if layout.ion else [])
            cells += [_cell(values[name], name) for name in self.numbers]
            out.append(d.join(cells) + "\n")
        return "".join(out)

    def _prefix(self, job: Job) -> str:
        """The cells before the rank, each line the same: the input's, then
        the query and its failure."""
        failure = self._quoted(job.failure or "")
        if not job.cells and not self.layout.carried:
            return self._quoted(job.text) + self.delimiter + failure + self.delimiter
        # Masses given as arguments have no input cells.
        cells = list(job.cells) + [""] * (len(self.layout.carried) - len(job.cells)) + [job.text]
        return self.delimiter.join(map(self._quoted, cells)) + self.delimiter + failure + self.delimiter

    def _quoted(self, cell: str) -> str:
        """A cell as the csv module writes it (minimal quoting), faster per row."""
        if self.delimiter in cell or '"' in cell or "\n" in cell or "\r" in cell:
            return '"' + cell.replace('"', '""') + '"'
        return cell


class JsonWriter:
    """One JSON object per mass and line."""

    maker = None  # every block is written in Python

    def __init__(self, layout: Layout) -> None:
        self.layout = layout

    def begin(self) -> str:
        return ""

    def block(self, job: Job, candidates: Iterable[Candidate]) -> str:
        record: dict[str, Any] = {
            "query": job.text,
            "measured": job.value if math.isfinite(job.value) else None,  # NaN: not a number
            "adducts": None if job.plan.neutral_search else [ion.name for ion in job.plan.ions],
            "failure": job.failure,
            "candidates": [_record(c, rank, self.layout.msms) for rank, c in enumerate(candidates, 1)],
        }
        if self.layout.carried:
            record["columns"] = dict(zip(self.layout.carried, job.cells))
        # Every number is finite (non-finite masses are refused, scores the
        # pre-score left out are null): strict JSON.
        return json.dumps(record, allow_nan=False) + "\n"


def _record(candidate: Candidate, rank: int, msms: bool = False) -> dict[str, Any]:
    """A candidate's JSON object: its rank, formula and counts, then the
    other output columns, and with MS/MS its fragments."""
    values = candidate.output_values(msms)
    record = {"rank": rank, "formula": values.pop("formula"), "counts": candidate.counts, **values}
    if msms:
        record["fragments"] = candidate.fragment_records()
    return record


FRAGMENT_COLUMNS = ("query", "rank", "formula", "adduct", "fragment", "peak_mz", "intensity", "fragment_formula",
                    "loss", "fragment_ppm", "parent")


class FragmentWriter:
    """The --fragments file, CSV or TSV: one line per explained MS/MS peak
    of every candidate, in the candidates' order and each candidate's
    fragments' (m/z ascending). The input columns and the query come first,
    as in the results, and the candidate's rank, formula and adduct, so that
    its lines join the candidate's row; then ``fragment`` (its index among
    the candidate's fragments, from 0), the measured peak (``peak_mz``,
    ``intensity``), the fragment ion's formula, the neutral loss from its
    parent, its error in ppm and ``parent`` (the parent fragment's index,
    empty where it is the precursor ion)."""

    def __init__(self, carried: Sequence[str], delimiter: str) -> None:
        self.carried = list(carried)
        self.delimiter = delimiter

    # A line as the results' CSV and TSV write one (by self.delimiter).
    _line = DelimitedWriter._line

    def begin(self) -> str:
        return self._line(unique_names(self.carried, FRAGMENT_COLUMNS) + list(FRAGMENT_COLUMNS))

    def block(self, job: Job, candidates: Iterable[Candidate]) -> str:
        first = list(job.cells) + [""] * (len(self.carried) - len(job.cells)) + [job.text]
        lines = []
        for rank, c in enumerate(candidates, 1):
            for index, f in enumerate(c.fragments or ()):
                lines.append(self._line(first + [
                    str(rank), c.formula, c.adduct or "", str(index), _fixed(f.mz, DECIMALS["mz"]), repr(f.intensity),
                    f.formula, f.loss, _fixed(f.ppm, DECIMALS["ppm"]), "" if f.parent is None else str(f.parent)]))
        return "".join(lines)


def writer(layout: Layout, form: str, batch: bool) -> TableWriter | DelimitedWriter | JsonWriter:
    if form == "table":
        return TableWriter(layout, batch)
    if form == "json":
        return JsonWriter(layout)
    return DelimitedWriter(layout, "," if form == "csv" else "\t")
