/*
 * Pins the protocol's fixed values, the exact spelling of feature names and the way wire errors
 * compare, so that a change which would break the other end of a connection fails here.
 */
#include <gtest/gtest.h>

#include "protocol/wire/orvo_wire.h"
#include "protocol/wire/wire_error.h"

using namespace orvo;

TEST(OrvoWire, FeatureFromTextIsExact) {
    EXPECT_EQ(OrvoWire::featureFrom("blocked"), OrvoWire::Feature::blocked);
    EXPECT_EQ(OrvoWire::featureFrom("brightness"), OrvoWire::Feature::brightness);
    // Upper and lower case matter, and an unknown name gives nothing instead of an error.
    EXPECT_EQ(OrvoWire::featureFrom("Blocked"), std::nullopt);
    EXPECT_EQ(OrvoWire::featureFrom(""), std::nullopt);
}

TEST(OrvoWire, ConstantsAreTheProtocols) {
    EXPECT_EQ(std::string(OrvoWire::magic().begin(), OrvoWire::magic().end()), "ORW1");
    EXPECT_EQ(std::string(OrvoWire::prologue().begin(), OrvoWire::prologue().end()), "OrvoWindow/1");
    EXPECT_EQ(OrvoWire::protocolVersion, 2);
    EXPECT_EQ(OrvoWire::defaultPort, 47420);
}

TEST(WireError, EqualityByCaseAndByte) {
    EXPECT_EQ(WireError::unknownMessageKind(1), WireError::unknownMessageKind(1));
    EXPECT_NE(WireError::unknownMessageKind(1), WireError::unknownMessageKind(2));
    // The byte is the same, but the case differs, and both take part in equality.
    EXPECT_NE(WireError::unknownMessageKind(1), WireError::unknownCodec(1));
    EXPECT_EQ(WireError::truncated(), WireError::truncated());
    EXPECT_NE(WireError::truncated(), WireError::tooLarge());
    EXPECT_STREQ(WireError::unknownCodec(7).what(), "WireError.unknownCodec(7)");
}
