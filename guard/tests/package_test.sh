#!/usr/bin/env bash
# Makes the Debian packages with cpack and checks every one of them: lintian (where installed)
# reports no error and no warning, hardening-check (where installed) passes on every ELF file
# inside, the manual pages are compressed, and the documentation folder has the copyright
# file and the changelog. Then kavelin-guard's file list and relations, and its guard, set up
# by its tool, through the typical event. Argument: the build folder.
set -euo pipefail
build=$1
source "$(dirname "$0")/typical_event.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$root/out" >"$root/cpack.log" 2>&1 ||
  { cat "$root/cpack.log"; exit 1; }
packages=("$root"/out/*.deb)
[ -e "${packages[0]}" ] || { echo "cpack made no package"; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
failures=0
fail() { echo "FAIL ($name): $*"; failures=$((failures + 1)); }

check_lintian() {
  command -v lintian >/dev/null || { echo "lintian is not installed: not run (scripts/setup installs it)"; return; }
  # Root is warned against, not refused; the warning is no finding.
  lintian -EviIL +pedantic "$1" 2>&1 | grep -v '^running with root privileges' >"$root/lintian" || true
  grep '^[IP]: ' "$root/lintian" | sed 's/^/  lintian: /' || true
  if grep -q '^[EW]: ' "$root/lintian"; then fail "lintian:"; grep -A3 '^[EW]: ' "$root/lintian"; fi
}

# Control-flow protection is left out: Debian 12's own start files (Scrt1.o, crti.o) carry no
# IBT or SHSTK note, so no program linked on it has one (pactl fails the same). A file whose every call to a
# fortifiable function has a destination of unknown size calls the plain functions under
# _FORTIFY_SOURCE too; hardening-check cannot tell that from no fortification, and it is said so.
check_hardening() {
  command -v hardening-check >/dev/null ||
    { echo "hardening-check is not installed: not run (scripts/setup installs devscripts)"; return; }
  if grep -q '^KAVELIN_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
     grep -q '^KAVELIN_HARDENING:BOOL=OFF$' "$build/CMakeCache.txt"; then
    echo "a build without the hardening flags (sanitizers, or KAVELIN_HARDENING=OFF): hardening-check not run"
    return
  fi
  local file report
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    report=$(hardening-check --nocfprotection "$file") && continue
    if hardening-check --nocfprotection --nofortify "$file" >/dev/null &&
       grep -q 'Fortify Source functions: no, only unprotected functions found' <<<"$report"; then
      echo "  hardening-check: ${file#"$1"}: no fortifiable call with a known size, all else passes"
    else
      fail "hardening-check ${file#"$1"}"; echo "$report"
    fi
  done < <(find "$1" -type f -print0)
}

check_pages_and_docs() {
  local tree=$1 package=$2 page doc=$1/usr/share/doc/$2
  while IFS= read -r -d '' page; do
    [[ $page == *.gz ]] && gzip -t "$page" || fail "manual page not compressed: ${page#"$tree"}"
  done < <(find "$tree/usr/share/man" -type f -print0 2>/dev/null)
  [ -d "$doc" ] || { fail "no documentation folder /usr/share/doc/$package"; return; }
  head -1 "$doc/copyright" 2>/dev/null | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "no machine-readable copyright file"
  grep -q '^License: Expat' "$doc/copyright" 2>/dev/null || fail "the copyright file names no Expat licence"
  gzip -cd "$doc/changelog.gz" 2>/dev/null | head -1 | grep -q "^[a-z0-9.+-]* ($version) " ||
    fail "changelog.gz is missing or does not begin with version $version"
}

for package in "${packages[@]}"; do
  name=$(dpkg-deb -f "$package" Package)
  echo "package: $(basename "$package")"
  tree=$root/tree/$name
  mkdir -p "$tree"
  dpkg-deb -x "$package" "$tree"
  check_lintian "$package"
  check_hardening "$tree"
  check_pages_and_docs "$tree" "$name"
done
((failures == 0)) || exit 1

# ---- kavelin-guard: its files, its relations, and its guard at work.
name=kavelin-guard
package=$root/out/${name}_${version}_$(dpkg --print-architecture).deb
[ -e "$package" ] || { echo "no package $(basename "$package")"; exit 1; }
doc=./usr/share/doc/kavelin-guard
expected=(./usr/bin/kavelin-sim ./usr/libexec/kavelin/KavelinGuard
          ./usr/libexec/kavelin/libkavelin-iobluetooth.so ./usr/libexec/kavelin/libkavelin-bluez.so
          ./usr/libexec/kavelin/libkavelin-pulse.so
          ./usr/share/man/man1/KavelinGuard.1.gz ./usr/share/man/man1/kavelin-sim.1.gz
          $doc/copyright $doc/changelog.gz $doc/README.md.gz $doc/embedding.md.gz
          $doc/examples/main_application.c $doc/examples/main_application.py)
if [ -e "$(dirname "$0")/../../tools/kavelin-sim/kavelin-sim.bash-completion" ]; then
  expected+=(./usr/share/bash-completion/completions/kavelin-sim)
fi
dpkg-deb --fsys-tarfile "$package" | tar -t | grep -v '/$' | sort >"$root/files"
printf '%s\n' "${expected[@]}" | sort >"$root/expected"
diff -u "$root/expected" "$root/files" || { echo "unexpected file list"; exit 1; }
# The guide as installed is the guide of the source.
gzip -cd "$root/tree/$name/$doc/embedding.md.gz" | cmp - "$(dirname "$0")/../../docs/embedding.md"

depends=$(dpkg-deb -f "$package" Depends)
echo "Depends: $depends"
for library in libc6 libplist3 libsystemd0 libpulse0; do
  [[ $depends =~ (^|, )$library( |,|$) ]] || { echo "no dependency on $library"; exit 1; }
done
recommends=$(dpkg-deb -f "$package" Recommends) suggests=$(dpkg-deb -f "$package" Suggests)
echo "Recommends: $recommends; Suggests: $suggests"
[ "$recommends" = "pipewire-pulse | pulseaudio" ] || { echo "does not recommend a sound server alone"; exit 1; }
[[ $suggests =~ (^|, )bluez( |,|$) ]] || { echo "bluez is not suggested"; exit 1; }

usr=$root/tree/$name/usr
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
set_up_typical_event "$usr/bin/kavelin-sim"
run_under_dying_parent "$usr/libexec/kavelin/KavelinGuard" "$root/log"
check_typical_event_undone "$usr/bin/kavelin-sim" "$root/log"
echo "the packaged guard undid the typical event"

# ---- The main application's side: libkavelin1, libkavelin-dev and python3-kavelin, each tied
# to the same version of the library, and together as an application uses them.
arch=$(dpkg --print-architecture) multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=./usr/lib/$multiarch
check_package() {  # name, architecture, expected Depends (a pattern), then the expected files
  local name=$1 architecture=$2 depends=$3 package
  shift 3
  package=$root/out/${name}_${version}_$architecture.deb
  [ -e "$package" ] || { echo "no package $(basename "$package")"; exit 1; }
  dpkg-deb --fsys-tarfile "$package" | tar -t | grep -v '/$' | sort >"$root/files"
  printf '%s\n' "$@" ./usr/share/doc/"$name"/copyright ./usr/share/doc/"$name"/changelog.gz | sort >"$root/expected"
  diff -u "$root/expected" "$root/files" || { echo "unexpected file list of $name"; exit 1; }
  [[ $(dpkg-deb -f "$package" Depends) =~ $depends ]] ||
    { echo "$name: Depends is '$(dpkg-deb -f "$package" Depends)'"; exit 1; }
  dpkg-deb -x "$package" "$root/all"
}
check_package libkavelin1 "$arch" "(^|, )libc6 " "$lib/libkavelin.so.1" "$lib/libkavelin.so.1.0.0"
check_package libkavelin-dev "$arch" "^libkavelin1 \(= $version\)$" \
  ./usr/include/kavelin.h "$lib/libkavelin.so" "$lib/pkgconfig/kavelin.pc"
check_package python3-kavelin all "^python3:any, libkavelin1 \(= $version\)$" ./usr/lib/python3/dist-packages/kavelin.py
control=$root/control
dpkg-deb -e "$root/out/libkavelin1_${version}_$arch.deb" "$control"
grep -qx "libkavelin 1 libkavelin1 (>= $version)" "$control/shlibs" || { echo "libkavelin1: shlibs"; exit 1; }
grep -qx 'activate-noawait ldconfig' "$control/triggers" || { echo "libkavelin1: no ldconfig trigger"; exit 1; }
[ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || { echo "libkavelin1: maintainer scripts"; exit 1; }
# The symbols file names exactly what the library exports.
nm -D --defined-only "$root/all/$lib/libkavelin.so.1" | awk '$2 == "T" {sub("@@", "@", $3); print $3}' | sort >"$root/exported"
sed -n 's/^ \(kavelin_[a-z_]*@KAVELIN_1\) .*/\1/p' "$control/symbols" | sort >"$root/listed"
diff -u "$root/listed" "$root/exported" || { echo "libkavelin1: symbols file and exports differ"; exit 1; }

# An application built against the packaged header and pkg-config file, and the packaged Python
# module, record with the packaged library; the packaged tool reads what they wrote. A library
# built with the sanitizers loads only into programs that are too.
if grep -q '^KAVELIN_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "a build with the sanitizers: the packaged library is not loaded into a program here"
  exit 0
fi
export PKG_CONFIG_PATH=$root/all/$lib/pkgconfig LD_LIBRARY_PATH=$root/all/$lib
printf '%s\n' '#include <kavelin.h>' 'int main(void) { return kavelin_record_mute("PackagedSpeaker", 0); }' >"$root/app.c"
# shellcheck disable=SC2046  # pkg-config's words are meant to be split
cc -o "$root/app" "$root/app.c" $(pkg-config --cflags --libs kavelin)
"$root/app"
PYTHONPATH=$root/all/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 \
  python3 -c 'import kavelin; kavelin.record_volume("PackagedSpeaker", 1, 0.5)'
details=$("$usr/bin/kavelin-sim" defaults read-utf8 KavelinMutedOutputDetails)
[ "$details" = '[{"uid":"PackagedSpeaker","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]}]' ] ||
  { echo "the packaged library wrote: $details"; exit 1; }
echo "the packaged library, header, pkg-config file and module work together"
