# Sourced by the shell tests that wait for a guard they did not start themselves.

# Whether process $1 has ended: gone, or a zombie not yet reaped. An orphaned guard is reaped
# by init, which may take seconds; `kill -0` counts it as alive until then.
process_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*") "}
  [[ $stat == [ZX]* ]]
}

# Waits up to 30 s for process $1 to end; fails when it does not.
wait_until_ended() {
  local _
  for _ in $(seq 600); do process_ended "$1" && return 0; sleep 0.05; done
  return 1
}
