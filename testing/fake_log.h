/*
 * Copies each logged message into a list, so that it outlives the caller's buffer.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace fakes {

class FakeLog final : public platform::Log {
 public:
  void write(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

}  // namespace fakes
