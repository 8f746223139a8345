#include "hostkit/stage/memory_stage.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log/log.h"

namespace orvo {

void MemoryGate::hold() {
    std::lock_guard lock(mutex_);
    // A second hold() keeps the latch already there, so one release() lets go everyone who has
    // gathered at it.
    if (!latch_) latch_ = std::make_shared<Latch>();
}

void MemoryGate::release() {
    std::shared_ptr<Latch> latch;
    {
        std::lock_guard lock(mutex_);
        // The latch is taken out under the lock but opened outside it, so that whatever it wakes
        // can use the gate again without meeting a held mutex.
        latch.swap(latch_);
    }
    if (latch) latch->open();
}

bool MemoryGate::held() const {
    std::lock_guard lock(mutex_);
    return latch_ != nullptr;
}

std::size_t MemoryGate::waiting() const {
    std::lock_guard lock(mutex_);
    return latch_ ? latch_->waiting() : 0;
}

asio::awaitable<void> MemoryGate::pass() {
    std::shared_ptr<Latch> latch;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the latch alive after release() has dropped it from the gate. A hold()
        // that comes after this point does not stop this caller.
        latch = latch_;
    }
    if (latch) co_await latch->wait();
}

void MemoryStageController::record(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(name));
}

asio::awaitable<void> MemoryStageController::prepare() {
    record("prepare");
    co_await gate(Operation::prepare).pass();
    // State is read after the gate, so a failPrepare() made while the call is held still decides
    // its outcome. A refusal is only logged, and hasDisplay_ stays false; with a display already
    // there the refusal is not looked at.
    std::lock_guard lock(mutex_);
    if (hasDisplay_) co_return;
    if (failPrepare_) {
        Logger::host().error("Could not make the stage display: {}", "the test refused it");
        co_return;
    }
    hasDisplay_ = true;
}

void MemoryStageController::settleWindows() { record("settleWindows"); }
void MemoryStageController::guardIdle() { record("guardIdle"); }
bool MemoryStageController::keepAwayFromPhysicalDisplays() {
    record("keepAwayFromPhysicalDisplays");
    std::lock_guard lock(mutex_);
    return stageMoves_;
}
void MemoryStageController::clearStage() { record("clearStage"); }

asio::awaitable<void> MemoryStageController::sendAllHome() {
    record("sendAllHome");
    co_await gate(Operation::sendAllHome).pass();
}

asio::awaitable<void> MemoryStageController::remove() {
    record("remove");
    co_await gate(Operation::remove).pass();
    std::lock_guard lock(mutex_);
    // The display counts as present until the gate lets the call through.
    hasDisplay_ = false;
}

asio::awaitable<StreamGeometry> MemoryStageController::layout(Viewport viewport, Quality quality, bool desktop) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("layout");
        // Stores the window minimum as it is at the time of the call, before the gate, so later
        // changes do not alter the record.
        layouts_.push_back(LayoutCall{viewport, quality, desktop, windowMinimum_});
    }
    co_await gate(Operation::layout).pass();
    std::lock_guard lock(mutex_);
    // The failure is not used up: each layout throws it until failLayouts() is called with
    // nothing.
    if (layoutFailure_) throw *layoutFailure_;
    co_return layoutResult_;
}

asio::awaitable<StageController::Presentation> MemoryStageController::present(std::string bundleID,
                                                                              std::optional<std::uint32_t> windowID) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("present");
        presents_.push_back(PresentCall{std::move(bundleID), windowID});
    }
    co_await gate(Operation::present).pass();
    std::lock_guard lock(mutex_);
    // Queued answers go out once each, in order, before the standing one. With A and B queued and
    // C set, four calls that run one after another get A, B, C and C.
    if (queued_.empty()) co_return presentation_;
    Presentation next = queued_.front();
    queued_.erase(queued_.begin());
    co_return next;
}

void MemoryStageController::setLayoutResult(StreamGeometry geometry) {
    std::lock_guard lock(mutex_);
    layoutResult_ = geometry;
}

void MemoryStageController::failLayouts(std::optional<StageFailure> failure) {
    std::lock_guard lock(mutex_);
    layoutFailure_ = std::move(failure);
}

void MemoryStageController::setPresentation(Presentation presentation) {
    std::lock_guard lock(mutex_);
    presentation_ = std::move(presentation);
}

void MemoryStageController::queuePresentation(Presentation presentation) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(presentation));
}

void MemoryStageController::setStageMoves(bool moves) {
    std::lock_guard lock(mutex_);
    stageMoves_ = moves;
}

void MemoryStageController::failPrepare(bool fail) {
    std::lock_guard lock(mutex_);
    failPrepare_ = fail;
}

MemoryGate& MemoryStageController::gate(Operation operation) {
    std::lock_guard lock(mutex_);
    return gates_[operation];
}

// Returns a copy, so a test can go through it while further calls are being recorded.
std::vector<std::string> MemoryStageController::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<MemoryStageController::LayoutCall> MemoryStageController::layouts() const {
    std::lock_guard lock(mutex_);
    return layouts_;
}

std::vector<MemoryStageController::PresentCall> MemoryStageController::presents() const {
    std::lock_guard lock(mutex_);
    return presents_;
}

bool MemoryStageController::hasDisplay() const {
    std::lock_guard lock(mutex_);
    return hasDisplay_;
}

asio::awaitable<void> MemoryStandInDisplay::update(bool always) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(always ? "update(always: true)" : "update(always: false)");
    }
    co_await gate_.pass();
    bool removing;
    {
        std::lock_guard lock(mutex_);
        removing = !always && physicalOnline_;
        if (!removing) exists_ = true;
    }
    // Called after the lock is released because remove() takes the same mutex. It also records
    // itself, so such an update leaves two entries in the call list.
    if (removing) remove();
}

void MemoryStandInDisplay::remove() {
    bool existed;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("remove");
        existed = exists_;
        exists_ = false;
    }
    // A remove() without a display is still recorded but logs nothing.
    if (existed) Logger::host().info("Removed the stand-in display");
}

void MemoryStandInDisplay::setPhysicalDisplayOnline(bool online) {
    std::lock_guard lock(mutex_);
    physicalOnline_ = online;
}

std::vector<std::string> MemoryStandInDisplay::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool MemoryStandInDisplay::exists() const {
    std::lock_guard lock(mutex_);
    return exists_;
}

void MemoryDisplayModeKeeper::displaysChanged() {
    std::lock_guard lock(mutex_);
    // Only counts the notifications; no modes are learned or restored here.
    ++changes_;
}

int MemoryDisplayModeKeeper::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace orvo
