#!/usr/bin/env bash
# Installs what is missing, builds, and runs the broker in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build
scripts/build.sh
if [ -x build/bin/pxserver ]; then
  exec build/bin/pxserver /svc
fi
echo "build/bin/pxserver is not built yet: the server program does not exist in this tree." >&2
exit 1
