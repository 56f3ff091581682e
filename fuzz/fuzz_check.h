#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

// Stops the fuzzer on a broken invariant, so that the input is kept as a crash artifact.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

}  // namespace fuzzing
