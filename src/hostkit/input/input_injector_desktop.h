#pragma once
// The injector that replays the tablet's input on the desktop through an input sink. The
// translation lives here: positions into the streamed area, buttons, wheel clicks with
// their remainder, keys by HID usage with the modifiers they need, text as keysyms, media
// keys. Everything is posted on the injector's own serial queue in call order; the state
// of held buttons and keys is touched only there.
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "hostkit/input/input_injector.h"
#include "platform/input_sink.h"
#include "runtime/executor.h"

namespace orvo {

struct InputInjectorSettings {
    // Scrolled pixels that make one wheel click; the fraction of a click is carried over.
    double pixelsPerClick = 20;
    // The most wheel clicks one scroll event posts per axis.
    int maxClicksPerEvent = 10;
    // How long keys remapped for typing keep their characters after the last text, so that
    // every client has looked them up before they are emptied again.
    std::chrono::milliseconds keymapRestoreDelay{300};
    // The most characters one text event types; the rest is dropped and logged. Characters
    // without a key of their own type at about a hundred a second.
    std::size_t maxTextCharacters = 4096;
    // Events that wait behind a text still typing, at most; more are dropped and logged.
    std::size_t maxWaitingEvents = 1024;
};

class DesktopInputInjector final : public InputInjector, public std::enable_shared_from_this<DesktopInputInjector> {
public:
    using Settings = InputInjectorSettings;

    // Each injector made gets a serial queue of its own over the pool; the sink is shared.
    static Factory factory(Executor pool, std::shared_ptr<platform::InputSink> sink, Settings settings = {});

    DesktopInputInjector(SerialQueue queue, std::shared_ptr<platform::InputSink> sink, Settings settings = {});

    void handle(InputEvent event) override;
    void setArea(Rect area) override;
    // Also ends the typing of texts still under way and drops the events waiting behind them.
    void releaseAll() override;
    void returnPointer(std::vector<Rect> physical, Rect home) override;

private:
    void post(InputEvent event);
    void replay(const InputEvent& event);
    // Nothing while no area has been set: the event has nowhere to land.
    std::optional<platform::DesktopPoint> point(double x, double y) const;
    void pointerMove(const InputEvent::PointerMove& e);
    void pointerButton(const InputEvent::PointerButton& e);
    void scroll(const InputEvent::Scroll& e);
    void key(const InputEvent::Key& e);
    void text(const std::string& text);
    void media(MediaKey key);
    // Types what is left of the current text, as far as the sink goes without waiting, and
    // comes back on a timer for the rest; events that came meanwhile follow once it is done.
    void startTyping(std::vector<std::uint32_t> keysyms);
    void typeOn();
    void typingDone();
    void scheduleKeymapRestore();
    int wheelClicks(double delta, double& remainder) const;
    void press(std::uint16_t code, bool isDown);
    bool holds(KeyModifiers flag) const;

    SerialQueue queue_;
    std::shared_ptr<platform::InputSink> sink_;
    Settings settings_;

    mutable std::mutex areaMutex_;
    std::optional<Rect> area_;

    // On the queue only.
    std::set<platform::DesktopButton> buttonsDown_;
    std::set<std::uint16_t> keysDown_;
    Point scrollRemainder_;
    Point lastLocation_;
    std::uint64_t typing_ = 0;  // counts the texts that used a spare key
    // The text being typed, from `typed_` on, and what came after it.
    std::vector<std::uint32_t> typingKeysyms_;
    std::size_t typed_ = 0;
    std::deque<InputEvent> waiting_;
    std::uint64_t dropped_ = 0;
    std::uint64_t texts_ = 0;  // a continuation of an earlier text, or of one released, does nothing
    std::shared_ptr<asio::steady_timer> typingTimer_;
};

}  // namespace orvo
