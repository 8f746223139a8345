#include "hostkit/input/input_injector_desktop.h"

#include <algorithm>
#include <cmath>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "common/log/log.h"
#include "hostkit/input/key_map.h"

namespace orvo {

namespace {

constexpr std::uint16_t capsLockCode = 58;
// A text is typed in pieces of this many characters at most per call of the sink.
constexpr std::size_t typingPiece = 256;

platform::DesktopButton desktopButton(PointerButton button) {
    switch (button) {
        case PointerButton::left: return 1;
        case PointerButton::middle: return 2;
        case PointerButton::right: return 3;
    }
    return 1;
}

double fraction(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// The characters (UTF-8 lead bytes, or stray bytes) of a text.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Cuts the text after its first `limit` characters.
void cut(std::string& text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (seen++ == limit) {
            text.resize(i);
            return;
        }
    }
}

}  // namespace

InputInjector::Factory DesktopInputInjector::factory(Executor pool, std::shared_ptr<platform::InputSink> sink,
                                                     Settings settings) {
    return [pool = std::move(pool), sink = std::move(sink), settings]() -> std::shared_ptr<InputInjector> {
        return std::make_shared<DesktopInputInjector>(makeSerialQueue(pool), sink, settings);
    };
}

DesktopInputInjector::DesktopInputInjector(SerialQueue queue, std::shared_ptr<platform::InputSink> sink,
                                           Settings settings)
    : queue_(std::move(queue)), sink_(std::move(sink)), settings_(settings) {}

// A text is cut here, on the caller's thread, so that what waits on the queue is bounded too.
void DesktopInputInjector::handle(InputEvent event) {
    if (auto* t = std::get_if<InputEvent::Text>(&event.value); t && t->text.size() > settings_.maxTextCharacters) {
        if (const std::size_t n = characters(t->text); n > settings_.maxTextCharacters) {
            cut(t->text, settings_.maxTextCharacters);
            Logger::host().notice("A text input of {} characters was cut to its first {}", n,
                                  settings_.maxTextCharacters);
        }
    }
    asio::post(queue_, [self = shared_from_this(), event = std::move(event)]() mutable { self->post(std::move(event)); });
}

void DesktopInputInjector::setArea(Rect area) {
    std::lock_guard lock(areaMutex_);
    area_ = area;
}

void DesktopInputInjector::releaseAll() {
    asio::post(queue_, [self = shared_from_this()] {
        if (!self->typingKeysyms_.empty() || !self->waiting_.empty())
            Logger::host().notice("Input stopped with {} characters of text and {} events not replayed",
                                  self->typingKeysyms_.size() - self->typed_, self->waiting_.size());
        ++self->texts_;
        if (self->typingTimer_) self->typingTimer_->cancel();
        self->typingTimer_.reset();
        self->typingKeysyms_.clear();
        self->typed_ = 0;
        self->waiting_.clear();
        for (platform::DesktopButton b : self->buttonsDown_) self->sink_->button(b, false);
        self->buttonsDown_.clear();
        // Other keys first, then the modifiers they may have been typed with.
        const std::set<std::uint16_t> keys = std::exchange(self->keysDown_, {});
        for (std::uint16_t code : keys)
            if (!KeyMap::isModifierCode(code)) self->sink_->key(code, false);
        for (std::uint16_t code : keys)
            if (KeyMap::isModifierCode(code)) self->sink_->key(code, false);
    });
}

void DesktopInputInjector::returnPointer(std::vector<Rect> physical, Rect home) {
    asio::post(queue_, [self = shared_from_this(), physical = std::move(physical), home] {
        const platform::DesktopPoint at = self->sink_->pointerPosition().value_or(platform::DesktopPoint{});
        if (std::any_of(physical.begin(), physical.end(), [&](const Rect& r) { return r.contains({at.x, at.y}); }))
            return;
        const Point centre = home.center();
        self->sink_->movePointer({centre.x, centre.y});
    });
}

// While a text is still typing, later events wait behind it so that they keep their order.
void DesktopInputInjector::post(InputEvent event) {
    if (typingKeysyms_.empty()) {
        replay(event);
        return;
    }
    if (waiting_.size() >= settings_.maxWaitingEvents) {
        if (dropped_++ % settings_.maxWaitingEvents == 0)
            Logger::host().notice("Input behind a text still typing was dropped ({} events so far)", dropped_);
        return;
    }
    waiting_.push_back(std::move(event));
}

void DesktopInputInjector::replay(const InputEvent& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InputEvent::PointerMove>) pointerMove(e);
            else if constexpr (std::is_same_v<E, InputEvent::PointerButton>) pointerButton(e);
            else if constexpr (std::is_same_v<E, InputEvent::Scroll>) scroll(e);
            else if constexpr (std::is_same_v<E, InputEvent::Key>) key(e);
            else if constexpr (std::is_same_v<E, InputEvent::Text>) text(e.text);
            else media(e.key);
        },
        event.value);
}

