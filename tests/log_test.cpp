#include <gtest/gtest.h>

#include "common/log.h"

TEST(Fill, KeepsPercentLiteral) {
    EXPECT_EQ(tarvex::log::fill("a %s b %d %s", {"x%s", "y"}), "a x%s b %d y");
}
