/*
 * Checks that vuro::Result holds either a value read through * or a failure sentence returned
 * unchanged by message().
 */
#include <gtest/gtest.h>

#include "os/result.hpp"

TEST(Result, CarriesValueOrSentence) {
  vuro::Result<int> good = 3;
  vuro::Result<int> bad = vuro::fail("No free port on 127.0.0.1.");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "No free port on 127.0.0.1.");
}
