/*
 * Runs parseParentPid over whole command lines, program name first, and expects either a pid from
 * 2 to 2147483647 or nothing.
 */
#include <gtest/gtest.h>

#include "guard/run_guard.h"

namespace kavelin {
namespace {

TEST(ParseParentPid, AcceptsOnlyTheOptionFirstWithAPidAboveOne) {
  using Arguments = std::vector<std::string>;
  // The number is read as decimal with an optional plus sign, so "+0123" is 123. 2147483647 is the
  // largest 32-bit value; one more must give nothing instead of wrapping to a negative pid. A
  // space in front or a letter behind spoils the whole word.
  const struct {
    Arguments arguments;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {{"guard", "--parent", "123"}, 123},
      {{"guard", "--parent", "123", "extra"}, 123},     // later words are ignored
      {{"guard", "--parent", "+0123"}, 123},
      {{"guard", "--parent", "2"}, 2},
      {{"guard", "--parent", "2147483647"}, 2147483647},
      {{"guard", "--parent", "1"}, std::nullopt},       // always the init process
      {{"guard", "--parent", "0"}, std::nullopt},
      {{"guard", "--parent", "-5"}, std::nullopt},
      {{"guard", "--parent", "2147483648"}, std::nullopt},
      {{"guard", "--parent", " 12"}, std::nullopt},
      {{"guard", "--parent", "12a"}, std::nullopt},
      {{"guard", "--parent", "+"}, std::nullopt},
      {{"guard", "--parent", ""}, std::nullopt},
      {{"guard", "--parent"}, std::nullopt},
      {{"guard"}, std::nullopt},
      {{}, std::nullopt},
      {{"guard", "--parent=123"}, std::nullopt},
      {{"guard", "--parent=123", "456"}, std::nullopt},
      {{"guard", "-v", "--parent", "123"}, std::nullopt},
      {{"guard", "--Parent", "123"}, std::nullopt},
      {{"guard", "--par", "123"}, std::nullopt},
  };
  for (const auto& test : cases) {
    // Brackets make empty words and spaces visible in a failure, as in [guard][--parent][ 12].
    std::string shown;
    for (const std::string& word : test.arguments) shown += "[" + word + "]";
    EXPECT_EQ(parseParentPid(test.arguments), test.pid) << shown;
  }
}

}  // namespace
}  // namespace kavelin
