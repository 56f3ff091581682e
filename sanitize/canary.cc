// Commits one fault of the kind named on the command line, so that a test can check that
// the sanitizer build really stops on each one.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Kept out of the optimiser's sight, so that the faults below are not folded away.
volatile int gIndex = 8;
volatile std::size_t gSize = 8;
volatile int gLarge = INT_MAX;

int leak() {
  char* block = static_cast<char*>(std::malloc(48));
  std::memset(block, 1, 48);
  std::printf("%d\n", block[3]);
  block = nullptr;
  return 0;
}

int overflow() {
  char* block = static_cast<char*>(std::malloc(gSize));
  block[gIndex] = 1;
  std::printf("%d\n", block[0]);
  std::free(block);
  return 0;
}

int signedOverflow() {
  int value = gLarge;
  value += gIndex;
  std::printf("%d\n", value);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind = argc > 1 ? argv[1] : "";
  if (kind == "leak") return leak();
  if (kind == "overflow") return overflow();
  if (kind == "signed-overflow") return signedOverflow();
  if (kind == "none") return 0;
  std::fprintf(stderr, "usage: sanitizer_canary leak|overflow|signed-overflow|none\n");
  return 2;
}
