#pragma once

#include <string>

namespace testing_support {

// A copy of the built guard in `folder` (made if missing, readable and searchable by anyone),
// with the libraries it loads from beside itself or without them: for runs as another user, who
// may not reach the build, and for runs that must not find a library. The copy's path.
std::string copyGuardTo(const std::string& folder, bool withLibraries = true);

}  // namespace testing_support
