#!/usr/bin/env bash
# Builds the product a second time, from a copy of the source in another folder and out of that
# source, with the settings of the build under test, and checks that cpack makes the very same
# packages, byte for byte. Arguments: the source folder, the build folder under test.
set -euo pipefail
source_folder=$1 build=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
source "$(dirname "$0")/build_settings.sh" "$build"

mkdir -p "$root/elsewhere/source"
if git -C "$source_folder" rev-parse --show-toplevel >/dev/null 2>&1; then
  # The files of the checkout as it is: tracked or new, less those deleted and the ignored.
  (cd "$source_folder" && git ls-files -co --exclude-standard -z |
     while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
     tar --null -cf - -T -) | tar -xf - -C "$root/elsewhere/source"
else
  tar -C "$source_folder" --exclude='./build*' -cf - . | tar -xf - -C "$root/elsewhere/source"
fi
cmake -S "$root/elsewhere/source" -B "$root/elsewhere/objects" -G Ninja "${settings[@]}" -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")" >"$root/configure.log" ||
  { cat "$root/configure.log"; exit 1; }
cmake --build "$root/elsewhere/objects" >"$root/build.log" || { cat "$root/build.log"; exit 1; }

for tree in "$build" "$root/elsewhere/objects"; do
  out=$root/packages/$(printf '%s' "$tree" | md5sum | cut -c1-8)
  cpack --config "$tree/CPackConfig.cmake" -G DEB -B "$out" >"$root/cpack.log" 2>&1 ||
    { cat "$root/cpack.log"; exit 1; }
done
set -- "$root"/packages/*
(cd "$1" && ls *.deb) >"$root/first"
(cd "$2" && ls *.deb) >"$root/second"
diff -u "$root/first" "$root/second" || { echo "the two builds made different packages"; exit 1; }
status=0
while read -r package; do
  if cmp -s "$1/$package" "$2/$package"; then
    echo "$package: identical"
  else
    echo "$package: differs"; status=1
    for side in "$1" "$2"; do mkdir -p "$side/x"; dpkg-deb -x "$side/$package" "$side/x"; done
    diff -r "$1/x" "$2/x" || true
  fi
done <"$root/first"
exit $status
