#pragma once
// Applications that tests list by hand: installed ones, windows named by their class
// name, icons, and the programs asked to open (which start nothing). Any thread.
#include <map>
#include <mutex>

#include "platform/applications.h"

namespace orvo::platform {

class MemoryApplications : public Applications {
public:
    explicit MemoryApplications(std::shared_ptr<WindowSystem> windows) : windows_(std::move(windows)) {}

    std::vector<InstalledApplication> installed() override;
    // The window's application id when it has one, else its class name.
    std::optional<std::string> identify(const WindowDescription& window) override;
    std::string name(const std::string& id, const WindowDescription& window) override;
    std::vector<RunningApplication> running(const std::string& id) override;
    // Answers the pid set for the id, and records the id.
    std::optional<std::int32_t> open(const std::string& id) override;
    std::optional<Bytes> iconPNG(const std::string& id, int size) override;

    void setInstalled(std::vector<InstalledApplication> apps);
    void setIcon(const std::string& id, Bytes png);
    void setOpenedPid(const std::string& id, std::int32_t pid);
    std::vector<std::string> opened();

private:
    std::shared_ptr<WindowSystem> windows_;
    std::mutex mutex_;
    std::vector<InstalledApplication> installed_;
    std::map<std::string, Bytes> icons_;
    std::map<std::string, std::int32_t> openPids_;
    std::vector<std::string> opened_;
};

}  // namespace orvo::platform
