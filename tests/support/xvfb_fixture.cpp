/*
 * Starts Xvfb on a display number it picks itself, waits for that number and hands it to client
 * programs as DISPLAY. Monitors are added and removed by running xrandr against the server, and
 * the names added are remembered so that setMonitors() can clear them before it lays out a new
 * set.
 */
#include "support/xvfb_fixture.h"

#include <stdexcept>

namespace orvo::test {

namespace {

constexpr int kDisplayFd = 3;

std::string geometry(const TestMonitor& m) {
    // Millimetres for about 96 pixels per inch.
    auto mm = [](int px) { return std::to_string(px * 254 / 960); };
    // xrandr's form is width/mm x height/mm + x + y. A 1920x1080 monitor at 1920,0 gives
    // "1920/508x1080/285+1920+0"; the division drops fractions.
    return std::to_string(m.width) + "/" + mm(m.width) + "x" + std::to_string(m.height) + "/" + mm(m.height) + "+" +
           std::to_string(m.x) + "+" + std::to_string(m.y);
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen) {
    SpawnOptions options;
    options.reportDescriptor = kDisplayFd;
    // It reports every display number it finds taken before it settles on a free one.
    options.discardErrors = true;
    server_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0", screen, "-noreset",
                                 "-nolisten", "tcp"},
        std::move(options));
    auto number = server_->readReportLine(std::chrono::seconds(20));
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not report its display");
    display_ = ":" + *number;
}

XvfbServer::~XvfbServer() = default;

SpawnOptions XvfbServer::clientOptions() const {
    SpawnOptions options;
    options.environment["DISPLAY"] = display_;
    return options;
}

ProgramResult XvfbServer::run(const std::vector<std::string>& argv, SpawnOptions options) const {
    options.environment["DISPLAY"] = display_;
    return runProgram(argv, std::move(options));
}

void XvfbServer::addMonitor(const TestMonitor& monitor, const std::string& output) {
    // The leading "*" tells xrandr to make the monitor primary. It is not part of the name, so the
    // bare name is what is remembered and later deleted.
    std::string name = (monitor.primary ? "*" : "") + monitor.name;
    auto result = run({"xrandr", "--setmonitor", name, geometry(monitor), output});
    if (result.exitCode != 0) throw std::runtime_error("xrandr --setmonitor failed: " + result.output);
    // Reached only after xrandr succeeded, so a failed call leaves no name behind to delete.
    monitorNames_.push_back(monitor.name);
}

void XvfbServer::deleteMonitor(const std::string& name) {
    auto result = run({"xrandr", "--delmonitor", name});
    if (result.exitCode != 0) throw std::runtime_error("xrandr --delmonitor failed: " + result.output);
    std::erase(monitorNames_, name);
}

void XvfbServer::setMonitors(const std::vector<TestMonitor>& monitors) {
    // Walks a copy, because deleteMonitor() erases from monitorNames_ and would upset a loop over
    // the list itself.
    for (auto names = monitorNames_; auto& name : names) deleteMonitor(name);
    // The first monitor takes the output "screen" and the others get none, since an output belongs
    // to one monitor at a time. An empty list just removes the monitors added before.
    for (std::size_t i = 0; i < monitors.size(); ++i) addMonitor(monitors[i], i == 0 ? "screen" : "none");
}

}  // namespace orvo::test
