#!/usr/bin/env bash
# Builds and runs the exhaustive binary16 check (tools/check_f16.cpp): the F16C
# path against the integer routine over all 2^16 and 2^32 patterns. Takes a
# few minutes; not part of the quick test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${TMPDIR:-/tmp}/bitframe_check_f16.$$"
trap 'rm -f "$out"' EXIT
g++ -O2 -std=c++20 -Wall -Wextra -Isrc -o "$out" \
    tools/check_f16.cpp src/encoder/ieee754.cpp src/decoder/ieee754.cpp src/common/cpu_features.cpp
"$out"
