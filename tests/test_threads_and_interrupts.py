"""Searches on threads and under Ctrl-C, for every search of elcomp26, elcomp
and sumform: eight threads searching at once get exactly the rows of serial
calls; SIGINT ends a long search with KeyboardInterrupt within a fraction of
a second and the next call works; a search on one thread leaves the others
running (the interpreter lock is released), and a Ctrl-C meant for the main
thread does not disturb it.

The signal tests run in a child interpreter, so that a stray signal cannot
reach the test runner.

Standard library only, in the common subset of Python 2.7 and 3: pytest runs
it on Python 3, unittest on Python 2.7 (`./dev py27`), where sumform, a
Python 3 package, is not there.
"""

from __future__ import print_function

import textwrap
import threading
import unittest

import elcomp26
import support
from support import check_cases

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


class Threads(unittest.TestCase):
    def test_eight_threads_searching_at_once_get_the_rows_of_serial_calls(self):
        # Eight different queries per search; every thread runs all searches
        # on its own masses, so that different searches also overlap.
        jobs = [(name, MAKE_QUERY[name](1200.7 + 0.37 * i)) for name in SEARCHES for i in range(8)]
        serial = [SEARCHES[name](query) for name, query in jobs]
        self.assertTrue(all(serial) and sum(len(rows) for rows in serial) > 100000)

        start = threading.Event()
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
        start.set()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        for (name, _), expected, rows in zip(jobs, serial, got):
            self.assertTrue(rows == expected, name)

    @unittest.skipIf(sumform is None, "package sumform not built")
    def test_find_many_on_eight_threads_equals_find(self):
        masses = [180.0634 + 7.1 * i for i in range(24)]
        kwargs = dict(ppm=5, elements="C0-60 H0-120 N0-8 O0-30 S0-3 P0-2 Cl0-2")
        self.assertEqual(sumform.find_many(masses, threads=8, **kwargs), [sumform.find(m, **kwargs) for m in masses])


# ------------------------------------------------------------ interrupts


def run_child(body, timeout=120):
    """Runs `body` in a fresh interpreter; returns its stdout words. The child
    has monotonic() and interrupt_main(), which sends SIGINT to its main
    thread (to the process on Python 2, whose handler runs on the main thread
    all the same)."""
    code = textwrap.dedent(
        """
        from __future__ import division, print_function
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
        monotonic = getattr(time, "monotonic", time.time)
        MAIN = threading.current_thread().ident
        def interrupt_main():
            if hasattr(signal, "pthread_kill"):
                signal.pthread_kill(MAIN, signal.SIGINT)
            else:
                os.kill(os.getpid(), signal.SIGINT)
        """
    ) + textwrap.dedent(body)
    status, out, err = support.run_code(code, timeout)
    assert status == 0, out + err
    return out.split()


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


# A child that sends its main thread SIGINT after `delay` seconds while that
# thread evaluates `call`; then it evaluates `after`, to show that the next
# call works. Prints the outcome, the latency from the signal to the
# exception in the caller, and `after`.
INTERRUPTED = """
sent = []
def interrupt():
    time.sleep(%(delay)r)
    sent.append(monotonic())
    interrupt_main()
worker = threading.Thread(target=interrupt)
worker.daemon = True
worker.start()
try:
    print("finished", len(%(call)s))
except KeyboardInterrupt:
    print("KeyboardInterrupt", round(monotonic() - sent[0], 3))
print(%(after)s)
"""

# A child whose main thread counts how far a plain Python loop gets in
# `seconds`, alone and while `call` runs on another thread; then it evaluates
# `after`. Prints whether the worker was still busy, the ratio of the counts,
# `after`, and whether the worker is still busy. It ends with os._exit, since
# an endless call cannot be stopped from outside its thread.
BESIDE_THE_MAIN_THREAD = """
def spin(seconds):
    count, end = 0, monotonic() + seconds
    while monotonic() < end:
        count += 1
    return count
alone = spin(%(seconds)r)
started = threading.Event()
def work():
    started.set()
    %(call)s
worker = threading.Thread(target=work)
worker.daemon = True
worker.start()
started.wait()
time.sleep(%(seconds)r / 10)
during = spin(%(seconds)r)
busy = worker.is_alive()
print(busy, round(during / alone, 3), %(after)s, worker.is_alive())
sys.stdout.flush()
os._exit(0)
"""


def interrupt_latency(test, call, after, delay=0.5):
    """Seconds from SIGINT to KeyboardInterrupt out of `call`, checking that
    `after` then gives 1; once more if a busy machine stalled the first run."""
    def run():
        out = run_child(INTERRUPTED % dict(call=call, after=after, delay=delay))
        test.assertEqual((out[0], out[2]), ("KeyboardInterrupt", "1"), out)
        return float(out[1])
    latency = run()
    return min(latency, run()) if latency >= 1.0 else latency


