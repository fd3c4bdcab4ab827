#!/usr/bin/env bash
# Builds the API reference of brevla and of the native module _brevla from their docstrings (and
# the stub's types) with pdoc, as HTML in docs/api/. Fails on any warning, such as a module that
# does not import or an annotation that names nothing, and on a docstring's cross-reference that
# names nothing documented.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf docs/api
# The package of the tree; the native module is the one installed in .venv.
PYTHONPATH=python .venv/bin/python -W error -m pdoc --docformat markdown -o docs/api brevla _brevla
.venv/bin/python scripts/api_refs.py docs/api
