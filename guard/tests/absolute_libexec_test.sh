#!/usr/bin/env bash
# Builds the product with the layout a packager may give as absolute folders (prefix /usr,
# CMAKE_INSTALL_LIBEXECDIR=/usr/lib), installs it with DESTDIR, and checks that the installed
# tool's dry run finds the guard's switch library and that the installed guard undoes the
# typical event. Arguments: the source folder, the build folder whose settings are used.
set -euo pipefail
source_folder=$1 build=$2
source "$(dirname "$0")/typical_event.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
source "$(dirname "$0")/build_settings.sh" "$build"
cmake -S "$source_folder" -B "$root/build" -G Ninja "${settings[@]}" -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBEXECDIR=/usr/lib >"$root/configure.log" ||
  { cat "$root/configure.log"; exit 1; }
cmake --build "$root/build" >"$root/build.log" ||
  { cat "$root/build.log"; exit 1; }
DESTDIR=$root/installed cmake --install "$root/build" >/dev/null
usr=$root/installed/usr
for file in lib/kavelin/KavelinGuard lib/kavelin/libkavelin-iobluetooth.so bin/kavelin-sim; do
  [ -e "$usr/$file" ] || { echo "not installed: /usr/$file"; find "$root/installed"; exit 1; }
done

export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
sim=$usr/bin/kavelin-sim
set_up_typical_event "$sim"
"$sim" explain >"$root/plan" || { cat "$root/plan"; exit 1; }
if grep -q 'switch function not found' "$root/plan"; then
  cat "$root/plan"; echo "the installed tool did not find the guard's library"; exit 1
fi
"$sim" explain --json | grep -q '"switchesOn": true' || { echo "the plan does not switch Bluetooth on"; exit 1; }
run_under_dying_parent "$usr/lib/kavelin/KavelinGuard" "$root/log"
check_typical_event_undone "$sim" "$root/log"
echo "installed under /usr/lib/kavelin: the tool found the guard's library, the guard undid the typical event"
