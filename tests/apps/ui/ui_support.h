#pragma once
// What the window tests share: one offscreen QApplication, a model the test sets by
// hand, a clock the test moves, and screenshots saved as PNG files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <QWindow>

#include "support/paths.h"
#include "ui/host_model.h"
#include "ui/pairing_panel.h"

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace orvo::test {

inline QApplication& qtApp() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test_apps_ui";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Runs posted Qt work until `ready` holds or the limit passes.
inline bool processUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Until the window is on the (offscreen) screen and its expose has been handled.
inline bool waitExposed(QWidget* window) {
    return processUntil([&] { return window && window->windowHandle() && window->windowHandle()->isExposed(); });
}

// Saves the widget's picture under the build tree's screenshots folder; returns the picture.
inline QImage screenshot(QWidget& widget, const std::string& name) {
    const QImage image = widget.grab().toImage();
    const auto folder = binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
    return image;
}

// Colours match within a small tolerance per channel (antialiasing, rounding).
inline bool near(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The colour of a widget's centre in a screenshot of its window.
inline QColor colourAtCentre(const QImage& image, QWidget& window, QWidget& child) {
    const QPoint at = child.mapTo(&window, child.rect().center());
    return image.pixelColor(at * image.devicePixelRatio());
}

class FakeHostModel final : public ui::HostModel {
public:
    void set(ui::HostSnapshot s) { publish(std::move(s)); }
    void edit(const std::function<void(ui::HostSnapshot&)>& change) {
        ui::HostSnapshot s = snapshot();
        change(s);
        publish(std::move(s));
    }

    void refresh() override { calls.push_back("refresh"); }
    void disconnectActiveSession() override { calls.push_back("disconnect"); }
    void installDriver() override { calls.push_back("installDriver"); }
    void uninstallDriver() override { calls.push_back("uninstallDriver"); }
    void removeTrusted(Bytes) override { calls.push_back("removeTrusted"); }
    void removeBlocked(Bytes) override { calls.push_back("removeBlocked"); }
    void openPermissionSettings(Permissions::Field f) override {
        calls.push_back(f == &HostPermissions::screenRecording ? "openSettings screenRecording"
                                                               : "openSettings accessibility");
    }
    void checkForUpdates() override { calls.push_back("checkForUpdates"); }
    void quit() override { calls.push_back("quit"); }
    bool opensAtLogin() override { return login; }
    bool setOpensAtLogin(bool on) override {
        login = on;
        return true;
    }

    std::vector<std::string> calls;
    bool login = false;
};

// Device names that try to break out of their line: line breaks, separators, a huge
// name, bidi overrides, a fake pairing block.
inline std::vector<std::pair<std::string, std::string>> hostileNames() {
    std::string lines60, long10k;
    for (int i = 0; i < 60; ++i) lines60 += "第 " + std::to_string(i) + " 行\n";
    for (int i = 0; i < 10000; ++i) long10k += "W";
    return {
        {"60 lines", lines60},
        {"line separators", "Anna\xe2\x80\xa8\xe2\x80\xa8\xe2\x80\xa8" "999 999\xe2\x80\xa9" "iPad"},
        {"10,000 characters without a space", long10k},
        {"a right-to-left override", "\xe2\x80\xae" "daPi \xe2\x81\xa6" "654 321\xe2\x81\xa9"},
        {"a fake code block",
         "X」控制这台 Mac？\n请确认 iPad 上显示的配对码与下面相同。\n\n111 111\n\n设备指纹 0000\n\n允许「Anna 的 iPad"},
    };
}

// A peer's text as shown: one line without separators or bidi controls, and short.
inline void expectOneShortLine(const QString& shown) {
    for (QChar bad : {QChar('\n'), QChar('\r'), QChar(0x2028), QChar(0x2029), QChar(0x202e), QChar(0x2066),
                      QChar(0x2069)})
        EXPECT_FALSE(shown.contains(bad)) << shown.toStdString();
    EXPECT_LE(shown.toUcs4().size(), 64) << shown.toStdString();
}

// Delayed calls that run when the test moves the time on.
class ManualClock final : public ui::PromptClock {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> call) override {
        pending.push_back({now + delay, std::move(call)});
    }
    void advance(std::chrono::milliseconds by) {
        const auto until = now + by;
        for (;;) {
            auto next = std::min_element(pending.begin(), pending.end(),
                                         [](const Entry& a, const Entry& b) { return a.due < b.due; });
            if (next == pending.end() || next->due > until) break;
            now = next->due;
            auto call = std::move(next->call);
            pending.erase(next);
            call();
        }
        now = until;
    }

    struct Entry {
        std::chrono::milliseconds due;
        std::function<void()> call;
    };
    std::chrono::milliseconds now{0};
    std::vector<Entry> pending;
};

}  // namespace orvo::test
