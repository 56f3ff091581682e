#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace {

// A fresh home and XDG folders for every test, so that no test sees another's files,
// whether the tests run one per process or all in one, in any order.
class FreshHomePerTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { testing_support::setUpTestHome(); }
  void OnTestEnd(const testing::TestInfo&) override { testing_support::tearDownTestHome(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomePerTest);
  return RUN_ALL_TESTS();
}
