"""The batch engine: many measured values through one search plan, streamed.

Values are searched in chunks on a pool of threads, with a bounded number of
chunks (and rows) in flight, and the raw results come back in input order as
they complete, so that memory follows the window and not the batch. Each
chunk is one core call without the interpreter lock; the objects of a result
are made by the consumer, on its own thread, so that the workers do not
queue for the lock behind one another, and only output that the core makes
without the lock (the command line's CSV lines) is made on the workers.
Costs are measured as they come, in processor time: chunks are sized to
them, and searches too small to pay for a thread run on the consumer's.
"""

from __future__ import annotations

import collections
import itertools
import math
import os
import time
from typing import TYPE_CHECKING

from . import _core

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any, Optional, Union

    from .search import Plan

    # The measured value and per ion of its plan (ion index, Rows), as
    # Plan.finish takes them; or the ValueError of a refused value.
    Found = Union["tuple[float, list[tuple[int, Any]]]", ValueError]
    Render = Callable[[list[Found], list[Any], Optional[_core.Stop]], list[Any]]

# A chunk is sized so that its searches take about this long and hold about
# this many rows: long enough that handing it to a thread costs little, short
# enough that an interrupt or a large result does not wait on many values.
CHUNK_SECONDS = 0.02
CHUNK_ROWS = 50_000
LARGEST_CHUNK = 512
# A chunk's results are rendered on its worker (see stream) only when they
# hold this many rows, and this many per value: below it the Python work of
# handing them over would cost the consumer more, in turns at the
# interpreter lock, than it saves.
RENDER_ROWS = 1024
RENDER_ROWS_PER_VALUE = 8
# Searches that take less than this share of the consumer's time run on the
# consumer's thread, one chunk at a time.
SERIAL_SHARE = 0.3
# Rows in flight at most (as far as the rows per value seen so far tell):
# results wait for the consumer in input order, so that many chunks of large
# results would hold their memory at once for no gain in speed.
IN_FLIGHT_ROWS = 400_000


def thread_count(threads: Optional[int]) -> int:
    """The worker threads to use: `threads`, or one per processor."""
    from .search import _integer

    if threads is None:
        return os.cpu_count() or 1
    threads = _integer(threads, "threads")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


class ChunkSizer:
    """How many values the next chunk takes, from what the last ones cost."""

    def __init__(self) -> None:
        self.seconds_per_value = 0.0
        self.rows_per_value = 0.0
        self.measured = False

    def size(self) -> int:
        if not self.measured:
            return 1
        by_time = CHUNK_SECONDS / self.seconds_per_value if self.seconds_per_value > 0 else LARGEST_CHUNK
        by_rows = CHUNK_ROWS / self.rows_per_value if self.rows_per_value > 0 else LARGEST_CHUNK
        return max(1, min(LARGEST_CHUNK, int(min(by_time, by_rows))))

    def record(self, values: int, seconds: float, rows: int) -> None:
        if values == 0:
            return
        seconds_each, rows_each = seconds / values, rows / values
        if not self.measured:
            self.seconds_per_value, self.rows_per_value, self.measured = seconds_each, rows_each, True
            return
        # Recent chunks count most: a batch sorted by mass grows its results.
        self.seconds_per_value = 0.5 * self.seconds_per_value + 0.5 * seconds_each
        self.rows_per_value = 0.5 * self.rows_per_value + 0.5 * rows_each


class Chunk:
    """Values of one core call: the windows of every value the plans accept,
    and, per value, its measured value and number of windows or its
    ValueError. Prepared by the consumer's thread, searched by a worker."""

    __slots__ = ("plan", "entries", "windows", "tags")

    def __init__(self, items: list[tuple[Plan, object, Any]]) -> None:
        # The plans must share their alphabet, ranges and largest dbe (they
        # may differ in their ions and peaks): the chunk is one core call.
        self.plan = items[0][0]
        self.entries: list[Any] = []
        self.windows: list[tuple[float, float, int, float, bool, int]] = []
        self.tags = [tag for _, _, tag in items]
        for plan, value, _ in items:
            try:
                measured = plan.measured(value)
            except ValueError as error:
                self.entries.append(error)
                continue
            plan_windows = plan.ion_windows(measured)
            self.entries.append((measured, len(plan_windows)))
            self.windows.extend(plan_windows)

    def __len__(self) -> int:
        return len(self.entries)

    def run(self, stop: Optional[_core.Stop], render: Optional[Render]) -> tuple[list[Any], float, int, bool]:
        """For each value its Found, or what `render` makes of the chunk's
        when they are many rows; the seconds taken, the rows found, and
        whether they were rendered. The seconds are the thread's processor
        time: waits for the interpreter lock are not the search's cost."""
        start = time.thread_time()
        rows = self.plan.search_windows(self.windows, stop) if self.windows else []
        count = sum(len(r) for r in rows)
        outcomes = self.found(rows)
        rendered = render is not None and count >= max(RENDER_ROWS, RENDER_ROWS_PER_VALUE * len(self.entries))
        if rendered:
            outcomes = render(outcomes, self.tags, stop)  # type: ignore[misc]
        return outcomes, time.thread_time() - start, count, rendered

    def found(self, rows: list[Any]) -> list[Found]:
        taken = iter(rows)
        return [entry if isinstance(entry, ValueError) else (entry[0], [(ion, next(taken)) for ion in range(entry[1])])
                for entry in self.entries]


