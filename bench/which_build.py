"""Which build of bitframe a benchmark times, in one line. The benchmarks
print it first: link-time optimisation changes the capture figures several
times over (the development build of scripts/setup leaves it out)."""

import os
import sys

import bitframe


def which_build() -> str:
    where = os.path.dirname(os.path.abspath(bitframe.__file__))
    cache = os.path.join(where, "CMakeCache.txt")
    if os.path.exists(cache):  # a build tree put on PYTHONPATH
        settings = {}
        with open(cache) as f:
            for line in f:
                if "=" in line and not line.startswith(("#", "//")):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings[key.split(":")[0]] = value
        return (f"build tree {where} ({settings.get('CMAKE_BUILD_TYPE', '?')}, link-time optimisation "
                f"{settings.get('BITFRAME_IPO', 'ON')})")
    stamp = os.path.join(sys.prefix, "bitframe-install.stamp")
    build = None
    if where.startswith(sys.prefix + os.sep) and os.path.exists(stamp):
        with open(stamp) as f:
            build = next((line.split()[1] for line in f if line.startswith("build ") and len(line.split()) > 1), None)
    if build == "dev":
        return ("the development build of scripts/setup (build/dev), WITHOUT link-time optimisation: capture "
                "figures differ from the wheel's by up to a fifth either way; `scripts/setup bench` builds the "
                "wheel's way")
    if build == "wheel":
        return "built as the wheel is, with link-time optimisation (scripts/setup bench, build/wheel)"
    return f"installed at {where} (the wheel's settings, with link-time optimisation, unless built otherwise)"
