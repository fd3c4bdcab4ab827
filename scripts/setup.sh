#!/usr/bin/env bash
# One command for a fresh machine: dependencies, the module, then a short demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
python3 -m pip install -q --no-build-isolation .
python3 scripts/demo.py
