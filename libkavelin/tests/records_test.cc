#include <gtest/gtest.h>
#include "kavelin.h"
TEST(Placeholder, Links) { EXPECT_EQ(kavelin_record_mute(nullptr, 0), EINVAL); }
