"""The batch engine: many measured values through one search plan, streamed.

Values are searched in chunks on a pool of threads, with a bounded number of
chunks in flight, and the raw results come back in input order as they
complete, so that memory follows the window and not the batch. Each chunk is
one core call without the interpreter lock; the objects of a result are made
by the consumer, on its own thread, so that the workers never queue for the
lock behind one another.
"""

from __future__ import annotations

import collections
import itertools
import os
import time
from typing import TYPE_CHECKING

from . import _core

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator
    from typing import Any, Optional, Union

    from .search import Plan

    # The measured value and per ion of its plan (ion index, Rows), as
    # Plan.finish takes them; or the ValueError of a refused value.
    Found = Union["tuple[float, list[tuple[int, Any]]]", ValueError]

# A chunk is sized so that its searches take about this long and hold about
# this many rows: long enough that handing it to a thread costs little, short
# enough that an interrupt or a large result does not wait on many values.
CHUNK_SECONDS = 0.02
CHUNK_ROWS = 50_000
LARGEST_CHUNK = 512
# Chunks in flight per worker thread: one running, one waiting.
CHUNKS_PER_WORKER = 2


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


def search_chunk(items: list[tuple[Plan, object]], stop: Optional[_core.Stop]) -> tuple[list[Found], float, int]:
    """The raw results of each (plan, value), the seconds taken and the rows found.

    The plans must share their alphabet, ranges, dbe window and rule (they may
    differ in their ions): the searches of the whole chunk are one core call.
    """
    start = time.perf_counter()
    found: list[Any] = []
    windows: list[tuple[float, float, int]] = []
    for plan, value in items:
        try:
            measured = plan.measured(value)
        except ValueError as error:
            found.append(error)
            continue
        plan_windows = plan.ion_windows(measured)
        found.append((measured, len(plan_windows)))
        windows.extend(plan_windows)
    if not windows:
        return found, time.perf_counter() - start, 0
    rows = items[0][0].search_windows(windows, stop)
    taken = iter(rows)
    for index, entry in enumerate(found):
        if not isinstance(entry, ValueError):
            measured, ions = entry
            found[index] = (measured, [(ion, next(taken)) for ion in range(ions)])
    return found, time.perf_counter() - start, sum(len(r) for r in rows)


def stream(items: Iterable[tuple[Plan, object]], threads: Optional[int] = None) -> Iterator[Found]:
    """The raw result of each (plan, value), in input order.

    Reads `items` only as far as the chunks in flight need. Closing the
    generator (or an exception in the consumer, such as KeyboardInterrupt)
    ends the searches still running at once and starts no others.
    """
    workers = thread_count(threads)
    sizer = ChunkSizer()
    source = iter(items)
    if workers == 1:
        yield from _serial(source, sizer)
        return
    from concurrent.futures import ThreadPoolExecutor

    stop = _core.Stop()
    pending: collections.deque = collections.deque()
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="sumform")
    try:
        exhausted = False
        while True:
            while not exhausted and len(pending) < CHUNKS_PER_WORKER * workers:
                chunk = list(itertools.islice(source, sizer.size()))
                if not chunk:
                    exhausted = True
                    break
                pending.append((len(chunk), pool.submit(search_chunk, chunk, stop)))
            if not pending:
                return
            count, future = pending.popleft()
            found, seconds, rows = future.result()
            sizer.record(count, seconds, rows)
            yield from found
    finally:
        stop.set()
        for _, future in pending:
            future.cancel()
        pool.shutdown(wait=True)


def _serial(source: Iterator[tuple[Plan, object]], sizer: ChunkSizer) -> Iterator[Found]:
    while True:
        chunk = list(itertools.islice(source, sizer.size()))
        if not chunk:
            return
        found, seconds, rows = search_chunk(chunk, None)
        sizer.record(len(chunk), seconds, rows)
        yield from found
