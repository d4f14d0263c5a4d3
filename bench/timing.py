"""Timing shared by the Python benchmarks in this folder (run them from the
repository root as `python3 bench/<script>.py`, which puts bench/ on the path)."""

import gc
import time


def best_seconds(fn, repeat=5, clock=None):
    """The fastest of repeat calls of fn(), in seconds, each after a collection.
    clock defaults to the wall clock (time.perf_counter); time.thread_time
    counts only the time this thread ran, which on a machine shared with
    other work leaves out the time it waited for a CPU."""
    clock = clock or CLOCK
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best


# The clock of best_seconds when none is given: a script may set it once (as
# bench/elias_fano_lists.py --cpu-time does) for every measurement it makes.
CLOCK = time.perf_counter


def cpu_model():
    """lscpu's "Model name", or "?" where lscpu is missing."""
    import subprocess

    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
    except OSError:
        return "?"
    return next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Model name")), "?")
