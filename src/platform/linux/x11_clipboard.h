#pragma once
// The X11 CLIPBOARD selection. Another client's text is converted to UTF8_STRING on
// request; our own text is served from a window of ours (TARGETS, UTF8_STRING, STRING,
// INCR for large texts). XFixes tells us of every change of owner.
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/clipboard.h"
#include "platform/linux/x11_connection.h"

namespace orvo::platform {

struct X11ClipboardTimings {
    // How long a read waits for the owner's whole answer.
    std::chrono::milliseconds readLimit{1500};
    // A requestor that takes no chunk of an incremental transfer for this long is dropped.
    std::chrono::milliseconds transferStall{5000};
};

class X11Clipboard : public Clipboard {
public:
    // Texts above this many bytes are not read (and a peer could never send one).
    static constexpr std::size_t kMaxReadBytes = 8 * 1024 * 1024;

    // A null connection has no clipboard: count 0, nothing to read, writes dropped.
    explicit X11Clipboard(std::shared_ptr<X11Connection> connection, X11ClipboardTimings timings = {});
    ~X11Clipboard() override;

    std::int64_t changeCount() override;
    std::optional<std::string> readText() override;
    std::int64_t writeText(std::string text) override;

private:
    struct Selection;
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<Selection> selection_;
    X11ClipboardTimings timings_;
};

}  // namespace orvo::platform
