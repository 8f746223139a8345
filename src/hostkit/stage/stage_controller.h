#pragma once
// The stage as the server and the session use it: a virtual display of the program's
// own, sized to the tablet's view, onto which application windows are brought and from
// which they are sent home. Everything here runs on the main executor.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "hostkit/stage/stage_failure.h"
#include "hostkit/stage/stream_geometry.h"
#include "media/geometry.h"
#include "protocol/wire/session_records.h"
#include "protocol/wire/stream_request.h"

namespace orvo {

class StageController {
public:
    // The stage's answer when it brought an application window onto the stage.
    struct Presentation {
        std::optional<std::string> title;
        // missingAccessibility, appNotFound, appHasNoWindow or windowSizeLimited.
        std::optional<SourceNote> note;
        // Present when the window stayed larger than the stage's window area: the size
        // in points that a larger stage needs.
        std::optional<Size> needsMinimum;

        friend bool operator==(const Presentation&, const Presentation&) = default;
    };

    virtual ~StageController() = default;

    // Makes the stage display (1180 x 820 points) unless it exists. Never throws; a
    // failure is logged ("Could not make the stage display: ...") and leaves no display.
    virtual asio::awaitable<void> prepare() = 0;
    // One step of the server's 1-second upkeep. Never fails.
    virtual void settleWindows() = 0;
    // Upkeep while no session exists: the pointer and other applications' windows
    // are moved off the stage.
    virtual void guardIdle() = 0;
    // Moves the stage beyond the far corner of all other displays, and the windows on
    // it with it; true when it moved (what is streamed from it is then elsewhere).
    virtual bool keepAwayFromPhysicalDisplays() = 0;
    // Sends every placed window home and gives the focus back.
    virtual asio::awaitable<void> sendAllHome() = 0;
    // Takes the placed windows off the stage at once; they travel home in a task of their own.
    virtual void clearStage() = 0;
    // Shutdown: everything home, the stage display removed.
    virtual asio::awaitable<void> remove() = 0;

    // Sizes the stage for the tablet's view and returns what to stream: the whole
    // stage (desktop) or its window area (an application window, taking windowMinimum
    // into account). Pixel sizes are even and at least 16. Throws StageFailure.
    virtual asio::awaitable<StreamGeometry> layout(Viewport viewport, Quality quality, bool desktop) = 0;
    // Brings the application's window (that one, else its main window; the application
    // is launched when it is not running) onto the stage area of the last layout. Never fails.
    virtual asio::awaitable<Presentation> present(std::string bundleID, std::optional<std::uint32_t> windowID) = 0;

    // Set by the session: absent for a new source, a presentation's needsMinimum
    // before the second pass; the next window layout enlarges the stage to fit it.
    const std::optional<Size>& windowMinimum() const { return windowMinimum_; }
    void setWindowMinimum(std::optional<Size> minimum) { windowMinimum_ = minimum; }

protected:
    std::optional<Size> windowMinimum_;
};

}  // namespace orvo
