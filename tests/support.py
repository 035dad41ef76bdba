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


def run_child(module, body, timeout=120):
    """Runs `body` in a fresh interpreter that has imported `module`; returns
    its stdout split into words."""
    code = f"import {module}, os, signal, sys, threading\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()
