#pragma once
// An input injector for tests: records every call, in order, in the call log.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hostkit/input/input_injector.h"
#include "platform/memory/call_script.h"

namespace orvo {

class MemoryInputInjector final : public InputInjector {
public:
    explicit MemoryInputInjector(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    static Factory factoryFor(std::shared_ptr<MemoryInputInjector> injector);

    void handle(InputEvent event) override;
    void setArea(Rect area) override;
    void releaseAll() override;
    void returnPointer(std::vector<Rect> physical, Rect home) override;

    std::vector<InputEvent> events() const;
    std::optional<Rect> area() const;

private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    std::vector<InputEvent> events_;
    std::optional<Rect> area_;
};

// The program's injector until input replay is built: it drops every event.
class DroppingInputInjector final : public InputInjector {
public:
    void handle(InputEvent) override {}
    void setArea(Rect) override {}
    void releaseAll() override {}
    void returnPointer(std::vector<Rect>, Rect) override {}
};

}  // namespace orvo
