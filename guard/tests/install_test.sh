#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the layout, then that the installed
# guard finds the installed Bluetooth switch library and undoes the typical event with it.
# Argument: the build folder.
set -euo pipefail
build=$1
source "$(dirname "$0")/typical_event.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

for file in libexec/kavelin/KavelinGuard libexec/kavelin/libkavelin-iobluetooth.so libexec/kavelin/libkavelin-bluez.so \
            libexec/kavelin/libkavelin-pulse.so bin/kavelin-sim \
            share/man/man1/KavelinGuard.1.gz share/man/man1/kavelin-sim.1.gz \
            $libdir/libkavelin.so.1 $libdir/libkavelin.so include/kavelin.h $libdir/pkgconfig/kavelin.pc \
            lib/python3/dist-packages/kavelin.py; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
# A helper that only the main application starts has no place on the user's PATH.
[ ! -e "$prefix/bin/KavelinGuard" ] || { echo "the guard is installed into bin/"; exit 1; }

export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
sim=$prefix/bin/kavelin-sim
set_up_typical_event "$sim"
run_under_dying_parent "$prefix/libexec/kavelin/KavelinGuard" "$root/log"
check_typical_event_undone "$sim" "$root/log"
echo "the installed guard undid the typical event through the installed library"
