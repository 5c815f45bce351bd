"""The examples in docs/ are run against the module, so every layout drawn
and every message quoted there is the module's own."""

import doctest
import os
import runpy

import pytest

DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
PAGES = sorted(name for name in os.listdir(DOCS) if name.endswith(".md")) if os.path.isdir(DOCS) else []


@pytest.mark.parametrize("page", PAGES)
def test_examples(page):
    with open(os.path.join(DOCS, page), encoding="utf-8") as f:
        if "../shared/" in f.read() and not os.path.isdir(os.path.join("..", "shared")):
            pytest.skip("the page reads the test data in ../shared, which is not beside the working directory")
    result = doctest.testfile(os.path.join(DOCS, page), module_relative=False, verbose=False,
                              optionflags=doctest.ELLIPSIS, raise_on_error=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples in docs/{page} failed (see above)"


def test_housekeeping_example(capsys):
    # The example packs, reads back and asserts the round trip itself; here its
    # header must also follow the CCSDS convention: packet_length is the
    # length of the data field after the 6-byte primary header, minus one.
    example = runpy.run_path(os.path.join(os.path.dirname(DOCS), "examples", "housekeeping.py"))
    example["main"]()
    out = capsys.readouterr().out
    assert "round trip: all fields match" in out
    packet = bytes.fromhex(out.splitlines()[0].split(":", 1)[1])
    assert int.from_bytes(packet[4:6], "big") == len(packet) - 6 - 1
    assert "'NOMINAL'" in out
