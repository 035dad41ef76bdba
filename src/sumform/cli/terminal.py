"""The command line's terminal: the progress bar, standard output written in
whole blocks, and interrupts held back while a block is written."""

from __future__ import annotations

import codecs
import os
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import IO, Optional

# Batches of more masses than this get a progress bar (when standard error is
# a terminal and tqdm is installed).
PROGRESS_MIN_MASSES = 5


class Progress:
    """A progress bar on a terminal's standard error (tqdm), or nothing."""

    def __init__(self, total: Optional[int], stderr: IO[str]) -> None:
        self.bar = None
        if total is not None and total <= PROGRESS_MIN_MASSES:
            return
        if not stderr.isatty():
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self.bar = tqdm(total=total, file=stderr, unit="mass", leave=False, dynamic_ncols=True)

    def write(self, output: Output, text: str | bytes | memoryview) -> None:
        if self.bar is None:
            output.write(text)
            return
        with self.bar.external_write_mode(file=output.stream):
            output.write(text)
            output.flush()

    def update(self, count: int = 1) -> None:
        if self.bar is not None:
            self.bar.update(count)

    def close(self) -> None:
        if self.bar is not None:
            # The total of a file is its line count, which holds blank lines
            # and comments too: the bar ends at what was actually done.
            self.bar.total = self.bar.n
            self.bar.refresh()
            self.bar.close()


class Output:
    """Standard output in whole blocks: each block's text is encoded at once
    and written to the file descriptor with a loop of os.write, so that an
    interrupt or a failure never leaves a block half in a buffer. Blocks are
    gathered up to BLOCK_BYTES before they are written."""

    BLOCK_BYTES = 1 << 16

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.encoding = getattr(stream, "encoding", None) or "utf-8"
        try:
            self.utf8 = codecs.lookup(self.encoding).name == "utf-8"
        except LookupError:
            self.utf8 = False
        self.pending: list[bytes | memoryview] = []
        self.pending_bytes = 0
        try:
            stream.flush()
            self.fd: Optional[int] = stream.fileno()
        except (AttributeError, OSError, ValueError):
            self.fd = None  # not a file (a StringIO, say): its own write

    def write(self, text: str | bytes | memoryview) -> None:
        """Writes text, or UTF-8 bytes (the core's lines, written as they
        stand where they can be) in the stream's encoding."""
        if not isinstance(text, str) and not (self.utf8 and self.fd is not None):
            text = str(text, "utf-8")
        if self.fd is None:
            self.stream.write(text)  # type: ignore[arg-type]
            return
        data = text.encode(self.encoding) if isinstance(text, str) else text
        if len(data) >= self.BLOCK_BYTES:
            self.flush()
            self._write(data)
            return
        self.pending.append(data)
        self.pending_bytes += len(data)
        if self.pending_bytes >= self.BLOCK_BYTES:
            self.flush()

    def flush(self) -> None:
        if self.fd is None:
            self.stream.flush()
            return
        data = self.pending[0] if len(self.pending) == 1 else b"".join(self.pending)
        self.pending, self.pending_bytes = [], 0
        self._write(data)

    def _write(self, data: bytes | memoryview) -> None:
        assert self.fd is not None
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]


class Interrupts:
    """SIGINT as KeyboardInterrupt, held back while a block of output is
    written, so that an interrupted run leaves whole lines behind."""

    def __init__(self) -> None:
        self.holding = False
        self.pending = False

    def __call__(self, signum: int, frame: object) -> None:
        if self.holding:
            self.pending = True
            return
        raise KeyboardInterrupt

    # A context manager of its own (with held: ...), not a generator: it
    # wraps the writing of every block of a batch.
    def __enter__(self) -> None:
        self.holding = True

    def __exit__(self, *exception: object) -> None:
        self.holding = False
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt


def quiet_stdout() -> None:
    """Points standard output at /dev/null, so that the interpreter's final
    flush of what could not be written fails no more."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, AttributeError, ValueError):
        pass


def flush_or_quiet() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        quiet_stdout()


def warning_line(message: Warning | str, category: type, *where: object) -> str:
    """A warning of the library (one a pattern gives about the element set)
    as one line, without the file and source line Python adds."""
    return f"sumform: warning: {message}\n"
