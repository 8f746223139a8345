#pragma once
// The stage controller's side of presenting, recording each call.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hostkit/stage/stage_presenter.h"

namespace orvo::test {

// The fit asks the window for the area and answers what the test scripted.
class RecordingStage : public PresentingStage {
public:
    RecordingStage(std::optional<Rect> stage, Rect area) : stage(stage), area(area) {}
    std::optional<Rect> stageBounds() const override { return stage; }
    Rect windowArea() const override { return area; }
    bool isPlaced(const AXWindow& window) const override {
        return std::any_of(placed.begin(), placed.end(), [&](auto& p) { return p.first == window; });
    }
    std::optional<Home> rememberedHome(std::uint32_t number) const override {
        auto it = homes.find(number);
        if (it == homes.end()) return std::nullopt;
        return it->second;
    }
    Rect fallbackFrame(Size size) const override { return Rect::make(200, 100, size.width, size.height); }
    std::optional<Rect> frameBeforeMonitorChange(const AXWindow& window) const override {
        auto it = framesBefore.find(window.number());
        if (it == framesBefore.end()) return std::nullopt;
        return it->second;
    }
    void forgetTrip(const AXWindow& window) override { calls.push_back("forget " + std::to_string(window.number())); }
    void place(const AXWindow& window, const Home& home) override { placed.emplace_back(window, home); }
    void noteFocus(std::int32_t pid) override { calls.push_back("noteFocus " + std::to_string(pid)); }
    asio::awaitable<Fit> fit(AXWindow window) override {
        calls.push_back("fit " + std::to_string(window.number()));
        window.setFrame(area);
        co_return scriptedFit;
    }
    std::optional<AXWindow> currentWindow() const override { return current; }
    void setCurrentWindow(const AXWindow& window) override { current = window; }
    void restore(const AXWindow& window) override {
        calls.push_back("restore " + std::to_string(window.number()));
        std::erase_if(placed, [&](auto& p) { return p.first == window; });
    }
    void watch(std::int32_t pid) override { calls.push_back("watch " + std::to_string(pid)); }

    std::optional<Rect> stage;
    Rect area;
    std::vector<std::pair<AXWindow, Home>> placed;
    std::map<std::uint32_t, Rect> framesBefore;
    std::map<std::uint32_t, Home> homes;
    std::optional<AXWindow> current;
    std::vector<std::string> calls;
    Fit scriptedFit;
};

}  // namespace orvo::test
