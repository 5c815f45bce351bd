"""The distribution: `python -m build` makes an sdist and a wheel with complete
metadata, and the sdist installs on a fresh virtual environment, where its own
tests pass, mypy finds the installed stubs and the parallel example runs.

Minutes long and needs PyPI: marked slow, so it runs only with `-m slow`
(as .ci/run does)."""

import email
import os
import subprocess
import sys
import tarfile
import zipfile

import pytest

pytestmark = pytest.mark.slow

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(*command, cwd=None, env=None):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{' '.join(map(str, command))}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return result.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    # Without flags, build makes the sdist, then the wheel from the unpacked sdist.
    run(sys.executable, "-m", "build", "--outdir", str(out), ROOT)
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    for path in (sdist, wheel):
        print(f"{path.name}: {path.stat().st_size:,} bytes")
    return sdist, wheel


def test_wheel_contents_and_metadata(dist):
    _, wheel = dist
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        info = next(n for n in names if n.endswith(".dist-info/METADATA"))
        meta = email.message_from_bytes(zf.read(info))
    assert any(n.startswith("bitframe.cpython-3") and n.endswith(".so") for n in names)
    # Stubs where mypy looks (a PEP 561 stub package) and beside the module.
    assert {"bitframe.pyi", "bitframe-stubs/__init__.pyi", "bitframe-stubs/py.typed"} <= set(names)
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    assert not any(n.startswith(("tests/", "src/", "docs/")) for n in names)

    assert meta["Name"] == "bitframe" and meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"] == ">=3.13"
    classifiers = meta.get_all("Classifier")
    assert {"Programming Language :: Python :: 3.13", "Typing :: Typed"} <= set(classifiers)
    urls = dict(u.split(", ", 1) for u in meta.get_all("Project-URL"))
    assert {"Homepage", "Documentation", "Source", "Issues"} <= set(urls)
    assert meta["Summary"] and meta.get_payload().startswith("# bitframe")
    assert {"test", "capture", "dask", "bench"} <= set(meta.get_all("Provides-Extra"))


def test_sdist_installs_and_passes_its_tests_on_a_fresh_venv(dist, tmp_path):
    sdist, _ = dist
    with tarfile.open(sdist) as tf:
        tf.extractall(tmp_path, filter="data")
    (tree,) = tmp_path.iterdir()
    for needed in ("stubs/bitframe.pyi", "docs/index.md", "tests/typing_usage.py", "examples/parallel_decode.py",
                   "LICENSE", "CMakeLists.txt"):
        assert (tree / needed).is_file(), needed

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", str(venv))
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "VIRTUAL_ENV")}
    # Compiles the module from the sdist, as pip does for a user without a wheel.
    run(python, "-m", "pip", "install", "-q", f"bitframe[test,dask] @ {sdist.as_uri()}", env=env)

    # The sdist's own quick suite, against the installed module (the tree has no bitframe of its own).
    out = run(python, "-m", "pytest", "-q", "-p", "no:cacheprovider", cwd=tree, env=env)
    assert " passed" in out and "failed" not in out
    # mypy finds the installed stub package with nothing pointing it there.
    run(python, "-m", "mypy", "--strict", "--strict-bytes", "--no-incremental", "tests/typing_usage.py", cwd=tree, env=env)
    run(python, "-m", "mypy.stubtest", "--strict-type-check-only", "bitframe", cwd=tree, env=env)
    out = run(python, "examples/parallel_decode.py", "--archive", str(tmp_path / "archive"), "--files", "2",
              "--packets", "20000", "--workers", "2", cwd=tree, env=env)
    assert "NOM" in out and "SAF" in out
