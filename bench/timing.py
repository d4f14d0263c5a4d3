"""Timing shared by the Python benchmarks in this folder (run them from the
repository root as `python3 bench/<script>.py`, which puts bench/ on the path)."""

import gc
import time


def best_seconds(fn, repeat=5):
    """The fastest of repeat calls of fn(), in seconds, each after a collection."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def cpu_model():
    """lscpu's "Model name", or "?" where lscpu is missing."""
    import subprocess

    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
    except OSError:
        return "?"
    return next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Model name")), "?")
