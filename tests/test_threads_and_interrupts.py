"""Searches on threads and under Ctrl-C, for every search of elcomp26, elcomp
and sumform: eight threads searching at once get exactly the rows of serial
calls; SIGINT ends a long search with KeyboardInterrupt within a fraction of
a second and the next call works; a search on one thread leaves the others
running (the interpreter lock is released), and a Ctrl-C meant for the main
thread does not disturb it.

The signal tests run in a child interpreter, so that a stray signal cannot
reach the test runner.
"""

import subprocess
import sys
import textwrap
import threading

import pytest

import elcomp26

try:
    import elcomp
except ImportError:  # built only where a matching Boost.Python exists
    elcomp = None

try:
    import sumform
    import sumform.elements
    from sumform import _core as sumform_core
except ImportError:
    sumform = sumform_core = None

TWELVE = ("C", "H", "O", "N", "P", "S", "Na", "D", "C13", "Cl", "Li", "N15")
FOURTEEN = TWELVE + ("F", "dbeShift")
EXACT = TWELVE + ("F",)
WIDE = (-1e30, 1e30)


def ranges(keys, spans):
    flat = []
    for key in keys:
        flat.extend(spans.get(key, (0, 0)))
    return flat


def twelve(mass, tolerance, dbe=(-10.0, 100.0), charge=0, **spans):
    return tuple(ranges(TWELVE, spans) + [mass, tolerance, dbe[0], dbe[1], charge])


def seven(mass, tolerance, dbe=(-10.0, 100.0), charge=0, **spans):
    return tuple(ranges(TWELVE[:7], spans) + [mass, tolerance, dbe[0], dbe[1], charge])


def fourteen(mass, tolerance, dbe=(-10.0, 100.0), charge=0, **spans):
    return tuple(ranges(FOURTEEN, spans) + [mass, tolerance, dbe[0], dbe[1], charge])


def exact(mass, tolerance, dbe=(-10.0, 100.0), parity=0, **spans):
    """Arguments of sumform._core.search over an alphabet of the spans' keys."""
    names = [key for key in EXACT if key in spans]
    atoms = [{"C13": "[13C]", "N15": "[15N]"}.get(key, key) for key in names]
    masses = [sumform.MASSES[atom] for atom in atoms]
    valences = [sumform.elements.valence_of(atom) for atom in atoms]
    return (atoms, masses, valences, ranges(names, spans), mass - tolerance, mass + tolerance, dbe[0], dbe[1], parity,
            False)


# Every search, called with a query tuple.
SEARCHES = {
    "totalelcomp": lambda q: elcomp26.totalelcomp(*q),
    "elcompSevenRules": lambda q: elcomp26.elcompSevenRules(*q),
}
if elcomp is not None:
    SEARCHES["elcomp"] = elcomp.elcomp
if sumform is not None:
    SEARCHES["sumform._core.search"] = lambda q: sumform_core.search(*q)

# Wide queries of about 10 000 rows each (some 25 ms, several times that
# under the sanitizers): long enough that eight of them really run at the
# same time.
WIDE_SPANS = dict(C=(0, 100), H=(0, 200), O=(0, 50), N=(0, 25), P=(0, 4), S=(0, 4), Na=(0, 2), Cl=(0, 3), C13=(0, 1))
SEVEN_SPANS = dict(C=(0, 100), H=(0, 200), O=(0, 50), N=(0, 25), P=(0, 4), S=(0, 4), Na=(0, 2))
MAKE_QUERY = {
    "totalelcomp": lambda mass: twelve(mass, 0.002, charge=1, **WIDE_SPANS),
    "elcompSevenRules": lambda mass: seven(mass, 0.02, **SEVEN_SPANS),
    "elcomp": lambda mass: fourteen(mass, 0.002, charge=1, **WIDE_SPANS),
    "sumform._core.search": lambda mass: exact(mass, 0.002, **WIDE_SPANS),
}


