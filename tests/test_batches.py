"""Batches: the streaming engine, row limits and budgets, results that travel
between processes, and the pandas and Dask adapters."""

import collections
import concurrent.futures
import copy
import functools
import math
import multiprocessing
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import support
import sumform
from sumform import _core, batch
from sumform_queries import CHO, HERE, MANY

MASSES = [400.2 + 0.37 * k for k in range(16)]


# ---------------------------------------------------------------- core row limit


def core_args(mass_low, mass_high, row_limit=0):
    names = ("C", "H", "N", "O", "S")
    masses = tuple(sumform.MASSES[n] for n in names)
    valences = (4, 1, 3, 2, 2)
    ranges = (0, 40, 0, 80, 0, 5, 0, 10, 0, 2)
    return names, masses, valences, ranges, [(mass_low, mass_high, -1, -math.inf, False, row_limit)]


# Hill order of core_args' alphabet: (carbon, with carbon, without carbon).
HILL = ((0,), (0, 1, 2, 3, 4), (0, 1, 2, 3, 4))


def test_row_limit_keeps_the_first_rows_of_the_enumeration():
    np = pytest.importorskip("numpy")
    names, masses, valences, ranges, windows = core_args(399.0, 401.0)
    decomposer = _core.Decomposer(names, masses, valences, ranges, HILL)
    (full,) = decomposer.search_windows(windows, math.inf)
    assert not full.truncated and len(full) > 100
    everything = np.asarray(full)
    for limit in (1, 7, len(full) - 1):
        *_, windows = core_args(399.0, 401.0, limit)
        (rows,) = decomposer.search_windows(windows, math.inf)
        assert rows.truncated and np.array_equal(np.asarray(rows), everything[:limit])
    # Exactly as many rows as the limit: nothing was cut.
    *_, windows = core_args(399.0, 401.0, len(full))
    (exact,) = decomposer.search_windows(windows, math.inf)
    assert not exact.truncated and len(exact) == len(full)


def test_search_windows_answers_each_window_as_search_does():
    names, masses, valences, ranges, _ = core_args(0, 0)
    # Each window its own parity, least dbe and legacy filter, as the ions of one value have.
    windows = [(180.0, 180.1, -1, 0.0, True), (400.1, 400.3, 0, 0.0, False), (400.1, 400.3, 1, 2.5, True),
               (400.1, 400.3, -1, -math.inf, False), (5.0, 1.0, -1, 0.0, True), (math.nan, 1.0, -1, 0.0, False)]
    decomposer = _core.Decomposer(names, masses, valences, ranges, HILL)
    found = decomposer.search_windows([_core.Window(*w, 0) for w in windows], 20.0)
    for (low, high, parity, dbe_min, seven), rows in zip(windows, found):
        expected = _core.search(names, masses, valences, ranges, low, high, dbe_min, 20.0, parity, seven)
        assert memoryview(rows).tolist() == expected
    for bad, error in (([(1.0, 2.0, -1)], TypeError), ([(1.0, 2.0, 5, 0.0, False, 0)], ValueError), ("x", TypeError),
                       ([(1.0, 2.0, -1, 0.0, False, -1)], ValueError)):
        with pytest.raises(error):
            decomposer.search_windows(bad, 20.0)


