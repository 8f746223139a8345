#pragma once
// What the tablet can choose from: displays, running applications with their
// windows, installed applications. Lists of them compare element by element in
// order, so the host resends a list only when it changed.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire/json.h"
#include "protocol/wire/record_support.h"

namespace orvo {

// One display; identified by id, the system's display number.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    double width = 0;   // points
    double height = 0;  // points
    double scale = 0;   // pixels per point
    bool isMain = false;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// One window of a running application; identified by id, its window number.
struct WindowInfo {
    std::uint32_t id = 0;
    std::string title;

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One running application with the windows the tablet may choose.
struct AppInfo {
    std::string bundleID;
    std::string name;
    bool isActive = false;
    std::vector<WindowInfo> windows;

    const std::string& id() const { return bundleID; }
    friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// One installed application.
struct InstalledApp {
    std::string bundleID;
    std::string name;

    const std::string& id() const { return bundleID; }
    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

template <>
struct json::Fields<DisplayInfo> {
    static constexpr auto list = std::tuple{
        field("id", &DisplayInfo::id),         field("name", &DisplayInfo::name),   field("width", &DisplayInfo::width),
        field("height", &DisplayInfo::height), field("scale", &DisplayInfo::scale), field("isMain", &DisplayInfo::isMain),
    };
};

template <>
struct json::Fields<WindowInfo> {
    static constexpr auto list = std::tuple{field("id", &WindowInfo::id), field("title", &WindowInfo::title)};
};

template <>
struct json::Fields<AppInfo> {
    static constexpr auto list = std::tuple{
        field("bundleID", &AppInfo::bundleID),
        field("name", &AppInfo::name),
        field("isActive", &AppInfo::isActive),
        field("windows", &AppInfo::windows),
    };
};

template <>
struct json::Fields<InstalledApp> {
    static constexpr auto list = std::tuple{field("bundleID", &InstalledApp::bundleID), field("name", &InstalledApp::name)};
};

}  // namespace orvo

template <>
struct std::hash<orvo::DisplayInfo> : orvo::FieldHash<orvo::DisplayInfo> {};
template <>
struct std::hash<orvo::WindowInfo> : orvo::FieldHash<orvo::WindowInfo> {};
template <>
struct std::hash<orvo::AppInfo> : orvo::FieldHash<orvo::AppInfo> {};
template <>
struct std::hash<orvo::InstalledApp> : orvo::FieldHash<orvo::InstalledApp> {};
