"""The examples of docs/wavelet-tree.md, run as doctests."""

import doctest
import pathlib

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "wavelet-tree.md"


def test_examples_of_the_wavelet_page():
    failures, tried = doctest.testfile(str(DOC), module_relative=False, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failures == 0
