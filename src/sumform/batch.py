"""The batch engine: many measured values through one search plan, streamed.

Values are searched in chunks on a pool of threads, with a bounded number of
chunks (and rows) in flight, and the raw results come back in input order as
they complete, so that memory follows the window and not the batch. Each
chunk is one core call without the interpreter lock: its searches, and, with
a Maker, the output of every value whose rows are its result as they stand
(the command line's CSV lines, the arrays of find_many(as_array=True)), so
that the workers need the lock only to start and end a chunk. Values whose
rows Python must test or score come back as rows, and their objects are made
by the consumer. Costs are measured as they come, in processor time: chunks
are sized to them, and searches too small to pay for a thread run on the
consumer's.
"""

from __future__ import annotations

import collections
import itertools
import math
import os
import queue
import threading
import time
from typing import TYPE_CHECKING

from . import _checks, _core

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any, Optional, Protocol, Union

    class Step(Protocol):
        """What turns a value's rows into its result (it travels in Found)."""

        # Whether the worker that searched a value makes its result (its
        # scores call the core without the interpreter lock).
        on_worker: bool

        def check_size(self, found: list, kept: list) -> None:
            """The ValueError of rows that a row limit cut short of the result."""

        def finish(self, measured: float, found: list) -> Any:
            """The result of the rows found per ion."""

    class Plan(Protocol):
        """What a plan offers a chunk. The plans of one chunk share their
        alphabet, ranges and largest dbe: the chunk is one core call."""

        step: Step

        def prepare_many(self, values: list) -> list[Union[_core.PreparedValue, ValueError]]:
            """Per value, its PreparedValue (the value checked, the core's
            window of M for each of its ions, whether the rows of the search
            are its result as they stand), or the ValueError of a value
            refused."""

        def search_windows(self, windows: list[_core.Window], stop: Optional[_core.Stop]) -> list:
            """One Rows per window, by one core call without the interpreter lock."""

    class Maker(Protocol):
        """What a chunk's core call makes of the values whose rows are their result."""

        def entry(self, tag: Any, step: Any, measured: float, first_window: int) -> Any:
            """The core's entry for one value, whose windows start at first_window."""

        def search(self, step: Any, windows: list, entries: list, stop: Optional[_core.Stop]) -> tuple[list, Any]:
            """One core call, on a worker: the Rows of every window, and what
            the core made of the entries."""

        def results(self, step: Any, made: Any, entries: list) -> list:
            """Per entry, on the consumer's thread, its result from what the
            core made (None where the entry is None)."""


class Found(tuple):
    """A value's rows as the search gave them: (step, measured, [(ion index,
    Rows), ...]), the step being what turns them into its result."""

    __slots__ = ()


# A chunk is sized so that its searches take about this long and hold about
# this many rows: long enough that handing it to a thread costs little, short
# enough that an interrupt or a large result does not wait on many values.
CHUNK_SECONDS = 0.005
CHUNK_ROWS = 40_000
LARGEST_CHUNK = 512
# The smallest share of a chunk's budget that the last chunks of a batch take.
TAIL_CHUNK_SHARE = 0.25
# How many times the values of the largest chunk measured the next may take.
CHUNK_GROWTH = 4
# Searches that take less than this share of the consumer's time run on the
# consumer's thread, one chunk at a time.
SERIAL_SHARE = 0.3
# Rows in flight at most (as far as the rows per value seen so far tell),
# per worker: results wait for the consumer in input order, so that many
# chunks of large results would hold their memory at once for no gain in
# speed. Two chunks each, as the pace keeps.
IN_FLIGHT_ROWS_PER_WORKER = 2 * CHUNK_ROWS
# The weight of a value in the fit of rows by mass, against the one after it,
# and about how many values of a chunk it takes (a chunk of small searches
# holds hundreds).
MASS_FIT_MEMORY = 0.99
MASS_FIT_SAMPLE = 16
# The weight of a chunk in the pace, against the one after it.
PACE_MEMORY = 0.8


