#!/usr/bin/env bash
# Configures and builds in build/. Extra arguments go to the configure step.
# Configures again whenever packages were installed since the last time (./run.sh installs
# only the build packages; ./test.sh after it brings GoogleTest, which the build must see).
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=build/.configured
if [ ! -f build/CMakeCache.txt ] || [ ! -f "$stamp" ] || [ /var/lib/dpkg/status -nt "$stamp" ] ||
  [ $# -gt 0 ]; then
  # A compiler cache, where the machine has one, makes rebuilds of other checkouts cheap.
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
  touch "$stamp"
fi
cmake --build build -j2
