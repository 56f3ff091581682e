#!/usr/bin/env bash
# Runs a sample main application through its three ends, each on a fresh simulated machine
# (a speaker, audible, and Bluetooth on) in a throwaway home, and checks the hardware, the
# suite, the marks and the guard's log once the guard has ended; first with a stand-in for
# the guard that records how it was started. Everything comes from an install of the build
# into a temporary prefix: the guard, kavelin-sim, libkavelin with its header and kavelin.pc
# (the C sample is built against them here, with pkg-config and the system's compiler) and
# the Python module.
# Arguments: the build folder, then "c", or "python" and the interpreter, e.g.
#   example_test.sh build python /usr/bin/python3
# Exits 77 when the interpreter cannot be run.
set -euo pipefail
source "$(dirname "$0")/../testing/process_end.sh"
examples=$(cd "$(dirname "$0")" && pwd)
build=$1 language=$2
[ "$language" = c ] || [ -x "${3:-}" ] || { echo "SKIP: cannot run ${3:-python}"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
guard=$prefix/libexec/kavelin/KavelinGuard sim=$prefix/bin/kavelin-sim
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kavelin.pc)")
export LD_LIBRARY_PATH
LD_LIBRARY_PATH=$(pkg-config --variable=libdir kavelin)
if [ "$language" = c ]; then
  # shellcheck disable=SC2046  # pkg-config's words are meant to be split
  cc -std=c11 -Wall -Wextra -Werror -o "$root/kavelin-example" "$examples/main_application.c" \
    $(pkg-config --cflags --libs kavelin)
  sample=("$root/kavelin-example")
else
  export PYTHONPATH PYTHONDONTWRITEBYTECODE=1
  PYTHONPATH=$(dirname "$(find "$prefix" -name kavelin.py)")
  sample=("$3" "$examples/main_application.py")
fi
export KAVELIN_SIMULATOR=1  # the guard and kavelin-sim on the simulated hardware
failures=0
# A descriptor the sample inherits without close-on-exec, which the guard must not get.
exec 7</dev/null

fail() { echo "FAIL ($ending): $*"; failures=$((failures + 1)); }

fresh_machine() {
  rm -rf "$root/run"
  export HOME=$root/run/home XDG_CONFIG_HOME=$root/run/config XDG_DATA_HOME=$root/run/data \
         XDG_STATE_HOME=$root/run/state
  mkdir -p "$HOME"
  "$sim" audio add-device 41 BuiltInSpeakerDevice
  "$sim" audio set 41 0 mute 0
  "$sim" bluetooth present on
  "$sim" bluetooth switch-on-delay 0.3
  # Another instance's mark, which a handover must keep.
  "$sim" handover add 4242
}

# Runs the sample with the guard $1 and the current ending; sets out to its standard output
# (a pipe, not /dev/null, so that the stand-in's /dev/null shows the sample chose it) and
# leaves its standard error, with the guard's, in $root/log.
run_with() { out=$("${sample[@]}" "$1" "$sim" 41 BuiltInSpeakerDevice "$ending" 2>"$root/log") || true; }

