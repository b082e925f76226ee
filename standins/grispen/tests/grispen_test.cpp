/*
 * Checks that the reported text starts empty, follows the text last set and turns empty again
 * after a null.
 */
#include "grispen/grispen.h"

#include <gtest/gtest.h>

#include <string>

TEST(Grispen, ReportsTheTextSetUntilChanged) {
  ASSERT_NE(fnGetHandTrackData(), nullptr);
  EXPECT_STREQ(fnGetHandTrackData(), "");
  GrispenSetHandTrackText("L:1,2;R:3,4");
  const char* first = fnGetHandTrackData();
  const std::string copy = first;
  EXPECT_EQ(copy, "L:1,2;R:3,4");
  GrispenSetHandTrackText(nullptr);
  EXPECT_STREQ(fnGetHandTrackData(), "");
}