def test_eight_threads_searching_at_once_get_the_rows_of_serial_calls():
    # Eight different queries per search; every thread runs all searches on
    # its own masses, so that different searches also overlap.
    jobs = [(name, MAKE_QUERY[name](1200.7 + 0.37 * i)) for name in SEARCHES for i in range(8)]
    serial = [SEARCHES[name](query) for name, query in jobs]
    assert all(serial) and sum(len(rows) for rows in serial) > 100_000

    start = threading.Barrier(8)
    got = [None] * len(jobs)
    failures = []

    def worker(t):
        try:
            start.wait()
            for j in range(t, len(jobs), 8):
                name, query = jobs[j]
                got[j] = SEARCHES[name](query)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for (name, _), expected, rows in zip(jobs, serial, got):
        assert rows == expected, name


@pytest.mark.skipif(sumform is None, reason="package sumform not built")
def test_find_many_on_eight_threads_equals_find():
    masses = [180.0634 + 7.1 * i for i in range(24)]
    kwargs = dict(ppm=5, elements="C0-60 H0-120 N0-8 O0-30 S0-3 P0-2 Cl0-2")
    assert sumform.find_many(masses, threads=8, **kwargs) == [sumform.find(m, **kwargs) for m in masses]


# ------------------------------------------------------------ interrupts


def run_child(body, timeout=120):
    """Runs `body` in a fresh interpreter; returns its stdout lines."""
    code = textwrap.dedent(
        """
        import os, signal, sys, threading, time
        import elcomp26
        try:
            import elcomp
        except ImportError:
            elcomp = None
        try:
            import sumform
            from sumform import _core
        except ImportError:
            sumform = _core = None
        """
    ) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.split()


# Searches of about 10^12 combinations that accept nothing: the windows admit
# everything and the last test refuses it (the parity rule at charge 1 for
# even integer masses; the seven-rules valence checks for H > 0 without C or
# N), so nothing can be pruned and each would run for hours.
ENDLESS = {
    "totalelcomp": ("elcomp26.totalelcomp(*{q!r})", twelve(100.5, 0.4, WIDE, 1, C=(-1000, 1000), H=(-200000, 127),
                    O=(-1000, 1000), P=(-1000, 1000), S=(-1000, 1000), Na=(-1000, 1000))),
    "elcompSevenRules": ("elcomp26.elcompSevenRules(*{q!r})",
                         seven(100.5, 1e30, WIDE, H=(1, 1000), O=(-10**6, 6), S=(-10**6, 3), Na=(-10**6, 4))),
    "elcomp": ("elcomp.elcomp({q!r})", fourteen(100.5, 0.4, WIDE, 1, C=(-1000, 1000), H=(-200000, 127),
               O=(-1000, 1000), P=(-1000, 1000), S=(-1000, 1000), Na=(-1000, 1000))),
    # Only even valences, an odd valence sum asked for: nothing can match.
    "sumform._core.search": ("_core.search(*{q!r})", exact(0.0, 1e30, (-1e30, 1e30), 1, C=(0, 10**6),
                             O=(0, 10**6), S=(0, 10**6)) if sumform is not None else None),
    # The package's own entry: counts from 0 only, so the window sits high.
    "sumform.find": ("sumform.find(2e6, tolerance=2e5, rule='seven', sort='none', "
                     "elements='H1-1000000 O0-100000 S0-100000 Na0-100000')", None),
    "sumform.find_many": ("sumform.find_many([2e6, 2.1e6, 2.2e6], threads=3, tolerance=2e5, rule='seven', "
                          "elements='H1-1000000 O0-100000 S0-100000 Na0-100000')", None),
}
AVAILABLE = [name for name in ENDLESS if name in SEARCHES or (name.startswith("sumform.") and sumform is not None)]
# A quick search per module, to show that the next call works.
QUICK = {
    "elcomp26": ("len(elcomp26.totalelcomp(*{q!r}))", twelve(180.0634, 0.001, C=(0, 10), H=(0, 20), O=(0, 10))),
    "elcomp": ("len(elcomp.elcomp({q!r}))", fourteen(180.0634, 0.001, C=(0, 10), H=(0, 20), O=(0, 10))),
    "sumform": ("len(sumform.find(180.0634, ppm=5, elements='C0-10 H0-20 O0-10'))", None),
}


