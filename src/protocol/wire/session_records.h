#pragma once
// The records that open, pair and run a session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/catalog_records.h"
#include "protocol/wire/json.h"
#include "protocol/wire/orvo_wire.h"
#include "protocol/wire/record_support.h"
#include "protocol/wire/stream_request.h"
#include "protocol/wire/video_codec.h"

namespace orvo {

// The tablet's audio choices.
struct AudioSettings {
    bool playback = false;   // send the host's sound to the tablet
    bool mutesHost = false;  // meanwhile mute the host's own output
    bool microphone = false; // play the tablet's microphone into the virtual microphone

    static const AudioSettings standard;

    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

inline constexpr AudioSettings AudioSettings::standard{true, true, false};

// The virtual microphone as the host sees it.
struct AudioState {
    bool microphoneInstalled = false;
    bool microphoneInUse = false;   // some application records from it
    bool microphoneActive = false;  // the tablet's microphone is being played into it

    friend bool operator==(const AudioState&, const AudioState&) = default;
};

// Whether the host may record the screen and control other applications.
struct HostPermissions {
    bool screenRecording = false;
    bool accessibility = false;

    bool allGranted() const { return screenRecording && accessibility; }

    friend bool operator==(const HostPermissions&, const HostPermissions&) = default;
};

// "HostPermissions(screenRecording: true, accessibility: false)"
std::string describe(const HostPermissions& permissions);

// A rectangle in fractions of the streamed area, y growing downward. Values are
// not limited.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

// The tablet's greeting, the first message of a session connection.
struct Hello {
    std::int64_t protocolVersion = 0;
    std::string deviceName;
    std::string deviceModel;
    Viewport viewport;
    Quality quality;
    AudioSettings audio;
    // Feature names; ones this host does not know may appear and mean nothing.
    std::optional<std::vector<std::string>> features;

    Hello() = default;
    // The list is stored as raw texts, and is present even when empty.
    Hello(std::int64_t protocolVersion, std::string deviceName, std::string deviceModel, Viewport viewport,
          Quality quality, AudioSettings audio, const std::vector<OrvoWire::Feature>& features);

    bool supports(OrvoWire::Feature feature) const;
};

// The host's answer that opens a session.
struct Welcome {
    std::string hostName;
    std::int64_t protocolVersion = 0;
    HostPermissions permissions;
    std::vector<DisplayInfo> displays;
    // Each "address:port", in the host's order.
    std::optional<std::vector<std::string>> addresses;
    std::optional<std::vector<std::string>> features;

    Welcome() = default;
    // The feature list is stored as raw texts, and is present even when empty.
    Welcome(std::string hostName, std::int64_t protocolVersion, HostPermissions permissions,
            std::vector<DisplayInfo> displays, std::optional<std::vector<std::string>> addresses,
            const std::vector<OrvoWire::Feature>& features);

    bool supports(OrvoWire::Feature feature) const;
};

enum class PairingState : std::uint8_t { awaitingApproval, approved, rejected, blocked, busy };

template <>
struct RawTexts<PairingState> {
    static constexpr std::string_view type = "PairingState";
    static constexpr std::string_view texts[] = {"awaitingApproval", "approved", "rejected", "blocked", "busy"};
};

constexpr std::optional<PairingState> pairingStateFrom(std::string_view raw) { return caseWithText<PairingState>(raw); }

// Why a source request could be met only in part or not at all.
enum class SourceNote : std::uint8_t {
    windowSizeLimited,
    appHasNoWindow,
    appNotFound,
    screenLocked,
    missingScreenRecording,
    missingAccessibility,
    captureFailed,
};

template <>
struct RawTexts<SourceNote> {
    static constexpr std::string_view type = "SourceNote";
    static constexpr std::string_view texts[] = {
        "windowSizeLimited",      "appHasNoWindow",       "appNotFound",   "screenLocked",
        "missingScreenRecording", "missingAccessibility", "captureFailed",
    };
};

constexpr std::optional<SourceNote> sourceNoteFrom(std::string_view raw) { return caseWithText<SourceNote>(raw); }

// What the host now streams.
struct SourceState {
    std::optional<Source> source;  // the request this report is about
    std::int64_t pixelWidth = 0;   // of the video sent; 0 when nothing is captured
    std::int64_t pixelHeight = 0;
    double contentWidth = 0;  // points of the captured area; 0 when nothing is captured
    double contentHeight = 0;
    std::optional<std::string> title;
    std::optional<SourceNote> note;

