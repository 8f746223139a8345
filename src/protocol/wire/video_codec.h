#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/wire/json.h"

namespace orvo {

// The video codec of a stream. Its raw value is its name.
enum class VideoCodec : std::uint8_t { h264, hevc };

inline constexpr VideoCodec allVideoCodecs[] = {VideoCodec::h264, VideoCodec::hevc};

std::string_view rawValue(VideoCodec codec);
// Exact, case-sensitive match of the raw value; nothing for any other text.
std::optional<VideoCodec> videoCodecFrom(std::string_view raw);

template <>
struct json::Codec<VideoCodec> {
    static Json write(VideoCodec value);
    static VideoCodec read(const json::Value& value);
};

}  // namespace orvo
