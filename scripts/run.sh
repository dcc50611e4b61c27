#!/usr/bin/env bash
# Installs what is missing, builds, and runs the library against the emulated modem.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
exec build/avsync_demo "$@"
