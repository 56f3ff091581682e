#!/usr/bin/env bash
# Makes the Debian package with cpack, checks its file list and its declared dependencies,
# then extracts it into a temporary folder and runs the packaged guard, set up by the packaged
# tool, through the typical event. Argument: the build folder.
set -euo pipefail
build=$1
source "$(dirname "$0")/typical_event.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$root/out" >"$root/cpack.log" ||
  { cat "$root/cpack.log"; exit 1; }
package=$(ls "$root"/out/*.deb)
echo "package: $(basename "$package")"

expected=(./usr/bin/kavelin-sim ./usr/libexec/kavelin/KavelinGuard
          ./usr/libexec/kavelin/libkavelin-iobluetooth.so ./usr/libexec/kavelin/libkavelin-bluez.so
          ./usr/libexec/kavelin/libkavelin-pulse.so
          ./usr/share/man/man1/KavelinGuard.1 ./usr/share/man/man1/kavelin-sim.1
          ./usr/lib/libkavelin.so.1.0.0 ./usr/lib/libkavelin.so.1 ./usr/lib/libkavelin.so ./usr/include/kavelin.h
          ./usr/lib/pkgconfig/kavelin.pc ./usr/lib/python3/dist-packages/kavelin.py)
if [ -e "$(dirname "$0")/../../tools/kavelin-sim/kavelin-sim.bash-completion" ]; then
  expected+=(./usr/share/bash-completion/completions/kavelin-sim)
fi
dpkg-deb --fsys-tarfile "$package" | tar -t | grep -v '/$' | sort >"$root/files"
printf '%s\n' "${expected[@]}" | sort >"$root/expected"
diff -u "$root/expected" "$root/files" || { echo "unexpected file list"; exit 1; }

depends=$(dpkg-deb -f "$package" Depends)
echo "Depends: $depends"
for library in libc6 libplist3 libsystemd0 libpulse0; do
  [[ $depends =~ (^|, )$library( |,|$) ]] || { echo "no dependency on $library"; exit 1; }
done
recommends=$(dpkg-deb -f "$package" Recommends)
[[ $recommends =~ (^|, )"pulseaudio | pipewire-pulse"(,|$) ]] || { echo "does not recommend a sound server"; exit 1; }
[[ $recommends =~ (^|, )bluez( |,|$) ]] || { echo "bluez is not recommended"; exit 1; }
[ "$(dpkg-deb -f "$package" Package)" = kavelin-guard ]

dpkg-deb -x "$package" "$root/extracted"
usr=$root/extracted/usr
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
set_up_typical_event "$usr/bin/kavelin-sim"
run_under_dying_parent "$usr/libexec/kavelin/KavelinGuard" "$root/log"
check_typical_event_undone "$usr/bin/kavelin-sim" "$root/log"
echo "the packaged guard undid the typical event"