def main_thread_share(test, call, after="1", seconds=0.5):
    """The main thread's speed beside `call` on a worker, as a share of its
    speed alone, checking that the worker stayed busy and `after` gives 1."""
    busy, share, result, still_busy = run_child(BESIDE_THE_MAIN_THREAD % dict(call=call, after=after, seconds=seconds))
    test.assertEqual((busy, result, still_busy), ("True", "1", "True"))
    return float(share)


class Interrupts(unittest.TestCase):
    def test_sigint_stops_a_long_search_promptly_and_the_next_call_works(self):
        # SIGINT comes from another thread, which can only run because the
        # search does not hold the interpreter lock.
        def check(name):
            latency = interrupt_latency(self, expression(name), quick(name))
            print("%s: KeyboardInterrupt %.0f ms after SIGINT" % (name, latency * 1000))
            # About 5 ms by design; a second allows for a loaded or sanitized run.
            self.assertTrue(latency < 1.0, latency)

        check_cases(self, [(name, name) for name in AVAILABLE], check)

    def test_a_search_on_a_thread_leaves_the_main_thread_running(self):
        def check(name):
            share = main_thread_share(self, expression(name), quick(name))
            print("%s: the main thread ran at %.0f%% of its speed alone" % (name, share * 100))
            # With the lock held the main thread would stand still; sharing
            # one core it would get about half.
            self.assertTrue(share > 0.2, share)

        check_cases(self, [(name, name) for name in AVAILABLE if name != "sumform.find_many"], check)

    def test_sigint_for_the_main_thread_leaves_a_search_on_another_thread_alone(self):
        # Signals are handled on the main thread only: a KeyboardInterrupt
        # there must not cut short the search a worker thread is running.
        def check(name):
            query = MAKE_QUERY[name](1200.7)
            call = {
                "totalelcomp": "elcomp26.totalelcomp(*{q!r})",
                "elcompSevenRules": "elcomp26.elcompSevenRules(*{q!r})",
                "elcomp": "elcomp.elcomp({q!r})",
                "sumform._core.search": "_core.search(*{q!r})",
            }[name].format(q=query)
            out = run_child(
                """
                expected = {call}
                searches = []  # (start, end, rows as expected)
                done = threading.Event()
                started = threading.Event()
                def search():
                    # Searches back to back until the main thread has had its signal.
                    while not done.is_set():
                        start = monotonic()
                        started.set()
                        same = {call} == expected
                        searches.append((start, monotonic(), same))
                worker = threading.Thread(target=search)
                worker.start()
                try:
                    # On a loaded machine the worker may start late: signal
                    # only once it is inside a search.
                    started.wait(60)
                    time.sleep(0.05)
                    sent = monotonic()
                    interrupt_main()
                    time.sleep(30)
                    print("no interrupt")
                except KeyboardInterrupt:
                    print("KeyboardInterrupt")
                done.set()
                worker.join()
                # One search ran while the signal came, and every one got its rows.
                print(any(start < sent < end for start, end, _ in searches), all(same for _, _, same in searches))
                """.format(call=call)
            )
            self.assertEqual(out, ["KeyboardInterrupt", "True", "True"])

        check_cases(self, [(name, name) for name in SEARCHES], check)


# An isotope pattern that takes about a second: a million atoms each of
# sixteen elements of many isotopes, at a resolving power that resolves
# everything, aggregated on the finest grid its bins allow.
LONG_PATTERN = ("_core.isotope_pattern(%r, [10**6] * 16, 1, 1e12)"
                % (["Sn", "Xe", "Cd", "Te", "Hg", "Mo", "Ru", "Nd", "Ba", "Gd", "Dy", "Yb", "Sm", "Os", "Hf", "Er"],))
# A pattern of three peaks, to show that the next call works.
QUICK_PATTERN = "int(len(sumform.isotope_pattern('C6H12O6')) == 3)"


@unittest.skipIf(sumform is None, "package sumform not built")
class Patterns(unittest.TestCase):
    def test_sigint_stops_an_isotope_pattern_promptly(self):
        # A pattern used to hold the interpreter lock and ignore signals to
        # its end: minutes for large formulas.
        latency = interrupt_latency(self, LONG_PATTERN, QUICK_PATTERN, delay=0.1)
        print("isotope pattern: KeyboardInterrupt %.0f ms after SIGINT" % (latency * 1000))
        # About 5 ms by design; a second allows for a loaded or sanitized run.
        self.assertTrue(latency < 1.0, latency)

    def test_an_isotope_pattern_on_a_thread_leaves_the_main_thread_running(self):
        share = main_thread_share(self, LONG_PATTERN, QUICK_PATTERN, seconds=0.3)
        print("isotope pattern: the main thread ran at %.0f%% of its speed alone" % (share * 100))
        self.assertTrue(share > 0.2, share)
