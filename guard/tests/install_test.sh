#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the installed guard finds the
# installed Bluetooth switch library and restores with it. Argument: the build folder.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in libexec/kavelin/KavelinGuard libexec/kavelin/libkavelin-iobluetooth.so bin/kavelin-sim \
            share/man/man1/KavelinGuard.1 share/man/man1/kavelin-sim.1; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
# A helper that only the main application starts has no place on the user's PATH.
[ ! -e "$prefix/bin/KavelinGuard" ] || { echo "the guard is installed into bin/"; exit 1; }

export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
sim=$prefix/bin/kavelin-sim
"$sim" bluetooth present off
"$sim" defaults write KavelinBluetoothCut -bool true

# A stand-in parent that starts the installed guard with a pipe and ends.
(
  me=$BASHPID
  exec 3> >(exec "$prefix/libexec/kavelin/KavelinGuard" --parent "$me" 2>"$root/log")
  echo $! >"$root/guard.pid"
  sleep 0.2
)
guard=$(cat "$root/guard.pid")
for _ in $(seq 600); do kill -0 "$guard" 2>/dev/null || break; sleep 0.05; done
! kill -0 "$guard" 2>/dev/null || { echo "the guard did not end"; exit 1; }

cat "$root/log"
grep -q 'KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します' "$root/log"
"$sim" bluetooth show --json | grep -q '"powerState": 1'
[ "$("$sim" defaults read KavelinBluetoothCut)" = 0 ]
echo "installed guard restored Bluetooth through the installed library"
