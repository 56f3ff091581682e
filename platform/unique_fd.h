#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

// Owns one descriptor and closes it once, when it goes. `Closer` is called as
// `closer(descriptor)`; by default the system's close.
//
// A failed close is never retried, EINTR included: the descriptor is gone whatever close
// says, and a second close could shut a descriptor that another part of the process has
// been given in the meantime.
template <typename Closer>
class BasicUniqueFd {
 public:
  BasicUniqueFd() = default;
  explicit BasicUniqueFd(int descriptor, Closer closer = Closer()) : descriptor_(descriptor), closer_(closer) {}
  ~BasicUniqueFd() { reset(); }
  BasicUniqueFd(BasicUniqueFd&& other) noexcept
      : descriptor_(other.release()), closer_(std::move(other.closer_)) {}
  BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
      closer_ = std::move(other.closer_);
    }
    return *this;
  }
  BasicUniqueFd(const BasicUniqueFd&) = delete;
  BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes the descriptor held, if any, and holds `descriptor` instead.
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) closer_(descriptor_);
    descriptor_ = descriptor;
  }
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_ = -1;
  Closer closer_{};
};

struct SystemClose {
  void operator()(int descriptor) const { ::close(descriptor); }
};

using UniqueFd = BasicUniqueFd<SystemClose>;

}  // namespace platform