    SourceState() = default;
    SourceState(std::optional<Source> source, std::int64_t pixelWidth, std::int64_t pixelHeight, double contentWidth,
                double contentHeight, std::optional<std::string> title, std::optional<SourceNote> note = std::nullopt)
        : source(std::move(source)),
          pixelWidth(pixelWidth),
          pixelHeight(pixelHeight),
          contentWidth(contentWidth),
          contentHeight(contentHeight),
          title(std::move(title)),
          note(note) {}

    friend bool operator==(const SourceState&, const SourceState&) = default;
};

// The tablet's acknowledgement of one decoded video frame.
struct FrameAck {
    std::uint64_t frame = 0;  // the frame's number
    std::uint32_t decodeMicros = 0;
};

// Streaming statistics for the interval since the previous report.
struct HostStats {
    double capturedFPS = 0;
    double encodedFPS = 0;
    double encodeMillis = 0;  // mean per encoded frame; 0 when none was encoded
    double sentMbps = 0;
    std::int64_t skippedFrames = 0;
    VideoCodec codec = VideoCodec::h264;

    friend bool operator==(const HostStats&, const HostStats&) = default;
};

template <>
struct json::Fields<AudioSettings> {
    static constexpr auto list = std::tuple{field("playback", &AudioSettings::playback),
                                            field("mutesHost", &AudioSettings::mutesHost),
                                            field("microphone", &AudioSettings::microphone)};
};

template <>
struct json::Fields<AudioState> {
    static constexpr auto list = std::tuple{field("microphoneInstalled", &AudioState::microphoneInstalled),
                                            field("microphoneInUse", &AudioState::microphoneInUse),
                                            field("microphoneActive", &AudioState::microphoneActive)};
};

template <>
struct json::Fields<HostPermissions> {
    static constexpr auto list = std::tuple{field("screenRecording", &HostPermissions::screenRecording),
                                            field("accessibility", &HostPermissions::accessibility)};
};

template <>
struct json::Fields<NormalizedRect> {
    static constexpr auto list = std::tuple{field("x", &NormalizedRect::x), field("y", &NormalizedRect::y),
                                            field("width", &NormalizedRect::width),
                                            field("height", &NormalizedRect::height)};
};

template <>
struct json::Fields<Hello> {
    static constexpr auto list = std::tuple{
        field("protocolVersion", &Hello::protocolVersion), field("deviceName", &Hello::deviceName),
        field("deviceModel", &Hello::deviceModel),         field("viewport", &Hello::viewport),
        field("quality", &Hello::quality),                 field("audio", &Hello::audio),
        field("features", &Hello::features),
    };
};

template <>
struct json::Fields<Welcome> {
    static constexpr auto list = std::tuple{
        field("hostName", &Welcome::hostName),   field("protocolVersion", &Welcome::protocolVersion),
        field("permissions", &Welcome::permissions), field("displays", &Welcome::displays),
        field("addresses", &Welcome::addresses), field("features", &Welcome::features),
    };
};

template <>
struct json::Fields<SourceState> {
    static constexpr auto list = std::tuple{
        field("source", &SourceState::source),           field("pixelWidth", &SourceState::pixelWidth),
        field("pixelHeight", &SourceState::pixelHeight), field("contentWidth", &SourceState::contentWidth),
        field("contentHeight", &SourceState::contentHeight), field("title", &SourceState::title),
        field("note", &SourceState::note),
    };
};

template <>
struct json::Fields<FrameAck> {
    static constexpr auto list =
        std::tuple{field("frame", &FrameAck::frame), field("decodeMicros", &FrameAck::decodeMicros)};
};

template <>
struct json::Fields<HostStats> {
    static constexpr auto list = std::tuple{
        field("capturedFPS", &HostStats::capturedFPS),   field("encodedFPS", &HostStats::encodedFPS),
        field("encodeMillis", &HostStats::encodeMillis), field("sentMbps", &HostStats::sentMbps),
        field("skippedFrames", &HostStats::skippedFrames), field("codec", &HostStats::codec),
    };
};

}  // namespace orvo

template <>
struct std::hash<orvo::AudioSettings> : orvo::FieldHash<orvo::AudioSettings> {};
template <>
struct std::hash<orvo::AudioState> : orvo::FieldHash<orvo::AudioState> {};
template <>
struct std::hash<orvo::HostPermissions> : orvo::FieldHash<orvo::HostPermissions> {};
template <>
struct std::hash<orvo::NormalizedRect> : orvo::FieldHash<orvo::NormalizedRect> {};
template <>
struct std::hash<orvo::SourceState> : orvo::FieldHash<orvo::SourceState> {};
template <>
struct std::hash<orvo::HostStats> : orvo::FieldHash<orvo::HostStats> {};