def thread_count(threads: Optional[int]) -> int:
    """The worker threads to use: `threads`, or one per processor."""
    if threads is None:
        return os.cpu_count() or 1
    return _checks.at_least(threads, 1, "threads")


class ChunkSizer:
    """How many values the next chunk takes, from what the last ones cost.

    Chunks start at one value and take at most CHUNK_GROWTH times as many
    as the largest one whose cost is known: the first values of a batch
    need not cost what the later ones do (a batch sorted by mass grows its
    results), and one chunk sized on a cheap start would hold up every
    result behind it. (Growth from one chunk taken to the next would let
    the chunks handed out before the first costs come grow unchecked, as
    they do on many threads.) A chunk of as many values as the
    costs so far allow is then cut short where its values are expected to
    find more rows than that many values found on average (see RowsByMass):
    one chunk of heavy values holds up every result behind it, and is the
    last one searched when the batch ends. Where the batch's length is
    known, its last chunks are smaller (see cut).
    """

    def __init__(self, workers: int = 1, remaining: Optional[int] = None) -> None:
        self.seconds_per_value = 0.0
        self.rows_per_value = 0.0
        self.measured = False
        self.largest = 1
        self.rows_by_mass = RowsByMass()
        self.workers = workers
        # The values not yet taken, where the batch's length is known.
        self.remaining = remaining

    def size(self) -> int:
        if not self.measured:
            return 1
        by_time = CHUNK_SECONDS / self.seconds_per_value if self.seconds_per_value > 0 else LARGEST_CHUNK
        by_rows = CHUNK_ROWS / self.rows_per_value if self.rows_per_value > 0 else LARGEST_CHUNK
        return max(1, min(LARGEST_CHUNK, CHUNK_GROWTH * self.largest, int(min(by_time, by_rows))))

    def cut(self, items: list[tuple[Plan, object, Any]]) -> int:
        """How many of `items` (size() of them) the chunk takes: all, or
        those before the one whose expected rows pass a chunk's budget."""
        if len(items) < 2 or self.rows_per_value <= 0.0:
            return len(items)
        budget = float(CHUNK_ROWS)
        if self.seconds_per_value > 0.0:
            budget = min(budget, CHUNK_SECONDS * self.rows_per_value / self.seconds_per_value)
        if self.remaining is not None:
            # The last rounds of a batch of known length are shared out, a
            # chunk per worker, smaller round by round (down to a quarter of
            # a chunk: smaller ones cost the consumer more than the workers
            # gain): the batch ends when its last chunk does, and a full one
            # alone at the end leaves the other workers idle for as long as
            # it takes.
            share = self.rows_per_value * self.remaining / self.workers
            budget = min(budget, max(share, TAIL_CHUNK_SHARE * budget))
        # Most chunks hold no value heavy enough to pass it: the lightest and
        # the heaviest mass bound what every one of them may find.
        masses = [value for _, value, _ in items if type(value) is float]
        most = max(self.rows_per_value, self.rows_by_mass.most(masses))
        if most * len(items) <= budget:
            return len(items)
        total = 0.0
        expected = self.rows_by_mass.expected
        for count, (_, value, _) in enumerate(items):
            rows = expected(value)
            total += self.rows_per_value if rows is None else rows
            if total > budget and count > 0:
                return count
        return len(items)

    def taken(self, values: int) -> None:
        """`values` taken into a chunk (those beyond its cut are put back)."""
        if self.remaining is not None:
            self.remaining = max(0, self.remaining - values)

    def record(self, chunk: Chunk, seconds: float, rows: list) -> None:
        values = len(chunk)
        if values == 0:
            return
        self.largest = max(self.largest, values)
        self.rows_by_mass.record(chunk.rows_by_value(rows))
        seconds_each, rows_each = seconds / values, sum(map(len, rows)) / values
        if not self.measured:
            self.seconds_per_value, self.rows_per_value, self.measured = seconds_each, rows_each, True
            return
        # Recent chunks count most: a batch sorted by mass grows its results.
        self.seconds_per_value = 0.5 * self.seconds_per_value + 0.5 * seconds_each
        self.rows_per_value = 0.5 * self.rows_per_value + 0.5 * rows_each


