/*
 * Drives xdgFolder through the process environment, which each step changes in place, so the
 * expectations depend on their order.
 */
#include "platform/xdg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace platform {
namespace {

TEST(XdgFolder, TakesAnAbsoluteValueElseTheFallbackUnderHome) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/elsewhere/data", 1);
  EXPECT_EQ(xdgFolder("XDG_DATA_HOME", ".local/share"), "/elsewhere/data");

  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(xdgFolder("XDG_DATA_HOME", ".local/share"), "/home/someone/.local/share");

  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(xdgFolder("XDG_DATA_HOME", ".local/share"), "/home/someone/.local/share");

  ::setenv("HOME", "/", 1);
  // A root home already ends in a slash, so no second one is added before the fallback.
  EXPECT_EQ(xdgFolder("XDG_DATA_HOME", ".local/share"), "/.local/share");
}

}  // namespace
}  // namespace platform