// A fraction of 1 lands half a point inside the right or bottom edge.
std::optional<platform::DesktopPoint> DesktopInputInjector::point(double x, double y) const {
    std::optional<Rect> area;
    {
        std::lock_guard lock(areaMutex_);
        area = area_;
    }
    if (!area) return std::nullopt;
    return platform::DesktopPoint{std::min(area->minX() + area->width() * fraction(x), area->maxX() - 0.5),
                                  std::min(area->minY() + area->height() * fraction(y), area->maxY() - 0.5)};
}

void DesktopInputInjector::pointerMove(const InputEvent::PointerMove& e) {
    const auto at = point(e.x, e.y);
    if (!at) return;
    lastLocation_ = {at->x, at->y};
    sink_->movePointer(*at);
}

// A press needs an area to land in; a release goes out all the same, where the pointer last
// was when there is none, so that no button stays down.
void DesktopInputInjector::pointerButton(const InputEvent::PointerButton& e) {
    const auto at = point(e.x, e.y);
    const platform::DesktopButton button = desktopButton(e.button);
    if (e.isDown && !at) return;
    if (at) {
        lastLocation_ = {at->x, at->y};
        sink_->movePointer(*at);
    }
    if (e.isDown)
        buttonsDown_.insert(button);
    else
        buttonsDown_.erase(button);
    sink_->button(button, e.isDown);
}

// Whole clicks of the delta plus what was left over, capped; the rest of a click stays for
// the next scroll. A total beyond every limit saturates at the cap.
int DesktopInputInjector::wheelClicks(double delta, double& remainder) const {
    const double total = delta + remainder;
    const int cap = settings_.maxClicksPerEvent;
    if (std::isnan(total)) {
        remainder = 0;
        return 0;
    }
    if (std::isinf(total)) {
        remainder = 0;
        return total > 0 ? cap : -cap;
    }
    const double whole = std::trunc(total / settings_.pixelsPerClick);
    if (std::abs(whole) > cap) {
        remainder = std::fmod(total, settings_.pixelsPerClick);
        return whole > 0 ? cap : -cap;
    }
    remainder = total - whole * settings_.pixelsPerClick;
    return static_cast<int>(whole);
}

void DesktopInputInjector::scroll(const InputEvent::Scroll& e) {
    const auto at = point(e.x, e.y);
    if (!at) return;
    sink_->movePointer(*at);
    const int vertical = wheelClicks(e.dy, scrollRemainder_.y);
    const int horizontal = wheelClicks(e.dx, scrollRemainder_.x);
    if (e.phase == ScrollPhase::ended || e.phase == ScrollPhase::cancelled || e.momentum == ScrollPhase::ended)
        scrollRemainder_ = {};
    // Positive deltas scroll up and left, as the tablet's content follows the finger.
    const auto clicks = [this](int count, platform::DesktopButton positive, platform::DesktopButton negative) {
        const platform::DesktopButton b = count > 0 ? positive : negative;
        for (int i = 0; i < std::abs(count); ++i) {
            sink_->button(b, true);
            sink_->button(b, false);
        }
    };
    clicks(vertical, 4, 5);
    clicks(horizontal, 6, 7);
}

void DesktopInputInjector::press(std::uint16_t code, bool isDown) {
    if (isDown)
        keysDown_.insert(code);
    else
        keysDown_.erase(code);
    sink_->key(code, isDown);
}

