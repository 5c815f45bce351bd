"""Mutation check: does the test suite notice small slips in the C++ sources?

For each mutant of tools/mutants.py, one at a time: the mutant's text is
replaced in a copy of the sources and tests (build/mutants/tree, taken when
the run starts; the work tree itself is never changed), the module is
rebuilt incrementally in build/mutants/build, and the copied suite runs
against it with -x: the mutant's own test files first, then, if they pass,
the whole suite. The copy's file is restored whatever
happens. A mutant is killed when the suite fails (or crashes, or runs past
the time limit); it survives when the suite passes.

Exit status: 0 when every mutant was killed or is marked unreachable from
Python; 1 when one survived; 2 when the list is broken (a text not found
exactly once, a mutant that does not compile) or the unmutated build fails
its tests.

    scripts/mutate                      # every mutant
    scripts/mutate -k parser -k memo    # those whose name contains a word
    scripts/mutate --ignore tests/test_docs.py   # which ones only the docs kill
    scripts/mutate --list
    scripts/mutate --check              # only: does each mutant's text occur once? (a second; CI runs it)
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
from mutants import MUTANTS  # noqa: E402

# What the module's build and the test suite need from the work tree.
TREE_PARTS = ["CMakeLists.txt", "pyproject.toml", "src", "stubs", "python", "fuzz/CMakeLists.txt", "fuzz/fuzz_xtce.py",
              "fuzz/fuzz_recipes.py", "tests", "docs", "examples"]
TIME_LIMIT = 300  # seconds for one pytest run; a mutant that loops is killed by it


def sync_tree(tree: Path) -> None:
    """Copies the sources into `tree`, touching only files whose content differs."""
    wanted = set()
    for part in TREE_PARTS:
        src = ROOT / part
        files = [src] if src.is_file() else [p for p in src.rglob("*") if p.is_file() and "__pycache__" not in p.parts]
        for f in files:
            rel = f.relative_to(ROOT)
            wanted.add(rel)
            dst = tree / rel
            data = f.read_bytes()
            if not dst.exists() or dst.read_bytes() != data:
                dst.parent.mkdir(parents=True, exist_ok=True)
                dst.write_bytes(data)
    for f in [p for p in tree.rglob("*") if p.is_file()]:
        if f.relative_to(tree) not in wanted and "__pycache__" not in f.parts:
            f.unlink()


def check_list(tree: Path) -> list[str]:
    problems = []
    names = set()
    for m in MUTANTS:
        if m.name in names:
            problems.append(f"{m.name}: name used twice")
        names.add(m.name)
        path = tree / m.path
        if not path.exists():
            problems.append(f"{m.name}: no file {m.path}")
            continue
        count = path.read_text().count(m.original)
        if count != 1:
            problems.append(f"{m.name}: its text occurs {count} times in {m.path}, not once: {m.original!r}")
        if m.original == m.replacement:
            problems.append(f"{m.name}: replacement equals the original")
        for t in m.tests:
            if not (tree / t).exists():
                problems.append(f"{m.name}: no test file {t}")
    return problems


def run(cmd, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def build(build_dir: Path) -> subprocess.CompletedProcess:
    # The module, and the capture package: its extension and its Python files.
    return run(["cmake", "--build", str(build_dir), "--target", "bitframe", "_columns", "capture_package"])


def pytest(tree: Path, build_dir: Path, python: str, selection: list[str], ignore: list[str]) -> tuple[bool, str]:
    """Runs the tree's tests against the build; (passed, the first failure's line)."""
    env = dict(os.environ, PYTHONPATH=str(build_dir), PYTHONDONTWRITEBYTECODE="1")
    # The tests that read the real definitions look for them beside the
    # project, which the copied tree is not.
    env.setdefault("BITFRAME_SHARED", str(ROOT.parent / "shared"))
    cmd = [python, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "--hypothesis-seed=0"]
    cmd += [f"--ignore={p}" for p in ignore] + selection
    try:
        p = subprocess.run(cmd, cwd=tree, env=env, capture_output=True, text=True, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return False, f"timed out after {TIME_LIMIT} s"
    if p.returncode == 0:
        return True, ""
    if p.returncode == 5:  # nothing collected: count it as a pass of nothing
        return True, ""
    lines = p.stdout.splitlines()
    failed = [line for line in lines if line.startswith(("FAILED ", "ERROR "))]
    if failed:
        return False, failed[0].split(" - ")[0]
    if p.returncode < 0:
        return False, f"crashed (signal {-p.returncode})"
    return False, (lines[-1] if lines else p.stderr.strip().splitlines()[-1:] or ["failed"])[0]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-k", action="append", default=[], help="run only mutants whose name contains this (repeatable)")
    ap.add_argument("--ignore", action="append", default=[], help="a test path pytest leaves out (repeatable)")
    ap.add_argument("--list", action="store_true", help="list the mutants and exit")
    ap.add_argument("--check", action="store_true",
                    help="only check that the list fits the sources (each text once in its file, its test files "
                         "there), without building; exit 2 if not")
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "mutants"))
    ap.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"),
                    help="the interpreter with pytest and hypothesis (default: .venv's)")
    args = ap.parse_args()

    mutants = [m for m in MUTANTS if not args.k or any(k in m.name for k in args.k)]
    if args.list:
        for m in mutants:
            print(f"{m.name}  [{m.path}]" + (f"  (unreachable: {m.unreachable})" if m.unreachable else ""))
        return 0

    if args.check:
        problems = check_list(ROOT)
        if problems:
            print("tools/mutate.py: the mutant list does not fit the sources:", *problems, sep="\n  ")
            return 2
        print(f"tools/mutate.py: all {len(MUTANTS)} mutants fit the sources")
        return 0

    started = time.monotonic()
    base = Path(args.build_dir)
    tree, build_dir = base / "tree", base / "build"
    python = args.python
    sync_tree(tree)
    problems = check_list(tree)
    if problems:
        print("tools/mutate.py: the mutant list does not fit the sources:", *problems, sep="\n  ")
        return 2
    # Without link-time optimisation: each mutant's link then takes a second,
    # not minutes, and what the suite sees of the code is the same.
    generator = [] if (build_dir / "CMakeCache.txt").exists() else ["-G", "Ninja"]
    p = run(["cmake", "-S", str(tree), "-B", str(build_dir), *generator, f"-DPython_EXECUTABLE={python}",
             "-DCMAKE_BUILD_TYPE=Release", "-DBITFRAME_IPO=OFF"])
    if p.returncode != 0:
        print(p.stdout, p.stderr)
        return 2
    p = build(build_dir)
    if p.returncode != 0:
        print("tools/mutate.py: the unmutated sources do not build:\n", p.stdout[-3000:], p.stderr[-3000:])
        return 2
    where = run([python, "-c", "import bitframe; print(bitframe.__file__)"],
                env=dict(os.environ, PYTHONPATH=str(build_dir))).stdout.strip()
    if Path(where).parent != build_dir:
        print(f"tools/mutate.py: bitframe imports from {where}, not from {build_dir}")
        return 2
    passed, failure = pytest(tree, build_dir, python, [], args.ignore)
    if not passed:
        print(f"tools/mutate.py: the unmutated build fails the suite: {failure}")
        return 2
    print(f"unmutated build and suite: {time.monotonic() - started:.0f} s")

    survived, broken, results = [], [], []
    for m in mutants:
        t0 = time.monotonic()
        path = tree / m.path
        original = path.read_text()
        try:
            path.write_text(original.replace(m.original, m.replacement, 1))
            p = build(build_dir)
            if p.returncode != 0:
                outcome, detail = "BROKEN", "does not compile: " + (p.stdout + p.stderr).strip().splitlines()[-1]
                broken.append(m)
            else:
                passed, detail = pytest(tree, build_dir, python, list(m.tests), args.ignore) if m.tests else (True, "")
                if passed:
                    passed, detail = pytest(tree, build_dir, python, [], args.ignore)
                if not passed:
                    outcome = "killed"
                    if m.unreachable:
                        detail += "  (marked unreachable from Python: is the mark stale?)"
                elif m.unreachable:
                    outcome, detail = "unreachable", m.unreachable
                else:
                    outcome = "SURVIVED"
                    survived.append(m)
        finally:
            path.write_text(original)
        took = time.monotonic() - t0
        results.append((m, outcome, took))
        print(f"{outcome:11} {took:5.0f} s  {m.name}" + (f"  -- {detail}" if detail else ""), flush=True)

    build(build_dir)  # leave the build unmutated
    killed = sum(1 for _, o, _ in results if o == "killed")
    reachable = sum(1 for m, o, _ in results if not m.unreachable)
    print(f"\n{killed} killed, {len(survived)} survived, {len(broken)} broken, "
          f"{sum(1 for _, o, _ in results if o == 'unreachable')} unreachable and surviving "
          f"({reachable} reachable mutants); {time.monotonic() - started:.0f} s in all")
    for m in survived:
        print(f"  survived: {m.name} [{m.path}]: {m.original!r} -> {m.replacement!r}")
    if broken:
        return 2
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
