#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SEED_CORPUS WORK_DIR RUNS SEED
# Replays the seed corpus, then runs RUNS inputs from SEED. New inputs go to WORK_DIR, never
# into the committed corpus; a failing input is kept there and named in the output. The
# length control is off: inputs reach the whole 4096 bytes from the start instead of growing
# to them over millions of runs.
set -euo pipefail
fuzzer=$1 corpus=$2 work=$3 runs=$4 seed=$5
rm -rf "$work"
mkdir -p "$work/corpus"
if ! "$fuzzer" -seed="$seed" -runs="$runs" -max_len=4096 -len_control=0 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$corpus"; then
  echo "FUZZ FAILURE: to repeat, run: $fuzzer $(ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* 2>/dev/null | head -1)"
  exit 1
fi
