# Sourced by the tests that build the product a second time: `settings`, the settings of the
# build under test ($1) that decide what is built, as -D options.
settings=()
while IFS= read -r entry; do settings+=("-D$entry"); done < <(
  grep -E '^(KAVELIN_[A-Z0-9_]*|CMAKE_(BUILD_TYPE|C_COMPILER|CXX_COMPILER|C_FLAGS|CXX_FLAGS|[A-Z]*_LINKER_FLAGS)(_[A-Z]*)?):' \
    "$1/CMakeCache.txt" | grep -v '^KAVELIN_BENCHMARKS:')
