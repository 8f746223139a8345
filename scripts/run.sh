#!/usr/bin/env bash
# Builds the host and starts it with its defaults; extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orvo-window-host
exec build/default/apps/host/orvo-window-host "$@"
