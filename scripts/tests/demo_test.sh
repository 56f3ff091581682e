#!/usr/bin/env bash
# Runs scripts/demo as README shows it, on the build folder under test, and checks that it ends
# with status 0, that its rounds are numbered 1, 2, 3 … once each, and that no line of its
# output is wider than 80 columns (a Japanese character takes two).
# Arguments: the source folder, the build folder.
set -euo pipefail
source_folder=$1 build=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
KAVELIN_BUILD=$build timeout 300 "$source_folder/scripts/demo" </dev/null >"$root/out" 2>&1 || status=$?
failures=0
if [ "$status" -ne 0 ]; then
  cat "$root/out"; echo "FAIL: the demo ended with status $status"; failures=$((failures + 1))
fi
export LC_ALL=C.UTF-8
line_number=0
while IFS= read -r line; do
  line_number=$((line_number + 1))
  width=$(printf '%s\n' "$line" | wc -L)
  if [ "$width" -gt 80 ]; then
    echo "FAIL: line $line_number is $width columns wide: $line"; failures=$((failures + 1))
  fi
done <"$root/out"
grep -o '^=== [0-9]*\.' "$root/out" | grep -o '[0-9]*' >"$root/rounds" || true
seq "$(wc -l <"$root/rounds")" | diff - "$root/rounds" >/dev/null ||
  { echo "FAIL: the rounds are not numbered 1, 2, 3 … once each: $(tr '\n' ' ' <"$root/rounds")"; failures=$((failures + 1)); }
[ -s "$root/rounds" ] || { echo "FAIL: no round"; failures=$((failures + 1)); }
echo "$(wc -l <"$root/rounds") rounds, $line_number lines"
((failures == 0))
