#pragma once

#include <string>

namespace testing_support {

// A copy of a built program, and of the libraries it loads from beside itself (every *.so
// there), in a folder of its own under the temporary folder that every user may enter and
// read, removed at the end. A test that runs the program as another user needs it: the build
// folder may lie in a home folder that only its owner may enter (root's is 0700).
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::string& program);
  ~ReachableCopy();
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  // The copy of the program; empty when it could not be made (the test fails then).
  const std::string& program() const { return program_; }

 private:
  std::string folder_;
  std::string program_;
};

}  // namespace testing_support