class Pace:
    """How many chunks to keep in flight: enough that the workers keep up
    with the consumer, and no more, since a worker the consumer cannot keep
    busy only costs it turns at the interpreter lock."""

    def __init__(self, workers: int) -> None:
        self.workers = workers
        self.search_seconds = 0.0
        self.consumer_seconds = 0.0

    def record(self, search_seconds: float, consumer_seconds: float) -> None:
        self.search_seconds += search_seconds
        self.consumer_seconds += consumer_seconds

    def serial(self) -> bool:
        """Whether the searches cost the consumer so little beside its own
        work that handing them to a thread would cost more than it saves."""
        return 0.0 < self.consumer_seconds and self.search_seconds < SERIAL_SHARE * self.consumer_seconds

    def in_flight(self) -> int:
        """One chunk per busy worker and one waiting: memory follows the
        workers, each with the result of one chunk."""
        if self.consumer_seconds <= 0.0:
            return self.workers + 1
        busy = math.ceil(self.search_seconds / self.consumer_seconds)
        return max(1, min(self.workers, busy)) + 1


def stream(items: Iterable[tuple[Plan, object, Any]], threads: Optional[int] = None,
           render: Optional[Render] = None) -> Iterator[Any]:
    """The raw result of each (plan, value, tag), in input order.

    With `render`, what render(founds, tags, stop) makes of each chunk's raw
    results instead, made on the worker's thread (e.g. the output text, by
    a call without the interpreter lock). Reads `items` only as far as the
    chunks in flight need. Closing the generator (or an exception in the
    consumer, such as KeyboardInterrupt) ends the searches still running at
    once and starts no others.
    """
    workers = thread_count(threads)
    sizer = ChunkSizer()
    source = iter(items)
    if workers == 1:
        yield from _serial(source, sizer, render)
        return
    from concurrent.futures import ThreadPoolExecutor

    stop = _core.Stop()
    pace = Pace(workers)
    pending: collections.deque = collections.deque()
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="sumform")

    def room() -> bool:
        """Whether another chunk may go to the workers."""
        if pace.serial():
            return False
        if len(pending) >= (pace.in_flight() if sizer.measured else 2):
            return False
        return not pending or sizer.rows_per_value * sum(len(c) for c, _ in pending) < IN_FLIGHT_ROWS

    try:
        exhausted = False
        while True:
            # The consumer's processor time: preparing chunks, rendering
            # small ones, and whatever it does with each outcome.
            started = time.thread_time()
            searched_here = 0.0
            while not exhausted and room():
                chunk = _next_chunk(source, sizer)
                if chunk is None:
                    exhausted = True
                    break
                pending.append((chunk, pool.submit(chunk.run, stop, render)))
            if pending:
                chunk, future = pending.popleft()
                outcomes, seconds, rows, rendered = future.result()
                sizer.record(len(chunk), seconds, rows)
                if render is not None and not rendered:
                    outcomes = render(outcomes, chunk.tags, None)
            else:
                # Small searches: on this thread, as with one thread.
                chunk = None if exhausted else _next_chunk(source, sizer)
                if chunk is None:
                    return
                outcomes, seconds = _run_here(chunk, sizer, render)
                searched_here = seconds
            yield from outcomes
            pace.record(seconds, time.thread_time() - started - searched_here)
    finally:
        stop.set()
        for _, future in pending:
            future.cancel()
        pool.shutdown(wait=True)


def _next_chunk(source: Iterator[tuple[Plan, object, Any]], sizer: ChunkSizer) -> Optional[Chunk]:
    items = list(itertools.islice(source, sizer.size()))
    return Chunk(items) if items else None


def _run_here(chunk: Chunk, sizer: ChunkSizer, render: Optional[Render]) -> tuple[list[Any], float]:
    """A chunk searched (and rendered) on the calling thread: its outcomes
    and the seconds of its search."""
    outcomes, seconds, rows, rendered = chunk.run(None, render)
    sizer.record(len(chunk), seconds, rows)
    return (outcomes if render is None or rendered else render(outcomes, chunk.tags, None)), seconds


def _serial(source: Iterator[tuple[Plan, object, Any]], sizer: ChunkSizer, render: Optional[Render]) -> Iterator[Any]:
    while True:
        chunk = _next_chunk(source, sizer)
        if chunk is None:
            return
        yield from _run_here(chunk, sizer, render)[0]
