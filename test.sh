#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/build.sh
cd build
exec ctest --output-on-failure --no-tests=error -j2 --timeout 300
