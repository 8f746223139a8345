/*
 * Holds the protocol's fixed byte strings, each built on first use, and maps features to and from
 * their texts.
 */
#include "protocol/wire/orvo_wire.h"

namespace orvo::OrvoWire {

const Bytes& magic() {
    static const Bytes value{'O', 'R', 'W', '1'};
    return value;
}

const Bytes& prologue() {
    static const Bytes value{'O', 'r', 'v', 'o', 'W', 'i', 'n', 'd', 'o', 'w', '/', '1'};
    return value;
}

std::string_view rawValue(Feature f) {
    switch (f) {
    case Feature::blocked: return "blocked";
    case Feature::brightness: return "brightness";
    }
    return "";
}

std::optional<Feature> featureFrom(std::string_view raw) {
    // Searches only allFeatures, so a feature left out of that array is not found even if rawValue
    // knows it.
    for (Feature f : allFeatures)
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

}  // namespace orvo::OrvoWire
