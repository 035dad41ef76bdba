"""The sumform command line: formulas for measured masses.

Results go to standard output only; diagnostics (one line each) and the
progress bar go to standard error. Masses are read, searched and written as
a stream: memory follows the chunks in flight, not the batch. Exit status: 0
when every mass was searched (or the reader of the output went away); 1 on a
runtime failure (the output cannot be written, memory ran out); 2 when an
argument was bad (nothing searched), an input file cannot be read on, or some
masses or input lines were skipped (the others' results are still written);
130 when interrupted (the output so far ends at a whole mass).
"""

from __future__ import annotations

import collections
import contextlib
import itertools
import os
import signal
import sys
import warnings
from typing import TYPE_CHECKING

from .._version import __version__
from ..batch import stream
from ..rows import release_large_blocks, results
from ..rules import describe
from .arguments import UsageError, check, fragments_delimiter, keep_columns, parser, plan_of
from .inputs import Columns, InputError, Inputs, arrives_slowly, count_lines
from .terminal import Interrupts, Output, Progress, flush_or_quiet, quiet_stdout, warning_line
from .writers import FragmentWriter, Layout, writer

if TYPE_CHECKING:
    from collections.abc import Callable, Iterator, Sequence
    from typing import IO, Any, Optional

    import argparse

    from ..candidate import Candidate
    from ..plan import Plan
    from .inputs import Job

__all__ = ["main", "run"]


def run(argv: Optional[Sequence[str]], stdout: IO[str], stderr: IO[str], interrupts: Optional[Interrupts] = None) -> int:
    try:
        args = parser().parse_args(argv)
        if args.version:
            stdout.write(f"sumform {__version__}\n")
            return 0
        if args.list_rules:
            stdout.write(describe() + "\n")
            return 0
        check(args)
        plan = plan_of(args)
        columns = Columns(args.column, args.adduct_column, args.charge_column, keep_columns(args.keep),
                          args.peaks_column, args.msms_column)
        inputs = Inputs(plan, stderr, columns)
        if args.spectra is not None:
            jobs: Iterator[Job] = inputs.spectra(args.spectra, args.adduct)
        else:
            jobs = itertools.chain(inputs.arguments(args.masses), inputs.read(args.input) if args.input else ())
        fragments = _fragments(args, inputs.carried)
    except UsageError as error:
        stderr.write(f"sumform: {error} (see sumform --help)\n")
        return 2
    except InputError as error:
        stderr.write(f"sumform: {error}\n")
        return 2
    spectra = args.spectra is not None
    layout = Layout.of(plan, spectra or args.adduct_column is not None or args.charge_column is not None,
                       inputs.carried, args.peaks_column is not None, spectra or args.msms_column is not None)
    batch = len(args.masses) > 1 or args.input is not None or spectra
    form = writer(layout, args.format, batch)
    lines = count_lines(args.input) if args.input else None if spectra else 0
    progress = Progress(None if lines is None else len(args.masses) + lines - (args.column is not None), stderr)
    held = interrupts if interrupts is not None else contextlib.nullcontext()
    output = Output(stdout)
    try:
        try:
            with held:
                output.write(form.begin())
            # A picture and the fragments are drawn from candidates: none made as text by the core.
            maker = form.maker if args.plot is None and fragments is None else None

            def write_out() -> None:
                with held:
                    output.flush()

            # Input from a pipe or a terminal comes as it is written: the
            # results so far go out whenever the search waits for more.
            prompt = write_out if args.input is not None and arrives_slowly(args.input) else None
            with contextlib.closing(_results(jobs, args.threads, inputs, maker, prompt)) as found:
                for job, candidates in found:
                    if args.plot is not None and job.failure is None:
                        candidates = list(candidates)
                        if not _plot(args, candidates, stderr):
                            inputs.skipped += 1
                    if fragments is not None:
                        candidates = list(candidates)
                        fragments.write(job, candidates)
                    text = form.block(job, candidates)
                    with held:
                        progress.write(output, text)
                    progress.update()
        finally:
            # What was written before an interrupt or a bad input line is
            # whole blocks: it goes out.
            progress.close()
            with held:
                output.flush()
            if fragments is not None:
                fragments.close()
    except InputError as error:
        stderr.write(f"sumform: {error}\n")
        return 2
    return 2 if inputs.skipped else 0


