#pragma once

// libplist as an independent oracle for the tests: lists built with it, written by its writer,
// and files read back by its reader. The store itself reads and writes binary lists without it.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// libplist's binary form of a node.
inline std::string libplistBinary(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::string result = bytes != nullptr ? std::string(bytes, length) : std::string();
  std::free(bytes);
  return result;
}

// libplist's reading of a file's bytes (binary or XML); null when it reads none.
inline PlistNode libplistRead(const std::vector<std::uint8_t>& bytes) {
  plist_t node = nullptr;
  std::string text(bytes.begin(), bytes.end());
  plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &node);
  return PlistNode(node);
}

}  // namespace platform
