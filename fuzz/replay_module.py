"""Replays saved inputs of the module fuzzer without libFuzzer: every file
under the directories given is passed to its TestOneInput once, in order.
scripts/sanitize runs it against the ASan+UBSan build:

    python fuzz/replay_module.py fuzz/regressions/fuzz_module fuzz/corpus/fuzz_module
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import fuzz_module  # noqa: E402


def main(dirs):
    count = 0
    for d in map(pathlib.Path, dirs):
        if not d.is_dir():
            continue
        for path in sorted(p for p in d.iterdir() if p.is_file()):
            try:
                fuzz_module.TestOneInput(path.read_bytes())
            except BaseException:
                print(f"replay_module: {path} fails", file=sys.stderr)
                raise
            count += 1
    print(f"replay_module: {count} inputs replayed")


if __name__ == "__main__":
    main(sys.argv[1:])
