#pragma once
// What the tablet asks the host to stream, and how.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/wire/json.h"
#include "protocol/wire/record_support.h"
#include "protocol/wire/video_codec.h"

namespace orvo {

// The tablet's view: size in points and pixels per point. Values are not limited.
struct Viewport {
    double width = 0;
    double height = 0;
    double scale = 0;

    friend bool operator==(const Viewport&, const Viewport&) = default;
};

// What to show: an application (its main window, or one window by number), the
// tablet's virtual desktop on the stage, or one display by number.
struct Source {
    struct App {
        std::string bundleID;
        std::optional<std::uint32_t> windowID;
        friend bool operator==(const App&, const App&) = default;
    };
    struct Desktop {
        friend bool operator==(const Desktop&, const Desktop&) = default;
    };
    struct Display {
        std::uint32_t id = 0;
        friend bool operator==(const Display&, const Display&) = default;
    };

    // Alternatives in case order: app, desktop, display.
    std::variant<App, Desktop, Display> value;

    static Source app(std::string bundleID, std::optional<std::uint32_t> windowID = std::nullopt) {
        return Source{App{std::move(bundleID), windowID}};
    }
    static Source desktop() { return Source{Desktop{}}; }
    static Source display(std::uint32_t id) { return Source{Display{id}}; }

    friend bool operator==(const Source&, const Source&) = default;
};

// How to encode the stream.
struct Quality {
    struct ClosedRange {
        double lowerBound;
        double upperBound;
    };

    double bitrateMbps = 0;
    std::int64_t framesPerSecond = 0;
    double resolutionScale = 0;
    VideoCodec codec = VideoCodec::h264;
    bool showsMenuBar = false;

    static const Quality smooth;
    static const Quality balanced;  // the default
    static const Quality sharp;
    static constexpr ClosedRange bitrateRange{2.0, 80.0};
    static constexpr std::array<std::int64_t, 3> frameRates{30, 60, 120};
    static constexpr std::array<double, 3> resolutionScales{1.0, 0.75, 0.5};

    // A copy the host can use: the frame rate moved to the nearest of frameRates
    // (a tie goes to the lower), the bit rate into bitrateRange and the resolution
    // scale into 0.25...1.0; codec and menu bar unchanged.
    Quality clamped() const;

    friend bool operator==(const Quality&, const Quality&) = default;
};

inline constexpr Quality Quality::smooth{6.0, 60, 1.0, VideoCodec::h264, false};
inline constexpr Quality Quality::balanced{15.0, 60, 1.0, VideoCodec::h264, false};
inline constexpr Quality Quality::sharp{30.0, 60, 1.0, VideoCodec::h264, false};

template <>
struct json::Fields<Viewport> {
    static constexpr auto list =
        std::tuple{field("width", &Viewport::width), field("height", &Viewport::height), field("scale", &Viewport::scale)};
};

template <>
struct json::Fields<Source::App> {
    static constexpr auto list = std::tuple{field("bundleID", &Source::App::bundleID), field("windowID", &Source::App::windowID)};
};

template <>
struct json::Fields<Source::Desktop> {
    static constexpr auto list = std::tuple{};
};

template <>
struct json::Fields<Source::Display> {
    static constexpr auto list = std::tuple{field("id", &Source::Display::id)};
};

template <>
struct json::Cases<Source> {
    static constexpr std::string_view names[] = {"app", "desktop", "display"};
};

template <>
struct json::Fields<Quality> {
    static constexpr auto list = std::tuple{
        field("bitrateMbps", &Quality::bitrateMbps),         field("framesPerSecond", &Quality::framesPerSecond),
        field("resolutionScale", &Quality::resolutionScale), field("codec", &Quality::codec),
        field("showsMenuBar", &Quality::showsMenuBar),
    };
};

}  // namespace orvo

template <>
struct std::hash<orvo::Viewport> : orvo::FieldHash<orvo::Viewport> {};
template <>
struct std::hash<orvo::Source> : orvo::CaseHash<orvo::Source> {};
template <>
struct std::hash<orvo::Quality> : orvo::FieldHash<orvo::Quality> {};