def test_search_methods_keep_their_argument_errors():
    # The methods share their argument parsing: each must still name itself,
    # check its own arguments before the windows, and refuse what it did.
    names, masses, valences, ranges, _ = core_args(0, 0)
    d = _core.Decomposer(names, masses, valences, ranges, HILL)
    ion = _core.Ion(1.0, 0.0, 0.0, 0.0, "", 0)
    ok, bad = [_core.Window(300.0, 300.2, -1, -math.inf, False, 0)], [(1.0, 2.0, 5, 0.0, False, 0)]
    layout = _core.TextLayout(",", False, 0, -1, (6, 6, 3, 3, 1))
    parity = "parity must be -1 (any), 0 (even) or 1 (odd), not 5"
    cases = [
        (lambda: d.search_windows(ok), TypeError, "search_windows() missing required argument 'dbe_max' (pos 2)"),
        (lambda: d.search_windows(ok, 20.0, step=1), TypeError,
         "'step' is an invalid keyword argument for search_windows()"),
        (lambda: d.search_windows(5, 20.0), TypeError, "windows"),
        (lambda: d.search_windows(ok, "x"), TypeError, "must be real number, not str"),
        (lambda: d.search_windows(ok, 20.0, stop=5), TypeError, "stop must be a Stop or None"),
        (lambda: d.search_text(ok, 20.0, layout), TypeError,
         "search_text() missing required argument 'entries' (pos 4)"),
        (lambda: d.search_text(bad, 20.0, layout, []), ValueError, parity),
        (lambda: d.search_text(ok, 20.0, layout, [("p,", 300.1, [(ion, 3)])]), IndexError, "part: no such window"),
        (lambda: d.search_columns(ok, 20.0, 2, -1, []), ValueError, "order: 0 search, 1 error"),
        (lambda: d.search_columns(bad, 20.0, 2, -1, []), ValueError, "order: 0 search, 1 error"),
        (lambda: d.search_columns(ok, 20.0, 0, -1, 5), TypeError, "entries"),
        (lambda: d.search_columns(ok, 20.0, 0, -1, [(300.1, [(ion, 1)])]), IndexError, "part: no such window"),
        (lambda: d.search_candidates(ok, 20.0, True), TypeError,
         "search_candidates() missing required argument 'limit' (pos 4)"),
        (lambda: d.search_candidates(bad, 20.0, True, -1, []), ValueError, parity),
        (lambda: d.search_candidates(ok, 20.0, True, -1, [(300.1,)]), TypeError, "an entry is (measured, parts)"),
        (lambda: d.search_candidates(ok, 20.0, True, -1, [(300.1, [(ion, 0)] * 2)]), ValueError,
         "search_candidates: an entry has one part"),
        (lambda: d.search_array(20.0, 2, -1, [], None, 300.1, ok), ValueError, "order: 0 search, 1 error"),
        (lambda: d.columns([([[1, -1, 0, 0, 0]], ion)], 300.1, 0, -1), ValueError, "rows: a negative count"),
        (lambda: d.candidates([[1, -1, 0, 0, 0]], ion, 300.1), ValueError, "rows: a negative count"),
        (lambda: d.candidates([[1, 1, 0, 0, 0]], (1.0,), 300.1), TypeError,
         "an ion is (molecules, added, lost, charge, name, index)"),
        (lambda: _core.Decomposer(names, masses, valences, ranges[:4], HILL), ValueError,
         "ranges: 10 integers expected, got 4"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    # by_error is a truth value, the order a number.
    for by_error in (0, 1, "", "yes"):
        d.search_candidates(ok, 20.0, by_error, -1, [])


# ---------------------------------------------------------------- limits and budgets


@pytest.mark.parametrize("adduct", [None, "[M+H]+,[M+Na]+"])
def test_limits_and_sorts_agree_with_the_full_result(adduct):
    for sort in ("error", "formula", "none"):
        full = sumform.find(400.2, sort=sort, adduct=adduct, **MANY)
        for limit in (0, 1, 5, len(full) + 3):
            assert sumform.find(400.2, sort=sort, limit=limit, adduct=adduct, **MANY) == full[:limit]


@pytest.fixture
def golden_in_python(monkeypatch):
    """The golden rules as a user's rules: tested in Python on the rows the search gives."""
    import dataclasses

    from sumform import rules

    for name in rules.RULES["golden"].members:
        monkeypatch.setitem(rules.RULES, name, dataclasses.replace(rules.RULES[name], core=None))


GOLDEN_IN_SEARCH = dict(tolerance=0.03, elements="C0-40 H0-80 N0-10 O0-10 S0-2", rule="golden", sort="none")


@pytest.mark.parametrize("adduct", [None, "[M+H]+,[M+Na]+"])
def test_a_limit_in_search_order_holds_where_python_tests_the_rules(adduct, golden_in_python):
    # golden's ratios are tested on the rows after the search (at 200.05 it
    # keeps 33 of 55): the search may not stop at the limit.
    options = dict(GOLDEN_IN_SEARCH, adduct=adduct)
    full = sumform.find(200.05, **options)
    assert len(sumform.find(200.05, **{**options, "rule": "even-electron,rdbe"})) > len(full)
    for limit in (1, 5, len(full) - 1, len(full)):
        assert sumform.find(200.05, limit=limit, **options) == full[:limit]
    # A budget that cuts the search holds where the first rows hold the result.
    assert sumform.find(200.05, limit=5, max_candidates=len(full), **options) == full[:5]
    with pytest.raises(sumform.CandidateLimitError):
        sumform.find(200.05, limit=len(full), max_candidates=len(full), **options)


@pytest.mark.parametrize("adduct", [None, "[M+H]+,[M+Na]+"])
def test_the_cores_rules_count_toward_the_budget_only_rows_they_keep(adduct):
    options = dict(GOLDEN_IN_SEARCH, adduct=adduct)
    full = sumform.find(200.05, **options)
    for limit in (1, len(full) - 1, len(full)):
        assert sumform.find(200.05, limit=limit, **options) == full[:limit]
    # The budget holds per search, one per ion.
    largest_search = max(collections.Counter(c.adduct for c in full).values())
    assert sumform.find(200.05, max_candidates=largest_search, **options) == full
    with pytest.raises(sumform.CandidateLimitError):
        sumform.find(200.05, max_candidates=largest_search - 1, **options)


def test_batches_score_as_find_does():
    peaks = sumform.isotope_pattern("C6H12O6", "[M+H]+")[:3]
    options = dict(ppm=5, adduct="[M+H]+", elements=CHO, peaks=peaks)
    expected = sumform.find(peaks[0][0], **options)
    assert expected[0].formula == "C6H12O6" and expected[0].score is not None
    assert sumform.find_many([peaks[0][0]] * 3, threads=2, **options) == [expected] * 3
    recorded = sumform.find_many([peaks[0][0], 300.0], errors="record", **options)
    assert recorded[0] == expected and "first peak" in str(recorded[1])
    pandas = pytest.importorskip("pandas")
    assert sumform.to_frame(expected)["score"].tolist() == [c.score for c in expected]
    # A frame's rows with their own peaks, or none.
    rows = pandas.DataFrame({"mz": [peaks[0][0]] * 2, "pattern": [peaks, None]})
    options.pop("peaks")
    joined = sumform.find_frame(rows, peaks_column="pattern", **options)
    scored, plain = (joined[joined.index == row]["score"] for row in (0, 1))
    assert scored.tolist() == [c.score for c in expected]
    assert plain.isna().all() and len(plain) == len(sumform.find(peaks[0][0], **options))


def test_large_results_are_sorted_as_arrays_like_small_ones():
    pytest.importorskip("numpy")
    wide = dict(tolerance=0.5, elements="C0-60 H0-120 N0-10 O0-20 S0-3", rule="none")
    plan = sumform.plan.Plan(**wide)
    found = list(enumerate(plan.search_windows(plan.prepare(800.3).windows)))
    assert sum(len(rows) for _, rows in found) > sumform.rows.CANDIDATE_SLICE
    for sort in ("error", "formula"):
        step = sumform.plan.Plan(sort=sort, **wide).step
        assert list(step.candidates(800.3, found)) == step.candidates_by_list(800.3, found)


def test_a_result_beyond_the_budget_is_refused_with_its_count():
    wide = dict(tolerance=2.0, elements="C0-60 H0-120 N0-10 O0-20", rule="none")
    with pytest.raises(sumform.CandidateLimitError, match="more than 100 candidates"):
        sumform.find(800.3, max_candidates=100, **wide)
    # The first rows in search order need no more than the limit.
    assert len(sumform.find(800.3, max_candidates=100, sort="none", limit=10, **wide)) == 10
    # Limits beyond any buffer cut nothing.
    everything = sumform.find(160.0, ppm=1.0, sort="none")
    assert sumform.find(160.0, ppm=1.0, sort="none", limit=10**30, max_candidates=10**30) == everything
    recorded = sumform.find_many([18.0106, 800.3], max_candidates=100, errors="record", **wide)
    assert isinstance(recorded[1], sumform.CandidateLimitError) and isinstance(recorded[0], sumform.CandidateList)
    with pytest.raises(sumform.CandidateLimitError, match=r"masses\[1\]: more than 100"):
        sumform.find_many([18.0106, 800.3], max_candidates=100, **wide)


def test_the_api_has_the_command_lines_default_bound_and_none_lifts_it():
    # About 1.07 million formulas: just past the default of 1,000,000.
    wide = dict(tolerance=0.5, elements="C0-200 H0-400 N0-20 O0-40 P0-5 S0-5", rule="none", sort="none",
                as_array=True)
    pytest.importorskip("numpy")
    with pytest.raises(sumform.CandidateLimitError, match=r"more than 1000000 candidates.*raise max_candidates"):
        sumform.find(2000.0, **wide)
    recorded, = sumform.find_many([2000.0], errors="record", **wide)
    assert isinstance(recorded, sumform.CandidateLimitError)
    assert len(sumform.find(2000.0, max_candidates=None, **wide).counts) > 1_000_000


def test_no_empty_formula_and_no_overflowing_window():
    assert [c.formula for c in sumform.find(1.0, tolerance=1.5, elements="H0-2", rule="none")] == ["H", "H2"]
    assert sumform.find(1e308, ppm=5, elements="C0-10 H0-20 O0-10") == []


# ---------------------------------------------------------------- a chunk's windows


def _exact(prepared):
    """prepare()'s result with every double as its bits, each filter by
    identity and its own and each window's type (callers read their fields
    by name)."""
    if isinstance(prepared, ValueError):
        return type(prepared), str(prepared)
    return (type(prepared), prepared.measured.hex(), prepared.rows_are_result,
            [(type(w), w.mass_low.hex(), w.mass_high.hex(), w.parity, w.dbe_min, id(w.filter), w.row_limit)
             for w in prepared.windows])


def _around(mass, count=24):
    """`count` doubles on either side of mass, and mass."""
    below, above = [mass], [mass]
    for _ in range(count):
        below.append(math.nextafter(below[-1], -math.inf))
        above.append(math.nextafter(above[-1], math.inf))
    return below[::-1] + above[1:]


WINDOW_PLANS = {
    "neutral, tolerance, default rule": dict(tolerance=0.5, elements="C0-30 H0-60 N0-5 O0-10 S0-2"),
    "five ions, ppm, golden": dict(ppm=5, elements="C0-30 H0-60 N0-5 O0-10 S0-2", rule="golden",
                                   adduct=["[M+H]+", "[M+Na]+", "[M-H]-", "[2M+H]+", "[M+2H]2+"]),
    "both tolerances, a rule for Python": dict(ppm=20, tolerance=0.002, elements="C0-30 H0-60 N0-5 O0-10 P0-2",
                                               adduct="[M+H]+", rule="default,hnops", max_candidates=50),
    "charge only, no rule": dict(ppm=3, elements="C0-30 H0-60 O0-10", charge=-2, rule="none", max_candidates=None),
    "scored, each value checked against the peaks": dict(ppm=5, elements="C0-12 H0-24 O0-12", adduct="[M+H]+",
                                                          peaks=[(181.0707, 100.0), (182.0741, 6.5)]),
}


@pytest.mark.parametrize("options", WINDOW_PLANS.values(), ids=WINDOW_PLANS.keys())
def test_chunk_windows_are_those_prepared_one_by_one(options):
    plan = sumform.plan.Plan(**options)
    # M's least mass on either side of, and at, each mass where the rules change.
    steps = sorted({t for ion in plan.query.judges for t in ion.judge.mass_steps() if math.isfinite(t)})
    assert steps or options.get("rule") == "none"
    half = options.get("tolerance", 0.0)
    values = [v for t in steps for ion in plan.query.ions for v in _around(ion.mz(t) + half)]
    values += [1e-300, 0.01, 49.99, 180.0634, 181.0707, 1999.5, 1e300]
    values += [300, "300.1", math.nan, -1.0, 0.0, math.inf, True, None]
    one_by_one = []
    for value in values:
        try:
            one_by_one.append(_exact(plan.prepare(value)))
        except ValueError as error:
            one_by_one.append(_exact(error))
    assert [_exact(p) for p in plan.prepare_many(values)] == one_by_one
    if plan.neutral_search and "ppm" not in options:
        # M's least mass is the value less the tolerance: the step's edge is among them.
        lows = {plan.prepare(v).windows[0].mass_low for v in values[: 2 * 24 + 1]}
        assert steps[0] in lows and min(lows) < steps[0] < max(lows)


# ---------------------------------------------------------------- streaming


def test_find_iter_reads_its_input_as_it_goes():
    read = []

    def masses():
        for k in range(5000):
            read.append(k)
            yield 180.0634 + k * 1e-3

    results = sumform.find_iter(masses(), ppm=3, elements=CHO, threads=2)
    first = next(results)
    assert [c.formula for c in first] == ["C6H12O6"]
    assert len(read) < 5000  # a bounded window, not the whole batch
    rest = list(results)
    assert len(rest) == 4999 and len(read) == 5000


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("good", [1, 3, 500])
def test_a_failing_input_loses_none_of_the_results_read_before_it(good, threads):
    def masses():
        for k in range(good):
            yield 180.0634 + k * 1e-3
        raise OSError("the input broke")

    found = []
    with pytest.raises(OSError, match="the input broke") as failure:
        for result in sumform.find_iter(masses(), ppm=5, elements=CHO, threads=threads):
            found.append(result)
    if sys.version_info >= (3, 11):
        assert f"at index {good};" in str(failure.value.__notes__)
    expected = sumform.find_many([180.0634 + k * 1e-3 for k in range(good)], ppm=5, elements=CHO, threads=1)
    assert found == expected


def test_streamed_results_equal_serial_finds_for_any_thread_count():
    masses = MASSES + [-1.0, "x", 180.0634]
    serial = []
    for m in masses:
        try:
            serial.append(sumform.find(m, adduct="[M+H]+,[M+Na]+", **MANY))
        except ValueError as error:
            serial.append(str(error))
    for threads in (1, 3, None):
        streamed = sumform.find_iter(masses, threads=threads, adduct="[M+H]+,[M+Na]+", **MANY)
        assert [str(r) if isinstance(r, ValueError) else r for r in streamed] == serial


def test_chunks_cut_where_heavy_masses_come_keep_every_result_in_order(monkeypatch):
    # Light masses, then light and heavy ones mixed: the chunks sized on
    # the light start are cut short where the heavy ones come. The budget
    # is set in rows alone: one in seconds depends on the build's speed (a
    # sanitized build sizes every chunk at one value, and none is cut).
    monkeypatch.setattr(batch, "CHUNK_SECONDS", 1e9)
    monkeypatch.setattr(batch, "CHUNK_ROWS", 60)
    masses = [150.0 + 0.37 * k for k in range(40)] + [(460.0 if k % 3 else 160.0) + 0.37 * k for k in range(60)]
    options = dict(ppm=5, elements="C0-40 H0-80 N0-5 O0-10 S0-2 P0-2", rule="none", max_candidates=None)
    serial = [sumform.find(m, **options) for m in masses]
    serial_arrays = [sumform.find(m, as_array=True, **options) for m in masses]
    cuts = []
    cut = batch.ChunkSizer.cut

    def spied(sizer, items):
        taken = cut(sizer, items)
        cuts.append(taken < len(items))
        return taken

    monkeypatch.setattr(batch.ChunkSizer, "cut", spied)
    for threads in (1, 3, 8):
        assert sumform.find_many(masses, threads=threads, **options) == serial
        for got, expected in zip(sumform.find_many(masses, threads=threads, as_array=True, **options),
                                 serial_arrays, strict=True):
            assert_same_arrays(got, expected)
    assert any(cuts)


def test_chunks_taken_before_their_costs_come_do_not_grow(monkeypatch):
    # On many threads a dozen chunks go out before the first one's cost
    # comes back; growing from each chunk taken to the next made chunks of
    # a hundred values on the cost of a cheap first one.
    monkeypatch.setattr(batch, "CHUNK_SECONDS", 1e9)
    monkeypatch.setattr(batch, "CHUNK_ROWS", 10**9)
    masses = [150.0 + 0.37 * k for k in range(60)] + [460.0 + 0.37 * k for k in range(60)]
    options = dict(ppm=5, elements="C0-40 H0-80 N0-5 O0-10 S0-2 P0-2", rule="none", max_candidates=None)
    serial = [sumform.find(m, **options) for m in masses]
    sizes = []  # (values, the largest chunk measured when it was taken)
    measured = [0]
    size, record = batch.ChunkSizer.size, batch.ChunkSizer.record

    def sized(sizer):
        taken = size(sizer)
        sizes.append((taken, measured[0]))
        return taken

    def recorded(sizer, chunk, seconds, rows):
        measured[0] = max(measured[0], len(chunk))
        record(sizer, chunk, seconds, rows)

    monkeypatch.setattr(batch.ChunkSizer, "size", sized)
    monkeypatch.setattr(batch.ChunkSizer, "record", recorded)
    assert sumform.find_many(masses, threads=8, **options) == serial
    assert all(taken <= max(1, batch.CHUNK_GROWTH * largest) for taken, largest in sizes), sizes
    assert max(taken for taken, _ in sizes) > 1


def test_a_search_that_fails_on_a_worker_raises_for_the_caller_and_the_workers_go_on(monkeypatch):
    masses = [400.2 + 0.037 * k for k in range(120)]
    options = dict(ppm=5, elements="C0-40 H0-80 N0-5 O0-10 S0-2 P0-2", rule="none")
    expected = [sumform.find(m, **options) for m in masses]
    run = batch.Chunk.run
    failed_on = []

    def failing(chunk, stop, maker):
        if any(measured == masses[100] for _, measured, _, _ in chunk.entries):
            failed_on.append(threading.current_thread())
            raise MemoryError("a chunk's search ran out of memory")
        return run(chunk, stop, maker)

    monkeypatch.setattr(batch.Chunk, "run", failing)
    with pytest.raises(MemoryError, match="ran out of memory"):
        sumform.find_many(masses, threads=3, **options)
    assert failed_on and threading.main_thread() not in failed_on
    monkeypatch.setattr(batch.Chunk, "run", run)
    assert sumform.find_many(masses, threads=3, **options) == expected


@pytest.mark.parametrize("ended", [False, True])
def test_items_put_back_come_first_and_the_end_after_them(ended):
    items = [(None, k, None) for k in range(5)]

    def waits():
        raise AssertionError("waited for items when all had come")

    prompted = batch.PromptSource(items, waits)
    while len(prompted.ready) < len(items) + 1:  # every item and the end handed over
        time.sleep(0.001)
    for source in (batch.Source(items), prompted):
        taken = source.take(5 if ended else 3)
        if ended:
            # The end has come after the last item; it must follow those put back.
            assert source.take(1) == [] and source.ended
        source.put_back(taken[1:])
        assert not source.ended
        assert [value for _, value, _ in source.take(10)] == list(range(1, 5))
        assert source.take(1) == [] and source.ended


def test_batches_on_several_threads_at_once_each_get_their_results():
    # Each batch has workers of its own while it runs, and gives them back
    # for the next: batches that start and end at once must not take away
    # each other's.
    masses = [180.0634 + k * 1e-3 for k in range(300)]
    expected = [sumform.find(m, ppm=5, elements=CHO) for m in masses]
    with concurrent.futures.ThreadPoolExecutor(4) as callers:
        runs = [callers.submit(sumform.find_many, masses, ppm=5, elements=CHO, threads=threads)
                for threads in (2, 3, 2, 3, 2, 3, 2, 3)]
        assert all(run.result() == expected for run in runs)


def test_a_forked_child_searches_on_threads_of_its_own():
    # The pools of worker threads outlive a batch; a child forked after one
    # has none of their threads, and would wait for them forever.
    out = support.run_child("sumform", """
        masses = [180.0634 + k * 1e-3 for k in range(200)]
        first = sumform.find_many(masses, ppm=5, elements="C0-12 H0-24 O0-12", threads=3)
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a child that waits for threads it does not have ends
            again = sumform.find_many(masses, ppm=5, elements="C0-12 H0-24 O0-12", threads=3)
            os._exit(0 if again == first else 1)
        print(os.waitpid(pid, 0)[1])
    """)
    assert out == ["0"]


def assert_same_arrays(got, expected):
    assert isinstance(got, sumform.ArrayResult), got
    assert (got.elements, got.adducts) == (expected.elements, expected.adducts)
    for name in ("counts", "mass", "mz", "adduct"):
        a, b = getattr(got, name), getattr(expected, name)
        assert a.dtype == b.dtype and a.shape == b.shape, name
        assert a.tobytes() == b.tobytes(), name  # bit for bit, in the same order


@pytest.mark.parametrize("adduct", [None, "[M+H]+,[M+Na]+"])
@pytest.mark.parametrize("rule", ["none", "default", "golden"])
def test_batch_arrays_equal_those_of_find(adduct, rule):
    # The batch makes the arrays of a whole chunk in its core call, except
    # where Python tests rules on the rows (golden; SENIOR below about 70 u).
    pytest.importorskip("numpy")
    masses = [60.02, 18.0106, -1.0] + MASSES + [150.2, 1e308]
    for sort, limit, budget in (("error", None, None), ("none", None, None), ("error", 3, None), ("none", 4, 5),
                                ("error", None, 40)):
        options = dict(adduct=adduct, rule=rule, sort=sort, limit=limit, max_candidates=budget, as_array=True,
                       **MANY)
        expected = []
        for mass in masses:
            try:
                expected.append(sumform.find(mass, **options))
            except ValueError as error:
                expected.append(error)
        for threads in (1, 3):
            got = sumform.find_many(masses, threads=threads, errors="record", **options)
            for mass, g, e in zip(masses, got, expected):
                if isinstance(e, ValueError):
                    assert type(g) is type(e) and str(g) == str(e), (mass, sort, limit)
                else:
                    assert_same_arrays(g, e)


def test_find_many_records_or_raises_with_the_index():
    masses = [180.0634, float("nan"), 342.1162]
    recorded = sumform.find_many(masses, ppm=3, elements=CHO, errors="record")
    assert [c.formula for c in recorded[0]] == ["C6H12O6"] and [c.formula for c in recorded[2]] == ["C12H22O11"]
    assert isinstance(recorded[1], ValueError) and "finite" in str(recorded[1])
    with pytest.raises(ValueError, match=r"masses\[1\]: mass must be finite"):
        sumform.find_many(masses, ppm=3, elements=CHO)
    # Checked first and searched after: a generator is read once.
    assert sumform.find_many((m for m in masses[::2]), ppm=3, elements=CHO) == [recorded[0], recorded[2]]
    with pytest.raises(ValueError, match="errors must be"):
        sumform.find_many(masses, ppm=3, errors="ignore")


def test_a_rows_plan_is_made_once_per_adduct_and_charge_and_searches_as_find_does():
    plan = sumform.plan.Plan(ppm=5, elements=CHO)
    assert plan.for_row() is plan and plan.for_row("", None) is plan
    protonated = plan.for_row("[M+H]+")
    assert plan.for_row("[M+H]+") is protonated and plan.for_row("[M+H]+", 1) is not protonated
    assert [ion.name for ion in plan.for_row(None, 2).ions] == ["[M]2+."]
    with pytest.raises(sumform.AdductError):
        plan.for_row("[M+H]+", 2)
    peaks = sumform.isotope_pattern("C6H12O6", "[M+H]+")
    scored = plan.for_row("[M+H]+", peaks=peaks)
    assert scored.ions == protonated.ions and scored.sort == "score" and protonated.sort == "error"
    for row, options in ((protonated, dict(adduct="[M+H]+")), (scored, dict(adduct="[M+H]+", peaks=peaks))):
        assert row.run(181.0707) == sumform.find(181.0707, ppm=5, elements=CHO, **options)


# ---------------------------------------------------------------- results travel


def test_results_pickle_and_copy():
    np = pytest.importorskip("numpy")
    candidates = sumform.find(203.0526, ppm=5, adduct="[M+H]+,[M+Na]+", elements=CHO)
    array = sumform.find(400.2, as_array=True, **MANY)
    for value in (candidates, candidates[0]):
        for clone in (pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value)):
            assert clone == value
    for clone in (pickle.loads(pickle.dumps(array)), copy.deepcopy(array)):
        assert clone.elements == array.elements and np.array_equal(clone.counts, array.counts)
    error = pickle.loads(pickle.dumps(sumform.CandidateLimitError("more than 1 candidates")))
    assert isinstance(error, sumform.CandidateLimitError)


def test_find_runs_on_process_pools():
    search = functools.partial(sumform.find, ppm=5, elements=CHO)
    masses = [180.0634, 342.1162, 504.169]
    expected = [search(m) for m in masses]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(search, masses) == expected
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert list(pool.map(search, masses)) == expected


# ---------------------------------------------------------------- pandas and Dask


def test_to_frame_and_find_frame_hold_the_candidates():
    pandas = pytest.importorskip("pandas")
    results = sumform.find_many(MASSES, **MANY)
    frame = sumform.to_frame(results)
    assert frame["input"].tolist() == [i for i, r in enumerate(results) for _ in r]
    assert frame["formula"].tolist() == [c.formula for r in results for c in r]
    assert frame["mass"].tolist() == [c.mass for r in results for c in r]
    peaks = pandas.DataFrame({"id": [f"p{k}" for k in range(len(MASSES))], "mz": MASSES, "note": "x"},
                             index=range(100, 100 + len(MASSES)))
    joined = sumform.find_frame(peaks, **MANY)
    assert joined["formula"].tolist() == frame["formula"].tolist()
    assert joined.index.tolist() == [100 + i for i in frame["input"]]
    assert joined["id"].tolist() == [f"p{i}" for i in frame["input"]]
    assert list(joined.columns[:3]) == ["id", "input_mz", "note"]
    left = sumform.find_frame(peaks.assign(mz=[1.0] + MASSES[1:]), how="left", keep=["id"], **MANY)
    assert left.loc[100, "id"] == "p0" and pandas.isna(left.loc[100, "formula"])
    with pytest.raises(ValueError, match="row 101, column 'mz': mass must be positive"):
        sumform.find_frame(peaks.assign(mz=[400.2, -1.0] + MASSES[2:]), **MANY)


def test_find_frame_takes_each_rows_adduct():
    pandas = pytest.importorskip("pandas")
    peaks = pandas.DataFrame({"mz": [181.0707, 203.0526, 180.0634], "ion": ["[M+H]+", "[M+Na]+", ""]})
    joined = sumform.find_frame(peaks, adduct_column="ion", ppm=5, elements=CHO)
    assert joined[["formula", "adduct"]].values.tolist() == [["C6H12O6", "[M+H]+"], ["C6H12O6", "[M+Na]+"],
                                                           ["C6H12O6", None]]


BAD_ROWS = {"a NaN m/z": ("mz", math.nan, "mz", "m/z must be finite"),
            "a negative m/z": ("mz", -5.0, "mz", "m/z must be positive"),
            "a garbage peaks cell": ("pattern", "181.07:abc", "pattern", "")}


@pytest.mark.parametrize("column, value, named, message", BAD_ROWS.values(), ids=BAD_ROWS.keys())
def test_a_bad_row_fails_alone_in_a_frame_with_errors_record(column, value, named, message):
    pandas = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    import sumform.dask

    good = [181.0707, 343.1235, 505.1763]
    peaks = pandas.DataFrame({"mz": good + [203.0526], "pattern": "", "note": "x"}, index=[10, 11, 12, 13])
    bad = peaks.copy()
    bad.loc[12, column] = value
    options = dict(adduct="[M+H]+", ppm=5, elements=CHO, peaks_column="pattern")
    with pytest.raises(ValueError, match=rf"row 12, column '{named}': {message}"):
        sumform.find_frame(bad, **options)
    expected = sumform.find_frame(peaks.drop(index=12), errors="record", **options)
    for recorded in (sumform.find_frame(bad, errors="record", **options),
                     sumform.dask.find_frame(dd.from_pandas(bad, npartitions=2), errors="record", **options).compute()):
        failed = recorded.loc[[12]]
        assert len(failed) == 1 and pandas.isna(failed["formula"].iloc[0]) and failed["note"].iloc[0] == "x"
        assert failed["failure"].iloc[0].startswith(f"row 12, column '{named}': {message}")
        pandas.testing.assert_frame_equal(recorded.drop(index=12), expected)
        assert expected["failure"].isna().all() and expected["formula"].tolist() == ["C6H12O6", "C12H22O11"]


DASK_SCRIPT = textwrap.dedent("""
    import dask.dataframe as dd
    import distributed
    import pandas
    import sumform
    import sumform.dask

    options = dict(tolerance=0.03, elements="C0-40 H0-80 N0-5 O0-10 S0-2", dbe=(0, 20))
    peaks = pandas.DataFrame({"id": range(64), "mz": [400.2 + 0.37 * k for k in range(64)]})
    serial = sumform.find_frame(peaks, **options)
    if __name__ == "__main__":
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster):
            lazy = sumform.dask.find_frame(dd.from_pandas(peaks, npartitions=4), **options)
            result = lazy.compute()
        pandas.testing.assert_frame_equal(result, serial)
        print("same", len(result))
""")


def test_dask_on_a_local_cluster_equals_the_serial_search(tmp_path):
    pytest.importorskip("distributed")
    script = tmp_path / "dask_run.py"
    script.write_text(DASK_SCRIPT)
    # Two worker processes on a fresh CI machine take some seconds to start.
    result = subprocess.run([sys.executable, "-P", str(script)], capture_output=True, text=True, timeout=240,
                            cwd=HERE)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.startswith("same ") and int(result.stdout.split()[1]) > 100


def test_held_decomposers_let_go_of_idle_tables_beyond_the_budget(monkeypatch):
    """Twelve wide alphabets held their tables (864 MB) after their plans were gone."""
    from sumform import _decomposers

    monkeypatch.setattr(_decomposers, "IDLE_TABLE_BUDGET", 1)
    monkeypatch.setattr(_decomposers, "_held", type(_decomposers._held)())
    plans = []
    for k in range(4):
        plan = sumform.search.Plan(ppm=5, elements=f"C0-{60 + k} H0-120 N0-10 O0-30 S0-3")
        plan.run(800.3)
        assert plan.decomposer.table_bytes > 0
        plans.append(plan)
    # Only the newest is held beyond the budget; each plan keeps its own.
    assert list(_decomposers._held.values()) == [plans[-1].decomposer]
    # A plan for the same alphabet and ranges shares the held one, and its tables.
    assert sumform.search.Plan(ppm=5, elements="C0-63 H0-120 N0-10 O0-30 S0-3").decomposer is plans[-1].decomposer
    assert plans[0].run(800.3) == sumform.search.Plan(ppm=5, elements="C0-60 H0-120 N0-10 O0-30 S0-3").run(800.3)
    assert plans[1].with_ions("[M+H]+").decomposer is plans[1].decomposer


def test_a_pickled_decomposer_searches_as_the_original():
    names, masses, valences, ranges, windows = core_args(399.0, 401.0)
    decomposer = _core.Decomposer(names, masses, valences, ranges, HILL)
    copy = pickle.loads(pickle.dumps(decomposer))
    assert copy.table_bytes == 0
    assert [memoryview(r).tolist() for r in copy.search_windows(windows, 20.0)] == [
        memoryview(r).tolist() for r in decomposer.search_windows(windows, 20.0)]
