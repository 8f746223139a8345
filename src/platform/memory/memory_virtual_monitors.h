#pragma once
// In-memory virtual monitors that tests steer: physical monitors and displays as the
// test sets them, our own monitors as the engine places them, refusals as scripted.
// Every change is also shown in the display list given at construction. Any thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory/memory_platform.h"
#include "platform/virtual_monitors.h"

namespace orvo::platform {

class MemoryVirtualMonitors : public VirtualMonitors {
public:
    explicit MemoryVirtualMonitors(std::shared_ptr<MemoryDisplayList> list = nullptr);

    std::optional<std::vector<Monitor>> monitors() override;
    std::uint32_t place(const std::string& name, const MonitorRect& rect) override;
    void remove(const std::string& name) override;
    std::optional<ScreenLimit> screenLimit() override;
    void showBackdrop(const std::string& name, BackdropColor color) override;
    std::vector<PhysicalDisplay> physicalDisplays() override;
    std::vector<DisplayMode> modes(std::uint32_t display) override;
    std::optional<int> setModes(const std::map<std::uint32_t, DisplayMode>& modes) override;

    // Steering. The monitors that are not ours, in order (ours follow them).
    void setPhysicalMonitors(std::vector<Monitor> monitors);
    // The displays whose modes can be read, and the modes each offers.
    void setPhysicalDisplays(std::vector<PhysicalDisplay> displays,
                             std::map<std::uint32_t, std::vector<DisplayMode>> offered = {});
    // The system gives a display another mode.
    void changeMode(std::uint32_t display, DisplayMode mode);
    // place() refuses a monitor reaching beyond it as tooLarge (nothing: no limit).
    void setScreenLimit(std::optional<ScreenLimit> limit);
    // monitors() answers nothing while set.
    void failList(bool fail);
    // Every later place() throws this (nothing: they succeed again).
    void refusePlacing(std::optional<VirtualMonitorFailure> failure);
    // setModes() cannot begin while set.
    void refuseConfiguring(bool refuse);

    // Reading: "place ORW-0001 1920,1080 1180x820", "remove ORW-0001",
    // "backdrop ORW-0001 28,31,33" in order.
    std::vector<std::string> calls() const;
    // The mode sets, one map per configuration.
    std::vector<std::map<std::uint32_t, DisplayMode>> configurations() const;
    std::optional<MonitorRect> placed(const std::string& name) const;
    std::optional<BackdropColor> backdrop(const std::string& name) const;
    // The id place() gives the monitor of this name.
    static std::uint32_t idOf(const std::string& name);

private:
    void publish(std::unique_lock<std::mutex>& lock);
    std::vector<Monitor> listLocked() const;

    mutable std::mutex mutex_;
    std::shared_ptr<MemoryDisplayList> list_;
    std::vector<Monitor> physical_;
    std::vector<std::pair<std::string, MonitorRect>> ours_;
    std::map<std::string, BackdropColor> backdrops_;
    std::vector<PhysicalDisplay> displays_;
    std::map<std::uint32_t, std::vector<DisplayMode>> offered_;
    std::optional<ScreenLimit> limit_;
    bool failList_ = false;
    bool refuseConfiguring_ = false;
    std::optional<VirtualMonitorFailure> placeFailure_;
    std::vector<std::string> calls_;
    std::vector<std::map<std::uint32_t, DisplayMode>> configurations_;
};

}  // namespace orvo::platform
