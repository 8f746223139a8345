#pragma once
// In-memory stage parts that tests steer: they record every call, answer as scripted,
// and can hold an asynchronous call until the test releases it. Calls come from the
// main executor; the steering and reading methods may be used from any thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "hostkit/stage/display_mode_keeper.h"
#include "hostkit/stage/stage_controller.h"
#include "hostkit/stage/stand_in_display.h"
#include "runtime/latch.h"

namespace orvo {

// Holds the coroutines that pass it while it is held.
class MemoryGate {
public:
    void hold();
    // Lets every waiting coroutine go on, and the later ones pass.
    void release();
    bool held() const;
    // How many coroutines wait at it now.
    std::size_t waiting() const;
    asio::awaitable<void> pass();

private:
    mutable std::mutex mutex_;
    // Present while held; opened and dropped on release.
    std::shared_ptr<Latch> latch_;
};

class MemoryStageController : public StageController {
public:
    enum class Operation { prepare, layout, present, sendAllHome, remove };

    struct LayoutCall {
        Viewport viewport;
        Quality quality;
        bool desktop = false;
        std::optional<Size> windowMinimum;  // as it was when the layout began
        friend bool operator==(const LayoutCall&, const LayoutCall&) = default;
    };
    struct PresentCall {
        std::string bundleID;
        std::optional<std::uint32_t> windowID;
        friend bool operator==(const PresentCall&, const PresentCall&) = default;
    };

    asio::awaitable<void> prepare() override;
    void settleWindows() override;
    void guardIdle() override;
    bool keepAwayFromPhysicalDisplays() override;
    asio::awaitable<void> sendAllHome() override;
    void clearStage() override;
    asio::awaitable<void> remove() override;
    asio::awaitable<StreamGeometry> layout(Viewport viewport, Quality quality, bool desktop) override;
    asio::awaitable<Presentation> present(std::string bundleID, std::optional<std::uint32_t> windowID) override;

    // Steering.
    void setLayoutResult(StreamGeometry geometry);
    // Every later layout throws this (nothing: they succeed again).
    void failLayouts(std::optional<StageFailure> failure);
    // The answer of every present that no queued answer is left for.
    void setPresentation(Presentation presentation);
    // Answers for the next presents, in order.
    void queuePresentation(Presentation presentation);
    // prepare() fails to make the display (and logs it).
    void failPrepare(bool fail);
    // What keepAwayFromPhysicalDisplays() answers: whether the stage moved.
    void setStageMoves(bool moves);
    MemoryGate& gate(Operation operation);

    // Reading. Names of the calls in order: "prepare", "settleWindows", "guardIdle",
    // "keepAwayFromPhysicalDisplays", "sendAllHome", "clearStage", "remove", "layout", "present".
    std::vector<std::string> calls() const;
    std::vector<LayoutCall> layouts() const;
    std::vector<PresentCall> presents() const;
    bool hasDisplay() const;

private:
    void record(std::string name);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<LayoutCall> layouts_;
    std::vector<PresentCall> presents_;
    StreamGeometry layoutResult_{1, Rect::make(0, 0, 1180, 820), Rect::make(8192, 0, 1180, 820), 2360, 1640};
    std::optional<StageFailure> layoutFailure_;
    Presentation presentation_;
    std::vector<Presentation> queued_;
    bool failPrepare_ = false;
    bool stageMoves_ = false;
    bool hasDisplay_ = false;
    std::map<Operation, MemoryGate> gates_;
};

class MemoryStandInDisplay : public StandInDisplay {
public:
    asio::awaitable<void> update(bool always) override;
    void remove() override;

    // Whether a display the program did not make is online (update() asks this).
    void setPhysicalDisplayOnline(bool online);
    MemoryGate& updateGate() { return gate_; }
    // "update(always: false)", "update(always: true)", "remove" in order.
    std::vector<std::string> calls() const;
    bool exists() const;

private:
    mutable std::mutex mutex_;
    bool physicalOnline_ = true;
    bool exists_ = false;
    std::vector<std::string> calls_;
    MemoryGate gate_;
};

class MemoryDisplayModeKeeper : public DisplayModeKeeper {
public:
    void displaysChanged() override;
    int changes() const;

private:
    mutable std::mutex mutex_;
    int changes_ = 0;
};

}  // namespace orvo
