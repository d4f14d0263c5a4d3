"""The examples of docs/numpy-and-pickle.md run and answer as shown."""

import doctest
import pathlib

import numpy as np

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "numpy-and-pickle.md"


def test_page_examples():
    with np.printoptions(legacy=False):
        result = doctest.testfile(str(PAGE), module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 10 and result.failed == 0