bool DesktopInputInjector::holds(KeyModifiers flag) const {
    return std::any_of(keysDown_.begin(), keysDown_.end(), [&](std::uint16_t c) { return KeyMap::flagOf(c) == flag; });
}

// A key press that needs modifiers the desktop does not hold gets them pressed around it; a
// release needs none. Caps lock and function have no key of their own here: the desktop
// keeps its own lock.
void DesktopInputInjector::key(const InputEvent::Key& e) {
    const std::optional<std::uint16_t> code = KeyMap::code(e.usage);
    if (!code) return;
    if (KeyMap::isModifierCode(*code) || *code == capsLockCode) {
        press(*code, e.isDown);
        return;
    }
    std::vector<std::uint16_t> around;
    for (const KeyMap::ModifierKey& m : KeyMap::modifierKeys())
        if (e.isDown && e.modifiers.contains(m.flag) && !holds(m.flag)) around.push_back(m.code);
    for (std::uint16_t c : around) sink_->key(c, true);
    press(*code, e.isDown);
    for (auto c = around.rbegin(); c != around.rend(); ++c) sink_->key(*c, false);
}

void DesktopInputInjector::text(const std::string& text) { startTyping(KeyMap::textKeysyms(text)); }

// A media key may need a spare key as a character does.
void DesktopInputInjector::media(MediaKey key) { startTyping({KeyMap::mediaKeysym(key)}); }

void DesktopInputInjector::startTyping(std::vector<std::uint32_t> keysyms) {
    ++texts_;
    typingKeysyms_ = std::move(keysyms);
    typed_ = 0;
    typeOn();
}

// Each call types one piece at most, so that a long text holds the sink briefly and lets go
// of the modifiers only briefly; the next piece comes through the queue, behind whatever was
// posted meanwhile (a releaseAll() ends the text there).
void DesktopInputInjector::typeOn() {
    if (typed_ >= typingKeysyms_.size()) {
        typingDone();
        return;
    }
    const std::span<const std::uint32_t> rest = std::span(typingKeysyms_).subspan(typed_);
    const platform::Typed typed = sink_->type(rest.first(std::min(typingPiece, rest.size())));
    if (typed.usedSpare) scheduleKeymapRestore();
    typed_ += std::min(typed.count, rest.size());
    // A sink that neither typed nor named a later time would be asked again and again.
    const bool stalled = typed.count == 0 && typed.resumeAt <= std::chrono::steady_clock::now();
    if (typed_ >= typingKeysyms_.size() || stalled) {
        typingDone();
        return;
    }
    // Ready at once: behind what is queued already. Otherwise on a timer of the queue.
    const std::uint64_t text = texts_;
    const auto goOn = [weak = weak_from_this(), text] {
        auto self = weak.lock();
        if (!self || self->texts_ != text) return;
        self->typingTimer_.reset();
        self->typeOn();
    };
    if (typed.resumeAt <= std::chrono::steady_clock::now()) {
        asio::post(queue_, goOn);
        return;
    }
    typingTimer_ = std::make_shared<asio::steady_timer>(queue_, typed.resumeAt);
    typingTimer_->async_wait([goOn, timer = typingTimer_](const std::error_code& error) {
        if (!error) goOn();
    });
}

void DesktopInputInjector::typingDone() {
    typingKeysyms_.clear();
    typed_ = 0;
    while (typingKeysyms_.empty() && !waiting_.empty()) {
        const InputEvent next = std::move(waiting_.front());
        waiting_.pop_front();
        replay(next);
    }
}

// Keys remapped for the characters are emptied again once no text has come for a while; a
// timer of an earlier text leaves that to the latest one.
void DesktopInputInjector::scheduleKeymapRestore() {
    const std::uint64_t mine = ++typing_;
    auto timer = std::make_shared<asio::steady_timer>(queue_, settings_.keymapRestoreDelay);
    timer->async_wait([self = shared_from_this(), timer, mine](const std::error_code&) {
        if (self->typing_ == mine) self->sink_->restoreKeymap();
    });
}

}  // namespace orvo
