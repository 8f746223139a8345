// The homes of the windows on the stage, kept in a file of the data folder while any are
// there, so that the start after a crash can send them home: without it they would stay
// on every desktop at the stage's place, which nothing shows once the program is gone.

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "hostkit/stage/live_stage_controller.h"
#include "protocol/wire/json.h"

namespace orvo {

namespace {

// One window and its home as the file keeps it.
struct KeptHome {
    std::uint32_t window = 0;
    std::int32_t pid = 0;
    double x = 0, y = 0, width = 0, height = 0;
    std::optional<std::uint64_t> desktop;
    bool everyDesktop = false, maximized = false, fullScreen = false, minimized = false;
};

}  // namespace

template <>
struct json::Fields<KeptHome> {
    static constexpr auto list =
        std::tuple{json::field("window", &KeptHome::window),   json::field("pid", &KeptHome::pid),
                   json::field("x", &KeptHome::x),             json::field("y", &KeptHome::y),
                   json::field("width", &KeptHome::width),     json::field("height", &KeptHome::height),
                   json::field("desktop", &KeptHome::desktop), json::field("everyDesktop", &KeptHome::everyDesktop),
                   json::field("maximized", &KeptHome::maximized), json::field("fullScreen", &KeptHome::fullScreen),
                   json::field("minimized", &KeptHome::minimized)};
};

void LiveStageController::keepHomes() {
    const auto& path = parts_.homesFile;
    if (path.empty()) return;
    std::vector<KeptHome> kept;
    for (const auto* list : {&placed_, &travelling_}) {
        for (const auto& p : *list) {
            const Home& h = p.home;
            kept.push_back({p.window.number(), p.window.pid(), h.frame.minX(), h.frame.minY(), h.frame.width(),
                            h.frame.height(), h.space, h.everyDesktop, h.maximized, h.fullScreen, h.minimized});
        }
    }
    try {
        if (kept.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        } else {
            writeFileAtomically(path, json::encode(kept));
        }
    } catch (const std::exception& e) {
        Logger::host().error("Could not keep the homes of the windows on the stage: {}", e.what());
    }
}

std::vector<LiveStageController::Placed> LiveStageController::leftByCrash() {
    std::vector<Placed> left;
    const auto& path = parts_.homesFile;
    if (path.empty()) return left;
    std::vector<KeptHome> kept;
    try {
        const auto text = readFileIfPresent(path);
        if (!text) return left;
        kept = json::decode<std::vector<KeptHome>>(*text);
    } catch (const std::exception& e) {
        Logger::host().error("The homes of windows left on the stage cannot be read: {}", e.what());
        setAsideUnreadable(path);
        return left;
    }
    for (const auto& k : kept) {
        // The same window of the same process: a window id may have been given to another since.
        AXWindow window(parts_.windows, k.window, k.pid);
        if (!serverWindow(window)) continue;
        if (std::any_of(left.begin(), left.end(), [&](const Placed& p) { return p.window == window; })) continue;
        left.push_back({window, Home{Rect::make(k.x, k.y, k.width, k.height), k.desktop, k.everyDesktop, k.maximized,
                                     k.fullScreen, k.minimized}});
    }
    std::error_code ignored;
    if (left.empty()) std::filesystem::remove(path, ignored);
    return left;
}

}  // namespace orvo
