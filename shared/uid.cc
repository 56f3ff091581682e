#include "shared/uid.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace kavelin {

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

}  // namespace

std::string canonicalUid(std::string_view uid) {
  // ASCII text is its own NFC form; device UIDs almost always are.
  if (isAscii(uid)) return std::string(uid);

  // The length-taking call (no UTF8PROC_NULLTERM) keeps an embedded NUL and what follows it.
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(uid.data()),
                   static_cast<utf8proc_ssize_t>(uid.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(mapped);
  // Not UTF-8 (or out of memory): such text has no normal form and equals only itself.
  if (length < 0 || mapped == nullptr) return std::string(uid);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace kavelin
