#!/usr/bin/env bash
# Runs the canary once per fault with the sanitizer options of the environment (those the
# test command exports) and fails unless each fault stops it with the sanitizer's report.
set -uo pipefail
canary=$1
status=0

expect_report() {
  local kind=$1 report=$2 output code
  output=$("$canary" "$kind" 2>&1 >/dev/null)
  code=$?
  if [ "$code" -eq 0 ] || ! grep -q -- "$report" <<<"$output"; then
    echo "FAIL: $kind: exit status $code, no \"$report\" in:"
    echo "$output"
    status=1
  else
    echo "ok: $kind stopped the run (status $code) with \"$report\""
  fi
}

"$canary" none >/dev/null || { echo "FAIL: the canary fails without a fault"; status=1; }
expect_report leak "ERROR: LeakSanitizer: detected memory leaks"
expect_report overflow "ERROR: AddressSanitizer: heap-buffer-overflow"
expect_report signed-overflow "runtime error: signed integer overflow"
exit "$status"
