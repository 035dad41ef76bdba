"""Helpers that the module tests share.

Written in the common subset of Python 2.7 and 3 with the standard library
only: the module tests built on it run under pytest on Python 3 and under
unittest on Python 2.7 (`./dev py27`), the interpreter the modules were made
for.
"""

from __future__ import division, print_function

import gc
import itertools
import subprocess
import sys
import textwrap
import threading

try:
    import tracemalloc
except ImportError:  # Python 2
    tracemalloc = None

PY2 = sys.version_info[0] == 2
# The name of a module's init entry: PyInit_<name> on Python 3, init<name> on 2.
INIT_PREFIX = "init" if PY2 else "PyInit_"
# Python 3.11's -P keeps the working folder off the import path, so that a
# child imports the installed modules, never the source folders of the same
# names; Python 2 imports no folder without __init__.py.
ISOLATED = ["-P"] if sys.version_info >= (3, 11) else []


def check_cases(test, cases, check):
    """Runs check(*case[1:]) for every case (label first) of a table, and fails
    `test` once at the end with every failing label and its error."""
    failures = []
    for case in cases:
        try:
            check(*case[1:])
        except Exception as error:  # noqa: BLE001 - each is reported below
            failures.append("%s: %s: %s" % (case[0], type(error).__name__, error))
    if failures:
        test.fail("%d of %d cases failed:\n  %s" % (len(failures), len(cases), "\n  ".join(failures)))


def raised(call, error):
    """The exception of type `error` that call() raises; AssertionError if it
    raises none."""
    try:
        call()
    except error as caught:
        return caught
    raise AssertionError("%s not raised" % error.__name__)


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    import resource
    return pages * resource.getpagesize()


def memory_growth(call, repeat=3000, warmup=50):
    """(bytes, objects) per call and in all still allocated after `repeat`
    calls of `call`, after a warm-up. The objects are those the garbage
    collector tracks, which every leaked list or exception is. The bytes come
    from tracemalloc on Python 3; Python 2 has none, so there they are the
    growth of the resident set, which moves by whole pages and grows once
    while the allocator's heap settles: the smaller of two runs of ten times
    the calls each, since a leak grows in both."""
    if tracemalloc is None:
        return min(_growth(call, 10 * repeat, warmup, _resident_bytes) for _ in range(2))
    tracemalloc.start()
    try:
        return _growth(call, repeat, warmup, lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()


def _growth(call, repeat, warmup, allocated):
    # Not range(): on Python 2 its list of integers would stay allocated.
    for _ in itertools.repeat(None, warmup):
        call()
    gc.collect()
    objects, before = len(gc.get_objects()), allocated()
    for _ in itertools.repeat(None, repeat):
        call()
    gc.collect()
    return (allocated() - before) / repeat, len(gc.get_objects()) - objects


# Defined in every child: limit_address_space(headroom) lets the child
# allocate at most `headroom` bytes beyond what it holds now, and returns it.
CHILD_HELPERS = """
import resource
def limit_address_space(headroom):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
    return headroom
"""


def run_code(code, timeout=120):
    """Runs `code` in a fresh interpreter of the running kind; returns
    (exit status, stdout, stderr). A child still running after `timeout`
    seconds is killed."""
    child = subprocess.Popen([sys.executable] + ISOLATED + ["-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True)
    watchdog = threading.Timer(timeout, child.kill)
    watchdog.start()
    try:
        out, err = child.communicate()
    finally:
        watchdog.cancel()
    return child.returncode, out, err


def run_child(module, body, timeout=120):
    """Runs `body` in a fresh interpreter that has imported `module` and
    CHILD_HELPERS; returns its stdout split into words."""
    code = ("from __future__ import print_function\nimport %s, os, signal, sys, threading\n" % module
            + CHILD_HELPERS + textwrap.dedent(body))
    status, out, err = run_code(code, timeout)
    assert status == 0, err
    return out.split()
