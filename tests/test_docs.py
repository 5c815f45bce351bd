"""The examples in docs/ are run against the module, so every layout drawn
and every message quoted there is the module's own."""

import doctest
import os

import pytest

DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
PAGES = sorted(name for name in os.listdir(DOCS) if name.endswith(".md")) if os.path.isdir(DOCS) else []


@pytest.mark.parametrize("page", PAGES)
def test_examples(page):
    result = doctest.testfile(os.path.join(DOCS, page), module_relative=False, verbose=False,
                              optionflags=doctest.ELLIPSIS, raise_on_error=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples in docs/{page} failed (see above)"
