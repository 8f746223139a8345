#pragma once
// A desktop for the program's windows: a private Xvfb with openbox managing it. Only the
// processes started here are stopped.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QRect>

#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {

class OpenboxSession {
public:
    OpenboxSession() : xvfb_("1600x1000x24") {
        auto options = xvfb_.clientOptions();
        options.discardErrors = true;
        options.environment["HOME"] = home();
        openbox_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, options);
        // Ready once it has claimed the screen (_NET_SUPPORTING_WM_CHECK set on the root).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (xvfb_.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, quiet()).output.find("window id") ==
               std::string::npos) {
            if (!openbox_->running() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("openbox did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const XvfbServer& xvfb() const { return xvfb_; }
    const std::string& display() const { return xvfb_.display(); }

    // Visible windows whose title is `name`, with their frames on the screen.
    std::vector<std::pair<std::string, QRect>> windows(const std::string& name) const {
        std::vector<std::pair<std::string, QRect>> out;
        auto ids = xvfb_.run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, quiet()).output;
        std::istringstream lines(ids);
        std::string id;
        while (std::getline(lines, id)) {
            if (id.empty()) continue;
            auto info = xvfb_.run({"xwininfo", "-id", id}, quiet()).output;
            auto value = [&](const std::string& key) {
                auto at = info.find(key);
                return at == std::string::npos ? -1 : std::stoi(info.substr(at + key.size()));
            };
            out.push_back({id, QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
                                     value("Height:"))});
        }
        return out;
    }

    // The screen as a PNG saved under `path`, and as an image.
    QImage screenshot(const std::string& path) const {
        xvfb_.run({"import", "-window", "root", path}, quiet());
        return QImage(QString::fromStdString(path));
    }

    void click(QPoint at) const {
        xvfb_.run({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"}, quiet());
    }

    static SpawnOptions quiet() {
        SpawnOptions o;
        o.captureOutput = true;
        o.discardErrors = true;
        return o;
    }

private:
    static std::string home() {
        const char* h = std::getenv("HOME");
        return h ? h : "/tmp";
    }

    XvfbServer xvfb_;
    std::unique_ptr<SpawnedProcess> openbox_;
};

}  // namespace orvo::test
