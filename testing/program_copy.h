#pragma once

#include <string>

namespace testing_support {

// A copy of the built program `program` in `folder` (made if missing, readable and searchable by
// anyone), with the libraries it loads from beside itself (every *.so there) unless
// `withLibraries` is false: for runs as another user, who may not reach the build folder (it may
// lie in a home folder that only its owner may enter; root's is 0700), and for runs that must
// not find a library. The copy's path; the test fails when a file cannot be copied.
std::string copyProgramTo(const std::string& program, const std::string& folder, bool withLibraries = true);

// copyProgramTo into a folder of its own under the temporary folder, removed at the end.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::string& program);
  ~ReachableCopy();
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  // The copy of the program; empty when its folder could not be made (the test fails then).
  const std::string& program() const { return program_; }

 private:
  std::string folder_;
  std::string program_;
};

}  // namespace testing_support
