import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_tour_runs_and_answers_correctly():
    out = subprocess.run([sys.executable, str(EXAMPLES / "tour.py")], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    # Facts about primes the tour derives with rank and select.
    assert "primes below 1,000,000 (rank):      78,498" in out.stdout
    assert "the 10,000th prime (select):        104,729" in out.stdout
    assert "round trip through bytes:           True" in out.stdout
    for name in ("BitVector", "EliasFano", "PartitionedEliasFano", "WaveletTree", "EliasFanoLists", "FMIndex"):
        assert f"{name}(len=" in out.stdout
