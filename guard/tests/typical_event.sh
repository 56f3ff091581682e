# Sourced by the tests that run an installed or packaged guard: the typical event, in which the
# main application has muted the built-in speaker and switched Bluetooth off, recorded both and
# then ended without an orderly quit. Needs HOME and the XDG folders set to a throwaway root.
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/process_end.sh"

# The guard runs on the simulated audio system and controller that the tool sets up.
export KAVELIN_SIMULATOR=1

# $1: the kavelin-sim to set the machine up with.
set_up_typical_event() {
  local sim=$1
  "$sim" audio add-device 41 BuiltInSpeakerDevice
  "$sim" audio set 41 0 mute 1
  "$sim" bluetooth present off
  "$sim" defaults write KavelinMutedOutputDetails -data-utf8 \
    '[{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}]'
  "$sim" defaults write KavelinMutedSpeakers -array BuiltInSpeakerDevice
  "$sim" defaults write KavelinBluetoothCut -bool true
}

# A stand-in parent that starts the guard $1 as its child with a pipe on its standard input
# (its standard error into the file $2) and ends without writing anything. Returns once the
# guard has ended, or fails after 30 s.
run_under_dying_parent() {
  local guard=$1 log=$2 pidfile
  pidfile=$(mktemp)
  (
    me=$BASHPID
    exec 3> >(exec "$guard" --parent "$me" 2>"$log")
    echo $! >"$pidfile"
    sleep 0.2
  )
  local pid
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  wait_until_ended "$pid" && return 0
  echo "the guard did not end"
  return 1
}

# Checks, with the kavelin-sim $1 and the guard's log $2, that everything was undone.
check_typical_event_undone() {
  local sim=$1 log=$2
  cat "$log"
  grep -q 'KavelinGuard: Kavelin が終わったので、消音を戻します' "$log"
  grep -q 'KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します' "$log"
  "$sim" audio show --json | grep -q '"mute": 0' || { echo "the speaker is still muted"; return 1; }
  "$sim" bluetooth show --json | grep -q '"powerState": 1' || { echo "Bluetooth is still off"; return 1; }
  [ "$("$sim" defaults read KavelinBluetoothCut)" = 0 ] || { echo "the cut is still recorded"; return 1; }
  ! "$sim" defaults read KavelinMutedSpeakers >/dev/null 2>&1 || { echo "the mute is still recorded"; return 1; }
}