# Runs the sample; returns once the guard it started has ended.
run_sample() {
  local pid
  run_with "$guard"
  pid=${out#guard }
  [[ $pid =~ ^[0-9]+$ && $pid -gt 1 ]] || { fail "no guard started: '$out' $(cat "$root/log")"; return 1; }
  wait_until_ended "$pid" && return 0
  fail "the guard did not end"
  return 1
}

muted() { "$sim" audio show --json | grep -q '"mute": 1'; }
bluetooth_on() { "$sim" bluetooth show --json | grep -q '"powerState": 1'; }
cut_recorded() { [ "$("$sim" defaults read KavelinBluetoothCut 2>/dev/null)" = 1 ]; }
mute_recorded() {
  "$sim" defaults read KavelinMutedSpeakers >/dev/null 2>&1 &&
    "$sim" defaults read-utf8 KavelinMutedOutputDetails >/dev/null 2>&1
}
guard_touched_nothing() {
  "$sim" audio show --json | grep -q '"writes": \[\]' || fail "the guard wrote to the audio system"
  "$sim" bluetooth show --json | grep -q '"switchCalls": \[\]' || fail "the guard switched Bluetooth"
  [ ! -s "$root/log" ] || fail "the guard or the sample logged: $(cat "$root/log")"
}
marks() { cat "$XDG_DATA_HOME/com.ostrane.Kavelin.Mac/GuardHandover" 2>/dev/null | tr '\n' ' '; }
no_temporary_marks() {
  ! ls "$XDG_DATA_HOME/com.ostrane.Kavelin.Mac" | grep -q tmp || fail "a temporary mark file is left"
}

# The stand-in records its arguments and parent, its standard output, its descriptors, the
# signals it starts with ignored (Python ignores SIGPIPE and SIGXFSZ, and a child would inherit
# that), and its standard input read to the end (which comes only once no process holds the
# pipe's write end any more).
cat >"$root/recording-guard" <<'STANDIN'
#!/usr/bin/env bash
echo "$* $PPID" >"$RECORD/started"
readlink /proc/$$/fd/1 >"$RECORD/stdout"
ls /proc/$$/fd >"$RECORD/fds"
sed -n 's/^SigIgn:\s*//p' /proc/$$/status >"$RECORD/ignored"
timeout 20 cat >"$RECORD/stdin"  # never outlives a failed test for long
touch "$RECORD/done"
STANDIN
chmod +x "$root/recording-guard"
for ending in crash quit handover; do
  fresh_machine
  export RECORD=$root/run/record
  mkdir -p "$RECORD"
  run_with "$root/recording-guard"
  for _ in $(seq 200); do [ -e "$RECORD/done" ] && break; sleep 0.05; done
  [ -e "$RECORD/done" ] || { fail "the pipe was not closed when the application ended"; continue; }
  read -r option parent ppid <"$RECORD/started"
  [ "$option" = --parent ] && [ "$parent" = "$ppid" ] || fail "started as '$option $parent' by $ppid"
  [ "$(cat "$RECORD/stdout")" = /dev/null ] || fail "standard output $(cat "$RECORD/stdout")"
  ignored=$((16#$(cat "$RECORD/ignored")))
  (( (ignored >> (13 - 1) & 1) == 0 )) || fail "started with SIGPIPE ignored"
  (( (ignored >> (25 - 1) & 1) == 0 )) || fail "started with SIGXFSZ ignored"
  ! grep -qx 7 "$RECORD/fds" || fail "the guard inherited the sample's descriptor 7"
  expected=""
  [ "$ending" = quit ] && expected=q
  [ "$(cat "$RECORD/stdin")" = "$expected" ] || fail "read '$(cat "$RECORD/stdin")' from the pipe"
done
unset RECORD

# Then with the guard.
ending=crash
fresh_machine
if run_sample; then
  grep -q 'KavelinGuard: Kavelin が終わったので、消音を戻します' "$root/log" || fail "no mute line in the log"
  grep -q 'KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します' "$root/log" ||
    fail "no Bluetooth line in the log"
  ! muted || fail "the speaker is still muted"
  bluetooth_on || fail "Bluetooth is still off"
  ! cut_recorded || fail "the cut is still recorded"
  ! mute_recorded || fail "the mute is still recorded"
  [ "$(marks)" = "4242 " ] || fail "marks changed: $(marks)"
fi

ending=quit
fresh_machine
if run_sample; then
  guard_touched_nothing
  ! muted || fail "the application left the speaker muted"
  bluetooth_on || fail "the application left Bluetooth off"
  ! cut_recorded && ! mute_recorded || fail "the application left its records"
  [ "$(marks)" = "4242 " ] || fail "marks changed: $(marks)"
fi

ending=handover
fresh_machine
if run_sample; then
  guard_touched_nothing
  muted || fail "the speaker was unmuted"
  ! bluetooth_on || fail "Bluetooth was switched on"
  cut_recorded && mute_recorded || fail "the records are gone"
  # The sample added its own pid beside 4242; the guard consumed that one.
  [ "$(marks)" = "4242 " ] || fail "marks after the handover: $(marks)"
  no_temporary_marks
fi

# The sample takes the guards' marks lock by its one name, however the folders are spelled:
# held here, it makes the sample wait.
ending=handover
fresh_machine
mkdir -p "$root/run/runtime" && chmod 700 "$root/run/runtime"
export XDG_RUNTIME_DIR=$root/run//runtime/./ XDG_DATA_HOME=$root/run/data//
canonical="$root/run/data/com.ostrane.Kavelin.Mac/GuardHandover"
lock="$root/run/runtime/kavelin/$(printf '%s' "$canonical" | sed 's|%|%25|g; s|/|%2F|g').lock"
mkdir -p "$root/run/runtime/kavelin"
exec {held}>"$lock"
flock "$held"
start=$(date +%s%N)
run_with "$guard"
waited=$(( ($(date +%s%N) - start) / 1000000 ))  # the sample's own life, not its guard's
exec {held}>&-
((waited >= 1500)) || fail "with the folders spelled with extra slashes, the sample did not wait for the held lock ($waited ms)"
wait_until_ended "${out#guard }" || fail "the guard did not end"
[ "$(marks)" = "4242 " ] || fail "marks after the handover: $(marks)"
unset XDG_RUNTIME_DIR

((failures == 0)) || exit 1
echo "crash, quit and handover each ended as expected, and the marks lock was taken by its one name"
