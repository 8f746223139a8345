#pragma once
// An input sink for tests: records every call, in order, as text in the call log
// ("sink.move 899.5,799.5", "sink.button 4 down", "sink.key 30 up", "sink.type 0x61 0xff0d" —
// the keysyms it took —, "sink.restoreKeymap"), and reports the pointer where the test put it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/input_sink.h"
#include "platform/memory/call_script.h"

namespace orvo::platform {

class MemoryInputSink final : public InputSink {
public:
    explicit MemoryInputSink(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void movePointer(DesktopPoint to) override;
    void button(DesktopButton button, bool isDown) override;
    void key(std::uint16_t code, bool isDown) override;
    Typed type(std::span<const std::uint32_t> keysyms) override;
    void restoreKeymap() override;
    std::optional<DesktopPoint> pointerPosition() override;

    // What pointerPosition() answers (moves do not change it).
    void setPointerPosition(std::optional<DesktopPoint> position);
    // What type() answers: whether it used a spare key.
    void setTypeUsesSpare(bool uses);
    // Each type() call takes at most this many keysyms and asks for the rest after this
    // long, as a sink short of spare keys does; by default it takes them all.
    void setTypeLimit(std::size_t perCall, std::chrono::milliseconds wait);

private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::optional<DesktopPoint> position_;
    bool usesSpare_ = false;
    std::size_t perCall_ = SIZE_MAX;
    std::chrono::milliseconds wait_{0};
};

}  // namespace orvo::platform
