#!/usr/bin/env bash
# Runs a Python test file with the given interpreter; exits 77 (skipped) when there is none.
set -euo pipefail
[ -x "$1" ] || { echo "SKIP: cannot run $1"; exit 77; }
exec "$1" "$2" -v