class RowsByMass:
    """The rows a value is expected to find, by its mass: the formulas within
    a window grow about as a power of the mass (in the CDK's small molecules
    at 5 ppm a mass of 450 finds a hundred times as many as one of 250), so
    that the logarithms of the rows found (plus one) and of the masses are
    fitted by a line, by least squares, the values seen last weighing most;
    that line's rows are then scaled by the rows found over those it
    expected (a fit in logarithms is not one of the mean). None until the
    values seen differ in mass, and for a value that is not a float (a
    chunk takes those as average ones)."""

    __slots__ = ("weight", "x", "y", "xx", "xy", "found", "fitted", "line", "scale")

    def __init__(self) -> None:
        self.weight = self.x = self.y = self.xx = self.xy = 0.0
        self.found = self.fitted = 0.0
        # The line and its scale as of the last chunk recorded.
        self.line: Optional[tuple[float, float, float]] = None
        self.scale = 1.0

    def record(self, masses_and_rows: Iterable[tuple[float, int]]) -> None:
        """The rows found for each measured value of a chunk."""
        keep = MASS_FIT_MEMORY
        line = self.line
        for mass, rows in masses_and_rows:
            if line is not None:
                self.found = keep * self.found + rows
                self.fitted = keep * self.fitted + _on_line(line, mass)
            x, y = math.log(mass), math.log1p(rows)
            self.weight = keep * self.weight + 1.0
            self.x = keep * self.x + x
            self.y = keep * self.y + y
            self.xx = keep * self.xx + x * x
            self.xy = keep * self.xy + x * y
        self.line = self._line()
        self.scale = self.found / self.fitted if self.fitted > 0.0 else 1.0

    def expected(self, value: object) -> Optional[float]:
        if self.line is None or type(value) is not float or not 0.0 < value < math.inf:  # type: ignore[operator]
            return None
        return self.scale * _on_line(self.line, value)  # type: ignore[arg-type]

    def most(self, masses: list[float]) -> float:
        """The most rows expected of any of `masses` (the rows grow or shrink
        with the mass along the line: those of the lightest or the heaviest)."""
        if not masses:
            return 0.0
        ends = (self.expected(min(masses)), self.expected(max(masses)))
        return max(rows for rows in ends if rows is not None) if any(rows is not None for rows in ends) else 0.0

    def _line(self) -> Optional[tuple[float, float, float]]:
        """(mean log mass, mean log rows, slope), or None before the masses seen differ."""
        if self.weight < 2.0:
            return None
        spread = self.xx - self.x * self.x / self.weight
        if spread <= 1e-6 * self.weight:
            return None
        return self.x / self.weight, self.y / self.weight, (self.xy - self.x * self.y / self.weight) / spread


def _on_line(line: tuple[float, float, float], mass: float) -> float:
    """The rows of `line` at `mass`."""
    x, y, slope = line
    return math.expm1(max(0.0, min(y + slope * (math.log(mass) - x), 50.0)))


