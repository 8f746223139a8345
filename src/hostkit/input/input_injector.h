#pragma once
// Replays the tablet's input as desktop events on the injector's own serial queue, in call
// order. Every entry point returns at once and may be called from any thread.
#include <functional>
#include <memory>
#include <vector>

#include "media/geometry.h"
#include "protocol/wire/input_event.h"

namespace orvo {

class InputInjector {
public:
    // An injector with an empty input area and nothing held.
    using Factory = std::function<std::shared_ptr<InputInjector>()>;

    virtual ~InputInjector() = default;

    // Pointer positions 0...1 map into the input area; a key without a mapping is dropped.
    virtual void handle(InputEvent event) = 0;
    // The area in global points that the tablet's 0...1 coordinates cover; applies to events
    // posted afterwards.
    virtual void setArea(Rect area) = 0;
    // Lets go of every held button and key.
    virtual void releaseAll() = 0;
    // When the pointer lies on none of `physical`, moves it to the centre of `home`.
    virtual void returnPointer(std::vector<Rect> physical, Rect home) = 0;
};

}  // namespace orvo
