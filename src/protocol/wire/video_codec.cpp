/*
 * Turns a VideoCodec into its text and back, also for JSON; rawValue indexes the name table by
 * enum value, so both must keep one order: hevc is 1 and gives "hevc".
 */
#include "protocol/wire/video_codec.h"

#include "protocol/wire/record_support.h"

namespace orvo {

static constexpr std::string_view names[] = {"h264", "hevc"};

std::string_view rawValue(VideoCodec codec) { return names[static_cast<std::size_t>(codec)]; }

std::optional<VideoCodec> videoCodecFrom(std::string_view raw) { return caseNamed<VideoCodec>(names, raw); }

Json json::Codec<VideoCodec>::write(VideoCodec value) { return Json(std::string(rawValue(value))); }

VideoCodec json::Codec<VideoCodec>::read(const json::Value& value) { return value.rawValue("VideoCodec", videoCodecFrom); }

}  // namespace orvo
