#pragma once
// Carries clipboard text between the desktop and the tablet. A poll on the main
// executor sends text that another program put on the clipboard; the tablet's text is
// written so that the next poll does not send it back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

struct ClipboardTimings {
    std::chrono::milliseconds pollInterval{1000};
};

// Hold it in a std::shared_ptr: its poll refers to it weakly.
class ClipboardBridge : public std::enable_shared_from_this<ClipboardBridge> {
public:
    // Longest text carried either way, in UTF-16 code units.
    static constexpr std::size_t maxLength = 1'000'000;

    // Text already on the clipboard now is not sent.
    ClipboardBridge(Executor main, std::shared_ptr<platform::Clipboard> clipboard,
                    std::function<void(std::string)> send, ClipboardTimings timings = {});
    ~ClipboardBridge();

    // Main executor, all three.
    void start();
    void write(std::string text);
    void stop();

private:
    void poll();

    Executor main_;
    std::shared_ptr<platform::Clipboard> clipboard_;
    std::function<void(std::string)> send_;
    ClipboardTimings timings_;
    std::int64_t lastChange_;
    Task<void> timer_;
    std::uint64_t round_ = 0;
};

}  // namespace orvo
