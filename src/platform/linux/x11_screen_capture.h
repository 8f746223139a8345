#pragma once
// Screen capture on X11, on an X connection and a thread of its own, so that its round
// trips never hold up the shared event connection. A display is a RandR monitor, its
// number the monitor's name atom. Each stream copies its rectangle of the root window
// through MIT-SHM when something changed: the root's damage (fetched and subtracted just
// before each copy, so that a change during the copy brings another), a pointer or cursor
// change inside the rectangle, and twice after every start and update; never more often
// than its frame interval, never when nothing changed. The XFixes cursor is drawn into the
// copy, which swscale then scales and converts to I420 on the same thread. The screen's
// pixels are read as its root visual lays them out (16, 24, 30 and 32 bits); a start on a
// screen of any other kind fails. A monitor that goes away, or a failed connection, ends
// the stream as the system's stop.
#include <chrono>
#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace orvo::platform {

struct X11ScreenCaptureOptions {
    std::string display;        // empty: $DISPLAY
    int conversionThreads = 4;  // swscale's slices
    // Each round trip to the server, and each connection: a server that holds back its
    // answer (another client's grab) costs at most this, then the connection is given up
    // and made again at the next start.
    std::chrono::milliseconds roundTripLimit{2000};
};

class X11ScreenCapture final : public ScreenCapture {
public:
    // Nothing when the display cannot be opened (within the round-trip limit) or lacks
    // RandR 1.5, MIT-SHM, DAMAGE or XFixes 2.
    static std::shared_ptr<X11ScreenCapture> open(const X11ScreenCaptureOptions& options = {});
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    void displays(std::function<void(std::exception_ptr, std::vector<std::uint32_t>)> done) override;
    std::shared_ptr<ScreenStream> makeStream(std::uint32_t display, ScreenStreamConfiguration configuration,
                                             ScreenStreamOutput output) override;

    struct Loop;

private:
    explicit X11ScreenCapture(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
    std::shared_ptr<Loop> loop_;
};

}  // namespace orvo::platform
