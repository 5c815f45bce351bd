"""The type stubs: mypy --strict on a typed usage file, stubtest against the
module under test, and the stubs' encoding names against the two engines."""

import ast
import os
import runpy

import pytest

import bitframe

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBS = os.path.join(ROOT, "stubs")
STUB = os.path.join(STUBS, "bitframe.pyi")
USAGE = os.path.join(ROOT, "tests", "typing_usage.py")

mypy_api = pytest.importorskip("mypy.api", reason="mypy is in the test extra")


@pytest.fixture
def stub_path(monkeypatch, request, tmp_path_factory):
    """Points mypy at the stubs of this tree (MYPYPATH wins over installed
    stubs) and returns a cache directory that outlives the run where it can."""
    monkeypatch.setenv("MYPYPATH", STUBS)
    cache = getattr(request.config, "cache", None)
    return str(cache.mkdir("mypy") if cache is not None else tmp_path_factory.mktemp("mypy"))


def test_usage_file_passes_mypy_strict(stub_path):
    out, err, status = mypy_api.run(["--strict", "--strict-bytes", "--cache-dir", stub_path, USAGE, STUB])
    assert status == 0, out + err


def test_stubs_match_the_module(stub_path, capsys):
    from mypy import stubtest

    # stubtest imports `bitframe`, which is the module this test run imported.
    status = stubtest.test_stubs(stubtest.parse_options(["--strict-type-check-only", "bitframe"]))
    assert status == 0, capsys.readouterr().out


def test_usage_file_runs():
    runpy.run_path(USAGE, run_name="__main__")


def literal_names(alias):
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", None) == alias:
            return [elt.value for elt in node.value.slice.elts]
    raise AssertionError(f"{alias} not found in the stubs")


def item(encoding, **extra):
    return {"name": "f", "encoding": encoding, "bits": 8, "byte_order": "big", "reverse_bits": False, **extra}


def pack_refuses_name(encoding):
    # The builder matches the name before it converts the value, so an
    # unconvertible value tells a known name (conversion error) from an unknown one.
    with pytest.raises(ValueError) as caught:
        bitframe.pack_parameters([item(encoding, value=object())])
    return str(caught.value).startswith("ValueError: Unsupported encoding type")


def unpack_refuses_name(encoding):
    try:
        bitframe.unpack_parameters(bytes(8), 0, [item(encoding)])
    except ValueError as e:
        return str(e).startswith("ValueError: Unsupported encoding type")
    return False


def test_stub_vocabularies_are_the_engines():
    pack, unpack = literal_names("_PackEncoding"), literal_names("_UnpackEncoding")
    assert len(set(pack)) == len(pack) == 65 and len(set(unpack)) == len(unpack) == 65
    assert [n for n in pack if pack_refuses_name(n)] == []
    assert [n for n in unpack if unpack_refuses_name(n)] == []
    # Each engine refuses the names that only the other one lists.
    assert all(pack_refuses_name(n) for n in set(unpack) - set(pack))
    assert all(unpack_refuses_name(n) for n in set(pack) - set(unpack))


def test_capture_package_passes_mypy_strict_and_its_native_half_matches_its_stub(stub_path, capsys):
    from mypy import stubtest

    out, err, status = mypy_api.run(["--strict", "--cache-dir", stub_path, "-p", "bitframe_capture"])
    assert status == 0, out + err
    status = stubtest.test_stubs(stubtest.parse_options(["--strict-type-check-only", "bitframe_capture._columns"]))
    assert status == 0, capsys.readouterr().out