def expression(name):
    template, query = ENDLESS[name]
    return template.format(q=query)


def quick(name):
    module = {"totalelcomp": "elcomp26", "elcompSevenRules": "elcomp26", "elcomp": "elcomp"}.get(name, "sumform")
    template, query = QUICK[module]
    return template.format(q=query)


@pytest.mark.parametrize("name", AVAILABLE)
def test_sigint_stops_a_long_search_promptly_and_the_next_call_works(name):
    # SIGINT comes from another thread, which can only run because the search
    # does not hold the interpreter lock; the latency is from the signal to
    # the exception in the caller.
    out = run_child(
        f"""
        sent = []
        def interrupt():
            time.sleep(0.5)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            result = {expression(name)}
            print("finished", len(result))
        except KeyboardInterrupt:
            print("KeyboardInterrupt", round(time.monotonic() - sent[0], 3))
        print({quick(name)})
        """
    )
    assert out[0] == "KeyboardInterrupt", out
    latency = float(out[1])
    print(f"{name}: KeyboardInterrupt {latency * 1000:.0f} ms after SIGINT")
    # About 5 ms by design; a second allows for a loaded or sanitized run.
    assert latency < 1.0
    assert int(out[2]) == 1


@pytest.mark.parametrize("name", [n for n in AVAILABLE if n != "sumform.find_many"])
def test_a_search_on_a_thread_leaves_the_main_thread_running(name):
    # The main thread counts how far a plain Python loop gets in 0.5 s, alone
    # and while the endless search runs on another thread; then it runs a
    # quick search of its own. The child ends with os._exit, since the
    # endless search cannot be stopped from outside its thread.
    out = run_child(
        f"""
        def spin(seconds):
            count, end = 0, time.monotonic() + seconds
            while time.monotonic() < end:
                count += 1
            return count
        alone = spin(0.5)
        started = threading.Event()
        def search():
            started.set()
            {expression(name)}
        worker = threading.Thread(target=search, daemon=True)
        worker.start()
        started.wait()
        time.sleep(0.05)
        during = spin(0.5)
        print(worker.is_alive(), round(during / alone, 3), {quick(name)}, worker.is_alive(), flush=True)
        os._exit(0)
        """
    )
    searching_before, ratio, rows, searching_after = out
    assert searching_before == searching_after == "True"
    print(f"{name}: the main thread ran at {float(ratio):.0%} of its speed alone")
    # With the lock held the main thread would stand still; sharing one core
    # it would get about half.
    assert float(ratio) > 0.2
    assert rows == "1"


@pytest.mark.parametrize("name", list(SEARCHES))
def test_sigint_for_the_main_thread_leaves_a_search_on_another_thread_alone(name):
    # Signals are handled on the main thread only: a KeyboardInterrupt there
    # must not cut short the search a worker thread is running.
    query = MAKE_QUERY[name](1200.7)
    call = {
        "totalelcomp": "elcomp26.totalelcomp(*{q!r})",
        "elcompSevenRules": "elcomp26.elcompSevenRules(*{q!r})",
        "elcomp": "elcomp.elcomp({q!r})",
        "sumform._core.search": "_core.search(*{q!r})",
    }[name].format(q=query)
    out = run_child(
        f"""
        expected = {call}
        searches = []  # (start, end, rows as expected)
        done = threading.Event()
        def search():
            # Searches back to back until the main thread has had its signal.
            while not done.is_set():
                start = time.monotonic()
                same = {call} == expected
                searches.append((start, time.monotonic(), same))
        worker = threading.Thread(target=search)
        worker.start()
        try:
            time.sleep(0.1)
            sent = time.monotonic()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(30)
            print("no interrupt")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        done.set()
        worker.join()
        # One search ran while the signal came, and every one got its rows.
        print(any(start < sent < end for start, end, _ in searches), all(same for _, _, same in searches))
        """
    )
    assert out == ["KeyboardInterrupt", "True", "True"]