class Chunk:
    """Values of one core call: the windows of every value the plans accept,
    and, per value, its measured value and windows or its ValueError, and its
    Maker entry. Prepared by the consumer's thread, searched by a worker."""

    __slots__ = ("plan", "entries", "windows", "made", "finished", "prepared_seconds", "any_made", "any_on_worker")

    def __init__(self, items: list[tuple[Plan, object, Any]], maker: Optional[Maker]) -> None:
        started = time.thread_time()
        # The plans share their alphabet, ranges and largest dbe (they may
        # differ in their ions and peaks): the chunk is one core call.
        self.plan = items[0][0]
        self.entries: list[Any] = []
        self.windows: list[_core.Window] = []
        self.made: list[Any] = []
        self.finished: dict[int, Any] = {}
        # Whether the maker makes any value's result, and whether any value's
        # step makes it on the worker: the worker need not look at each.
        self.any_made = self.any_on_worker = False
        # The windows of a run of values of one plan come from one call.
        for plan, run in itertools.groupby(items, key=_plan_of):
            run = list(run)
            for (_, _, tag), prepared in zip(run, plan.prepare_many([value for _, value, _ in run])):
                self._add(plan, tag, prepared, maker)
        # The consumer's processor time in preparing it.
        self.prepared_seconds = time.thread_time() - started

    def _add(self, plan: Plan, tag: Any, prepared: Union[_core.PreparedValue, ValueError],
             maker: Optional[Maker]) -> None:
        if isinstance(prepared, ValueError):
            self.entries.append(prepared)
            self.made.append(None)
            return
        measured, windows = prepared.measured, prepared.windows
        first = len(self.windows)
        self.entries.append((plan.step, measured, first, len(windows)))
        self.windows.extend(windows)
        made = (maker.entry(tag, plan.step, measured, first) if maker is not None and prepared.rows_are_result
                else None)
        self.made.append(made)
        self.any_made = self.any_made or made is not None
        self.any_on_worker = self.any_on_worker or plan.step.on_worker

    def __len__(self) -> int:
        return len(self.entries)

    def rows_by_value(self, rows: list) -> Iterator[tuple[float, int]]:
        """(measured, rows found for it) of some MASS_FIT_SAMPLE values
        searched, spread over the chunk."""
        for entry in self.entries[::max(1, len(self.entries) // MASS_FIT_SAMPLE)]:
            if not isinstance(entry, ValueError):
                _, measured, first, count = entry
                yield measured, sum(len(rows[window]) for window in range(first, first + count))

    def run(self, stop: Optional[_core.Stop], maker: Optional[Maker]) -> tuple[list, Any, float]:
        """The Rows of every window and what the maker made, by one core
        call; and the thread's processor time it took (waits for the
        interpreter lock are not the search's cost)."""
        start = time.thread_time()
        made = None
        if not self.windows:
            rows: list = []
        elif maker is not None and self.any_made:
            rows, made = maker.search(self.plan.step, self.windows, self.made, stop)
        else:
            rows = self.plan.search_windows(self.windows, stop)
        if self.any_on_worker:
            self.finished = self._finished_here(rows)
        return rows, made, time.thread_time() - start

    def _finished_here(self, rows: list) -> dict[int, Any]:
        """By value, the results (or ValueErrors) of the values whose steps
        make them on the worker."""
        finished: dict[int, Any] = {}
        for index, entry in enumerate(self.entries):
            if isinstance(entry, ValueError) or not entry[0].on_worker:
                continue
            step, measured, first, count = entry
            try:
                finished[index] = step.finish(measured, [(ion, rows[first + ion]) for ion in range(count)])
            except ValueError as error:
                finished[index] = error
        return finished

    def outcomes(self, rows: list, made: Any, maker: Optional[Maker]) -> list[Any]:
        """Per value: its ValueError, what the maker made of it, or its Found."""
        if made is not None:
            assert maker is not None
            made = maker.results(self.plan.step, made, self.made)
        outcomes: list[Any] = []
        for index, entry in enumerate(self.entries):
            if isinstance(entry, ValueError) or index in self.finished:
                outcomes.append(self.finished.get(index, entry))
                continue
            step, measured, first, count = entry
            if made is None or made[index] is None:
                outcomes.append(Found((step, measured, [(ion, rows[first + ion]) for ion in range(count)])))
            elif any(rows[window].truncated for window in range(first, first + count)):
                outcomes.append(_checked(step, [(ion, rows[first + ion]) for ion in range(count)], made[index]))
            else:
                outcomes.append(made[index])
        return outcomes


def _checked(step: Step, found: list, made: Any) -> Any:
    """What was made of rows a row limit cut, or the CandidateLimitError that says so."""
    try:
        step.check_size(found, found)
    except ValueError as error:
        return error
    return made


def _plan_of(item: tuple[Plan, object, Any]) -> Plan:
    return item[0]


class Pace:
    """How many chunks to keep in flight: enough that the workers keep up
    with the consumer, and no more, since a worker the consumer cannot keep
    busy only costs it turns at the interpreter lock.

    A chunk's search is weighed against what it cost the consumer (its
    preparation and its outcomes), the chunks seen last weighing most
    (each PACE_MEMORY of the one after it): a batch's searches grow or
    shrink as it goes."""

    def __init__(self, workers: int) -> None:
        self.workers = workers
        self.search_seconds = 0.0
        self.consumer_seconds = 0.0

    def record(self, search_seconds: float, consumer_seconds: float) -> None:
        self.search_seconds = PACE_MEMORY * self.search_seconds + search_seconds
        self.consumer_seconds = PACE_MEMORY * self.consumer_seconds + consumer_seconds

    def serial(self) -> bool:
        """Whether the searches cost the consumer so little beside its own
        work that handing them to a thread would cost more than it saves."""
        return 0.0 < self.consumer_seconds and self.search_seconds < SERIAL_SHARE * self.consumer_seconds

    def in_flight(self) -> int:
        """Two chunks per busy worker: one searched, one waiting for it to
        end, so that no worker waits for the consumer to hand it the next."""
        if self.consumer_seconds <= 0.0:
            return 2 * self.workers
        busy = math.ceil(self.search_seconds / self.consumer_seconds)
        return 2 * max(1, min(self.workers, busy))


def stream(items: Iterable[tuple[Plan, object, Any]], threads: Optional[int] = None,
           maker: Optional[Maker] = None, prompt: Optional[Callable[[], None]] = None,
           length: Optional[int] = None) -> Iterator[Any]:
    """For each (plan, value, tag), in input order: its ValueError, what
    `maker` made of it (when its rows are its result as they stand), or its
    Found rows (rows.results turns these into results).

    Reads `items` only as far as the chunks in flight need; an exception
    raised by `items` comes after the outcomes of every item before it.
    `prompt`: the items come slowly (a pipe, a terminal): each outcome is
    yielded as soon as it and those before it are done, and prompt() is
    called whenever the stream is about to wait for items that have not come
    (the command line writes out its output there). `length`: how many
    items there are, where the caller knows (the last chunks are sized to
    end together). Closing the
    generator (or an exception in the consumer, such as KeyboardInterrupt)
    ends the searches still running at once and starts no others.
    """
    workers = thread_count(threads)
    if prompt is not None:
        source: Source = PromptSource(items, prompt)
    else:
        source = Source(items)
        # One value is one core call: no thread can share it.
        first = source.take(2)
        source.put_back(first)
        if len(first) < 2:
            workers = 1
    sizer = ChunkSizer(workers, length)
    if workers == 1:
        try:
            yield from _serial(source, sizer, maker)
        finally:
            source.close()
        return
    stop = _core.Stop()
    pace = Pace(workers)
    pool = POOLS.take(workers)
    flights = Flights(pool, sizer)

    def room() -> bool:
        """Whether another chunk may go to the workers."""
        if exhausted or pace.serial():
            return False
        if flights.searching >= (pace.in_flight() if sizer.measured else workers):
            return False
        return not flights.pending or flights.rows < IN_FLIGHT_ROWS_PER_WORKER * workers

    try:
        exhausted = False
        while True:
            while room():
                # The chunks ended meanwhile size the next: the first ones
                # of a batch take one value each until a cost is known, and
                # on many threads the first ends before the last starts.
                flights.record_ended()
                # A result in hand is not held back waiting for input.
                chunk = _next_chunk(source, sizer, maker, wait=not flights.pending)
                if chunk is None:
                    exhausted = source.ended
                    break
                flights.submit(chunk, stop, maker)
            if flights.pending:
                flights.record_ended()
                if not flights.pending[0].recorded:
                    if not room():
                        flights.wait()
                    continue
                flight = flights.pop()
                chunk = flight.chunk
                rows, made, seconds = flight.result()
                started = time.thread_time()
                outcomes = chunk.outcomes(rows, made, maker)
            else:
                # Small searches: on this thread, as with one thread.
                chunk = None if exhausted else _next_chunk(source, sizer, maker)
                if chunk is None:
                    source.raise_failure()
                    return
                outcomes, seconds = _run_here(chunk, sizer, maker)
                started = time.thread_time()
            yield from outcomes
            # What the chunk cost the consumer: its preparation, and whatever
            # is done with its outcomes.
            pace.record(seconds, chunk.prepared_seconds + time.thread_time() - started)
    finally:
        source.close()
        stop.set()
        try:
            flights.cancel()
        finally:
            POOLS.give_back(workers, pool)


class Workers:
    """Threads that search the flights handed to them, each put back in its
    batch's queue of ended flights once searched.

    A flight goes through the threads' one queue and back as itself: the
    futures of concurrent.futures cost each chunk some locks, conditions and
    callbacks, all Python run with the interpreter lock held, which the
    consumer and the other workers wait for (on fifteen threads a batch
    hands over more than a hundred chunks in a few tens of milliseconds).
    Daemons: an idle pool must not hold up the interpreter's exit, and a
    stream waits for its searches before it ends."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.started = 0
        self.queue: queue.SimpleQueue[Optional[Flight]] = queue.SimpleQueue()

    def submit(self, flight: Flight, searching: int) -> None:
        """`flight` to the first thread free; `searching`: the flights of
        the batch not yet ended, this one among them. The threads start as
        that many need them (a batch of two values on `threads=10**6` starts
        two)."""
        while self.started < min(self.count, searching):
            threading.Thread(target=self._work, name=f"sumform_{self.started}", daemon=True).start()
            self.started += 1
        self.queue.put(flight)

    def _work(self) -> None:
        while True:
            flight = self.queue.get()
            if flight is None:
                return
            flight.run()

    def shutdown(self) -> None:
        """Each thread ends once it has taken the flights before its stop."""
        for _ in range(self.started):
            self.queue.put(None)


class Pools:
    """A pool of worker threads kept from one batch to the next: a thread's
    start waits for it to run, and fifteen of them cost a batch some
    milliseconds before its searches spread out. Each stream has a pool of
    its own while it runs (batches on several threads at once do not share
    their workers); the last one given back stays, idle, for the next
    stream of its number of threads, and goes when another is given back.
    A forked child has none of its parent's threads and starts its own."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.pid = os.getpid()
        # (number of threads, pool), or None.
        self.idle: Optional[tuple[int, Workers]] = None

    def take(self, workers: int) -> Workers:
        with self.lock:
            if self.pid != os.getpid():
                self.pid, self.idle = os.getpid(), None
            if self.idle is not None and self.idle[0] == workers:
                pool, self.idle = self.idle[1], None
                return pool
        return Workers(workers)

    def give_back(self, workers: int, pool: Workers) -> None:
        with self.lock:
            if self.pid != os.getpid():
                return  # taken before a fork: its threads are the parent's
            previous, self.idle = self.idle, (workers, pool)
        if previous is not None:
            previous[1].shutdown()


POOLS = Pools()


class Flights:
    """The chunks handed to the workers, in input order, and what the
    consumer weighs them by: how many are still searched, and their rows
    (those found, or as many as expected when they went)."""

    def __init__(self, pool: Workers, sizer: ChunkSizer) -> None:
        self.pool, self.sizer = pool, sizer
        self.pending: collections.deque[Flight] = collections.deque()
        # Flights whose searches ended, put here by the workers: the
        # consumer waits for any of them, not for the first in order alone,
        # so that a slow chunk at the head does not keep the workers that
        # finished after it idle. Only the consumer takes from it.
        self.ended: queue.SimpleQueue[Flight] = queue.SimpleQueue()
        self.searching = 0
        self.rows = 0.0

    def submit(self, chunk: Chunk, stop: _core.Stop, maker: Optional[Maker]) -> None:
        flight = Flight(chunk, stop, maker, self.ended, self.sizer.rows_per_value * len(chunk))
        # Handed over first: a flight that no thread could take (one that
        # failed to start) is not waited for.
        self.pool.submit(flight, self.searching + 1)
        self.pending.append(flight)
        self.searching += 1
        self.rows += flight.rows

    def record_ended(self) -> None:
        """The costs of the chunks whose searches ended."""
        ended = self.ended
        while not ended.empty():
            self._record(ended.get())

    def wait(self) -> None:
        """Until another chunk's search ends (a signal's exception ends the wait)."""
        self._record(self.ended.get())
        self.record_ended()

    def _record(self, flight: Flight) -> None:
        expected = flight.rows
        flight.record(self.sizer)
        self.searching -= 1
        self.rows += flight.rows - expected

    def pop(self) -> Flight:
        """The first chunk (recorded)."""
        flight = self.pending.popleft()
        self.rows -= flight.rows
        return flight

    def cancel(self) -> None:
        """Ends the searches not started; returns once the others have ended:
        no search of a stream outlives it. (A worker that takes a cancelled
        flight puts it back as it is.)"""
        for flight in self.pending:
            flight.cancelled = True
        for flight in self.pending:
            while not flight.done:
                self.ended.get()


class Flight:
    """A chunk handed to the workers, what its search gave (its rows, what
    the maker made and the seconds, or the exception it raised), and its
    rows: as many as expected until it is recorded, then those it found."""

    __slots__ = ("chunk", "stop", "maker", "ended", "rows", "cancelled", "done", "outcome", "error", "recorded")

    def __init__(self, chunk: Chunk, stop: _core.Stop, maker: Optional[Maker], ended: queue.SimpleQueue,
                 expected_rows: float) -> None:
        self.chunk, self.stop, self.maker, self.ended, self.rows = chunk, stop, maker, ended, expected_rows
        self.cancelled = self.done = self.recorded = False
        self.outcome: Optional[tuple[list, Any, float]] = None
        self.error: Optional[BaseException] = None

    def run(self) -> None:
        """On a worker: the chunk searched, unless cancelled first; then
        handed back to the consumer."""
        if not self.cancelled:
            try:
                self.outcome = self.chunk.run(self.stop, self.maker)
            except BaseException as error:
                self.error = error
        self.done = True
        self.ended.put(self)

    def result(self) -> tuple[list, Any, float]:
        """(rows, made, seconds) of the chunk's search, or the exception it raised."""
        if self.error is not None:
            raise self.error
        assert self.outcome is not None
        return self.outcome

    def record(self, sizer: ChunkSizer) -> None:
        """Its costs, once it is done (a chunk that failed records none)."""
        self.recorded = True
        if self.outcome is None:
            return
        rows, _, seconds = self.outcome
        self.rows = sum(map(len, rows))
        sizer.record(self.chunk, seconds, rows)


class Source:
    """The items of a stream, taken a chunk at a time. An exception raised
    while they are read (a bad input file, a generator that fails) ends the
    items but does not cost those read before it: the stream searches and
    yields them, then raises it."""

    def __init__(self, items: Iterable[tuple[Plan, object, Any]]) -> None:
        self.items = iter(items)
        # Items taken and put back, to be taken first.
        self.held: collections.deque[tuple[Plan, object, Any]] = collections.deque()
        self.failure: Optional[Exception] = None
        self.ended = False
        # Items read: the index of the one whose reading failed.
        self.read = 0

    def take(self, count: int, wait: bool = True) -> list[tuple[Plan, object, Any]]:
        """Up to `count` items; fewer only at the end. (`wait` is for
        PromptSource: these items are there to be read.)"""
        taken: list[tuple[Plan, object, Any]] = []
        while self.held and len(taken) < count:
            taken.append(self.held.popleft())
        if len(taken) >= count:
            self.read += len(taken)
            return taken
        try:
            for item in self.items:
                taken.append(item)
                if len(taken) >= count:
                    self.read += len(taken)
                    return taken
        except Exception as error:
            # The first failure stands; a generator that raised has ended.
            if self.failure is None:
                self.failure = error
        self.read += len(taken)
        self.ended = True
        return taken

    def put_back(self, taken: list[tuple[Plan, object, Any]]) -> None:
        """Items taken to look ahead, to be taken again first."""
        self.held.extendleft(reversed(taken))
        self.read -= len(taken)
        self.ended = False

    def raise_failure(self) -> None:
        if self.failure is not None:
            failure, self.failure = self.failure, None
            if hasattr(failure, "add_note"):  # Python 3.11
                failure.add_note(f"raised by the batch's input at index {self.read}; the results before it were given")
            raise failure

    def close(self) -> None:
        pass


class PromptSource(Source):
    """Items that come slowly (lines of a pipe or a terminal), read on a
    thread of their own: a chunk takes what has come, and waits only when
    there is no result to hand on, so that no result waits for the input
    after it."""

    _END = object()
    # Items read ahead at most; the reader waits while the searches are behind.
    AHEAD = 4 * LARGEST_CHUNK

    def __init__(self, items: Iterable[tuple[Plan, object, Any]], before_waiting: Callable[[], None]) -> None:
        super().__init__(items)
        self.before_waiting = before_waiting
        # Handed over one by one through a deque (appends and pops are atomic),
        # the event set only while the consumer waits: a queue's locks would
        # cost more than a small search.
        self.ready: collections.deque = collections.deque()
        self.arrived = threading.Event()
        self.waiting = False
        self.closed = False
        # A daemon: a read of a terminal cannot be called off, and must not hold up the exit.
        threading.Thread(target=self._read, name="sumform-input", daemon=True).start()

    def _read(self) -> None:
        try:
            for item in self.items:
                while len(self.ready) >= self.AHEAD and not self.closed:
                    time.sleep(0.001)
                if self.closed:
                    return
                self._hand_over(item)
                self.read += 1
        except Exception as error:
            self.failure = error
        self._hand_over(self._END)

    def _hand_over(self, item: object) -> None:
        self.ready.append(item)
        if self.waiting:
            self.arrived.set()

    def take(self, count: int, wait: bool = True) -> list[tuple[Plan, object, Any]]:
        """What has come, up to `count` items; with `wait`, at least one
        unless the items have ended."""
        taken: list[tuple[Plan, object, Any]] = []
        while not self.ended and len(taken) < count:
            if not self.ready:
                if taken or not wait:
                    break
                self.before_waiting()
                self.waiting = True
                self.arrived.clear()
                # Looked at again after the flag is up: an item handed over
                # before it saw no one waiting.
                if not self.ready:
                    self.arrived.wait()
                self.waiting = False
                continue
            item = self.ready.popleft()
            if item is self._END:
                self.ended = True
            else:
                taken.append(item)
        return taken

    def put_back(self, taken: list[tuple[Plan, object, Any]]) -> None:
        """Items taken to look ahead, to be taken again first (and the end
        after them, if it has come)."""
        if self.ended:
            self.ready.appendleft(self._END)
            self.ended = False
        self.ready.extendleft(reversed(taken))

    def close(self) -> None:
        self.closed = True


def _next_chunk(source: Source, sizer: ChunkSizer, maker: Optional[Maker], wait: bool = True) -> Optional[Chunk]:
    items = source.take(sizer.size(), wait)
    taken = sizer.cut(items)
    if taken < len(items):
        source.put_back(items[taken:])
        del items[taken:]
    sizer.taken(len(items))
    return Chunk(items, maker) if items else None


def _run_here(chunk: Chunk, sizer: ChunkSizer, maker: Optional[Maker]) -> tuple[list[Any], float]:
    """A chunk searched on the calling thread: its outcomes and the seconds of its search."""
    rows, made, seconds = chunk.run(None, maker)
    sizer.record(chunk, seconds, rows)
    return chunk.outcomes(rows, made, maker), seconds


def _serial(source: Source, sizer: ChunkSizer, maker: Optional[Maker]) -> Iterator[Any]:
    while True:
        chunk = _next_chunk(source, sizer, maker)
        if chunk is None:
            source.raise_failure()
            return
        yield from _run_here(chunk, sizer, maker)[0]
