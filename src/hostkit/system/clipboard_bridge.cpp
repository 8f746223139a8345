/*
 * Polls the clipboard's change count and passes new text on. start() spawns a timer loop that
 * calls poll() while its round is current, and stop() ends that round. Both directions share
 * lastChange_: write() stores the count of its own change there, so poll() takes it as already
 * seen.
 */
#include "hostkit/system/clipboard_bridge.h"

#include "platform/text_encoding.h"

namespace orvo {

ClipboardBridge::ClipboardBridge(Executor main, std::shared_ptr<platform::Clipboard> clipboard,
                                 std::function<void(std::string)> send, ClipboardTimings timings)
    : main_(std::move(main)),
      clipboard_(std::move(clipboard)),
      send_(std::move(send)),
      timings_(timings),
      lastChange_(clipboard_->changeCount()) {}

ClipboardBridge::~ClipboardBridge() { stop(); }

void ClipboardBridge::start() {
    if (timer_.valid()) return;
    // A tick already due when stop() runs must not poll: each start has its own round.
    auto tick = [weak = weak_from_this(), round = ++round_, interval = timings_.pollInterval]() -> asio::awaitable<void> {
        while (co_await sleepFor(interval)) {
            // The bridge is held just for one tick, so a waiting loop does not keep it alive.
            auto self = weak.lock();
            if (!self || self->round_ != round) co_return;
            self->poll();
        }
    };
    timer_ = Task<void>::spawn(main_, std::move(tick));
}

void ClipboardBridge::stop() {
    if (!timer_.valid()) return;
    // A loop started as round 1 that wakes after this finds round_ at 2 and ends.
    ++round_;
    timer_.cancel();
    timer_ = {};
}

void ClipboardBridge::poll() {
    const std::int64_t count = clipboard_->changeCount();
    if (count == lastChange_) return;
    // Recorded before the text is checked, so an unsuitable change is passed over once and not
    // read again at each poll.
    lastChange_ = count;
    auto text = clipboard_->readText();
    if (!text || text->empty() || platform::utf16Length(*text) > maxLength) return;
    send_(std::move(*text));
}

void ClipboardBridge::write(std::string text) {
    // Text that is too long is dropped whole, not cut.
    if (platform::utf16Length(text) > maxLength) return;
    lastChange_ = clipboard_->writeText(std::move(text));
}

}  // namespace orvo
