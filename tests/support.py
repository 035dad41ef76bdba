"""Helpers that the module tests share."""

import gc
import subprocess
import sys
import textwrap
import tracemalloc


def memory_growth(call, repeat=3000, warmup=50):
    """Bytes still allocated after `repeat` calls of `call` (after a warm-up)."""
    for _ in range(warmup):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(repeat):
            call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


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


def run_child(module, body, timeout=120):
    """Runs `body` in a fresh interpreter that has imported `module` and
    CHILD_HELPERS; returns its stdout split into words."""
    code = f"import {module}, os, signal, sys, threading\n" + CHILD_HELPERS + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()
