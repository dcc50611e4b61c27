#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the JSON that a CI run keeps: every file the test suite's simulator sessions and the
# benchmarks' smoke runs write must be there, every simulator JSON in build/artifacts/ must be
# valid against tools/avsync_sim.schema.json (JSON Schema 2020-12, with Debian's
# python3-jsonschema; the schema allows no key it does not describe), and the benchmarks' files
# must be Google Benchmark's JSON with their runs in it. Fails naming each missing or invalid file.
#
# Usage: scripts/check-artifacts.sh [--no-bench]
# --no-bench: the benchmarks were not run (build-bench/ is not checked).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=true
case "${1-}" in
    "") ;;
    --no-bench) bench=false ;;
    *) echo "usage: $0 [--no-bench]" >&2; exit 2 ;;
esac
bash scripts/deps.sh schema

# What the suite's simulator checks (tools/CMakeLists.txt) and bench.sh write.
expected=(build/artifacts/sim_session_{ordinary,thin,scenarios,stall,steps,late}.json)
$bench && expected+=(build-bench/artifacts/{query,steady}.json)

python3 - tools/avsync_sim.schema.json "${expected[@]}" <<'PY'
import glob, json, os, sys

import jsonschema

schema_path, expected = sys.argv[1], sys.argv[2:]
with open(schema_path) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
faults = []


def load(path):
    """The JSON document at |path|, or None with the fault noted."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        faults.append(f"{path}: not JSON: {e}")
        return None


for path in expected:
    if not os.path.isfile(path):
        faults.append(f"{path} is missing")
sim = sorted(set(glob.glob("build/artifacts/*.json")))
for path in sim:
    doc = load(path)
    if doc is None:
        continue
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    for e in errors:
        where = "/".join(str(p) for p in e.absolute_path) or "(top)"
        faults.append(f"{path}: {where}: {e.message}")
    if not errors:
        print(f"check-artifacts: {path} is valid against {schema_path}")
for path in sorted(set(glob.glob("build-bench/artifacts/*.json"))):
    if path not in expected:
        continue
    doc = load(path)
    if doc is None:
        continue
    runs = doc.get("benchmarks") if isinstance(doc, dict) else None
    if not isinstance(doc.get("context") if isinstance(doc, dict) else None, dict) or not runs:
        faults.append(f"{path}: not Google Benchmark's JSON with its runs (context, benchmarks)")
    else:
        print(f"check-artifacts: {path} holds {len(runs)} benchmark runs")
for fault in faults:
    print(f"check-artifacts: {fault}", file=sys.stderr)
sys.exit(1 if faults else 0)
PY
