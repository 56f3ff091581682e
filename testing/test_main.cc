#include <gtest/gtest.h>

#include "testing/temp_home.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing_support::setUpTestHome();
  int status = RUN_ALL_TESTS();
  testing_support::tearDownTestHome();
  return status;
}
