#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace orvo::OrvoWire {

inline constexpr std::int64_t protocolVersion = 2;
inline constexpr std::uint16_t defaultPort = 47420;
inline constexpr std::string_view bonjourType = "_orvowindow._tcp";
inline constexpr std::string_view bonjourFingerprintKey = "fp";

// "ORW1", sent first by the connecting side.
const Bytes& magic();
// "OrvoWindow/1", the Noise prologue on both sides.
const Bytes& prologue();

// Optional features the two ends announce in hello and welcome.
enum class Feature { blocked, brightness };

inline constexpr Feature allFeatures[] = {Feature::blocked, Feature::brightness};

std::string_view rawValue(Feature f);
// Exact, case-sensitive match of the raw value; nothing for any other text.
std::optional<Feature> featureFrom(std::string_view raw);

}  // namespace orvo::OrvoWire
