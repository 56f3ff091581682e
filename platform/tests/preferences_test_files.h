#pragma once

#include <memory>

#include "platform/files.h"

namespace platform {

// The host's files, for tests of the store that inject no fault; the object holds no state,
// so one serves every test.
inline Files& systemFiles() {
  static const std::unique_ptr<Files> files = makeSystemFiles();
  return *files;
}

}  // namespace platform
