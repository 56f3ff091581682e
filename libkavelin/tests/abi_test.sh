#!/usr/bin/env bash
# The library's ABI as its three descriptions give it: the functions the header declares, the
# version script's node, and what the built library exports (nm -D), which must be the same
# kavelin_ functions, each in KAVELIN_1; and the header compiles as C and as C++, warnings as
# errors. Arguments: the header's folder, the version script, the built library.
set -euo pipefail
include=$1 map=$2 library=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

printf '#include <kavelin.h>\n#include <kavelin.h>\nint main(void) { struct kavelin_guard g = {0, -1}; return kavelin_guard_quit(&g) == 0; }\n' >"$root/use.c"
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$include" -c "$root/use.c" -o "$root/c.o" || fail "the header does not compile as C99"
cp "$root/use.c" "$root/use.cc"
c++ -std=c++11 -pedantic -Wall -Wextra -Werror -I"$include" -c "$root/use.cc" -o "$root/cc.o" || fail "the header does not compile as C++11"
# From C++ the names are C's: not mangled.
nm "$root/cc.o" | grep -q ' U kavelin_guard_quit$' || fail "the header's functions are not extern \"C\" in C++"

# Declarations: "int kavelin_name(" at the start of a line.
grep -oE '^int kavelin_[a-z_]+\(' "$include/kavelin.h" | sed 's/^int //; s/($//' | sort >"$root/header"
nm -D --defined-only "$library" | awk '$2 == "T" { print $3 }' | sort >"$root/exported-versioned"
sed 's/@@.*//' "$root/exported-versioned" >"$root/exported"
diff -u "$root/header" "$root/exported" || fail "the header and the library's exports differ"
grep -v '@@KAVELIN_1$' "$root/exported-versioned" && fail "a symbol outside the version node KAVELIN_1"
nm -D --defined-only "$library" | awk '$2 != "T" && $2 != "A" { print }' | grep . && fail "the library exports data or other symbols"
[ "$(wc -l <"$root/header")" -gt 0 ] || fail "no functions found in the header"

tr -d ' \n' <"$map" | grep -qx 'KAVELIN_1{global:kavelin_\*;local:\*;};' || fail "the version script is not the one node KAVELIN_1 { global: kavelin_*; local: *; }"
objdump -p "$library" | grep -qE 'SONAME +libkavelin\.so\.1$' || fail "the soname is not libkavelin.so.1"

((failures == 0)) || exit 1
echo "header, version script and exports agree: $(tr '\n' ' ' <"$root/header")"
