/*
 * Checks that an error gives back its message through what().
 */
#include <gtest/gtest.h>

#include "common/error.h"

TEST(Error, CarriesItsMessage) {
    orvo::Error e("something broke");
    EXPECT_STREQ(e.what(), "something broke");
}
