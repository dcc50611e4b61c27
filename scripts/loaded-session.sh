#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The loaded session: the thin modem for 10 s with a busy thread per usable core, both queries
# asked. Builds the simulator like run.sh and writes its plot and JSON into build/artifacts/
# (steady-loaded.png, steady-loaded.json); the tree is left as it was.
#   --update-docs  then copies the plot over the tracked docs/steady-loaded.png, the figure the
#                  README shows: only to refresh it on purpose, with the README's summary
# Other arguments go to the simulator after the session's own (see its --help).
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
args=()
for arg in "$@"; do
    case "$arg" in
        --update-docs) update=1 ;;
        *) args+=("$arg") ;;
    esac
done
bash scripts/deps.sh sim
echo "loaded-session.sh: building the simulator in build/"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target avsync_sim >/dev/null
mkdir -p build/artifacts
status=0
build/tools/avsync_sim --thin --duration 10 --load "$(nproc)" \
    --plot build/artifacts/steady-loaded.png --json build/artifacts/steady-loaded.json \
    "${args[@]}" || status=$?
if [ "$update" -eq 1 ]; then
    if [ "$status" -ne 0 ]; then
        echo "loaded-session.sh: the session failed (status $status): docs/ left as it was" >&2
        exit "$status"
    fi
    cp build/artifacts/steady-loaded.png docs/steady-loaded.png
    echo "loaded-session.sh: docs/steady-loaded.png updated; put the summary above in the README"
fi
exit "$status"