def _results(jobs: Iterator[Job], threads: Optional[int], inputs: Inputs, maker: Optional[Any],
             prompt: Optional[Callable[[], None]]) -> Iterator[tuple[Job, Any]]:
    """Each job with its candidates (or with its text, when the writer's
    maker made it), in input order; a failed one (reported) with none."""
    waiting: collections.deque[Job] = collections.deque()

    def submitted() -> Iterator[tuple[Plan, float, Job]]:
        # A failed job goes too, its value (NaN) refused: it keeps its place.
        for job in jobs:
            waiting.append(job)
            yield job.plan, job.value, job

    with contextlib.closing(results(stream(submitted(), threads, maker, prompt), lazy=True)) as found:
        for result in found:
            job = waiting.popleft()
            if isinstance(result, ValueError):
                if job.failure is None:
                    inputs.skip(job.where, str(result))
                    job.failure = str(result)
                yield job, ()
            else:
                yield job, result


class FragmentFile:
    """The --fragments file, written a job at a time beside the results."""

    def __init__(self, path: str, writer: FragmentWriter) -> None:
        self.writer = writer
        try:
            self.file = open(path, "w", encoding="utf-8", newline="")
            self.file.write(writer.begin())
        except OSError as error:
            raise UsageError(f"--fragments: cannot write {path}: {error.strerror or error}") from None

    def write(self, job: Job, candidates: list[Candidate]) -> None:
        self.file.write(self.writer.block(job, candidates))

    def close(self) -> None:
        self.file.close()


def _fragments(args: argparse.Namespace, carried: list[str]) -> Optional[FragmentFile]:
    """The --fragments file, opened (its header written) before any search."""
    if args.fragments is None:
        return None
    return FragmentFile(args.fragments, FragmentWriter(carried, fragments_delimiter(args.fragments)))


def _plot(args: argparse.Namespace, candidates: list[Candidate], stderr: IO[str]) -> bool:
    """Draws the picture of --plot; False, reported in one line, if it cannot be written."""
    from ..plot import plot_candidates

    try:
        plot_candidates(candidates[: args.plot_top], args.peaks, args.plot,
                        title=f"{args.masses[0]} {args.adduct or ''}".strip(), msms=args.msms)
    except (OSError, ImportError) as error:
        stderr.write(f"sumform: --plot {args.plot}: {error}\n")
        return False
    return True


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``sumform`` command; returns the exit status.

    Every failure is one line on standard error: 0 success; 1 a runtime
    failure (the output cannot be written, memory ran out); 2 bad input; 130
    interrupted. A reader that goes away (``sumform ... | head``) ends the
    run quietly with status 0, as if the output had been read.
    """
    stderr = sys.stderr if sys.stderr is not None else open(os.devnull, "w")
    if sys.stdout is None:
        stderr.write("sumform: cannot write the output: standard output is closed\n")
        return 1
    # The memory of a batch follows its chunks in flight, not its largest.
    release_large_blocks()
    warnings.formatwarning = warning_line
    interrupts: Optional[Interrupts] = Interrupts()
    previous = None
    try:
        # An ignored SIGINT (a background job of a shell) stays ignored.
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            previous = signal.signal(signal.SIGINT, interrupts)
    except ValueError:  # not the main thread: no handler of ours
        interrupts = None
    try:
        return run(argv, sys.stdout, stderr, interrupts)
    except KeyboardInterrupt:
        stderr.write("sumform: interrupted\n")
        flush_or_quiet()
        return 130
    except BrokenPipeError:
        quiet_stdout()
        return 0
    except UnicodeEncodeError as error:
        stderr.write(f"sumform: cannot write the output in encoding {error.encoding}: {error.reason}\n")
        quiet_stdout()
        return 1
    except OSError as error:
        stderr.write(f"sumform: cannot write the output: {error.strerror or error}\n")
        quiet_stdout()
        return 1
    except MemoryError as error:
        # An isotope pattern's says which; the search's says nothing.
        detail = str(error)
        stderr.write(f"sumform: {detail}\n" if detail.startswith("out of memory computing") else
                     "sumform: out of memory: narrow the window or the element ranges, or lower --max-candidates\n")
        quiet_stdout()
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
