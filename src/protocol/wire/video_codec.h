#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/wire/record_support.h"

namespace orvo {

// The video codec of a stream. Its raw value is its name.
enum class VideoCodec : std::uint8_t { h264, hevc };

inline constexpr VideoCodec allVideoCodecs[] = {VideoCodec::h264, VideoCodec::hevc};

template <>
struct RawTexts<VideoCodec> {
    static constexpr std::string_view type = "VideoCodec";
    static constexpr std::string_view texts[] = {"h264", "hevc"};
};

// Exact, case-sensitive match of the raw value; nothing for any other text.
constexpr std::optional<VideoCodec> videoCodecFrom(std::string_view raw) { return caseWithText<VideoCodec>(raw); }

}  // namespace orvo
