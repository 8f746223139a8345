#include "hostkit/input/input_injector_desktop.h"

#include <algorithm>
#include <cmath>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "hostkit/input/key_map.h"

namespace orvo {

namespace {

constexpr std::uint16_t capsLockCode = 58;
// A text is typed in pieces of this many characters, so that a long one holds little memory
// at a time and lets go of the modifiers only briefly.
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

void DesktopInputInjector::handle(InputEvent event) {
    asio::post(queue_, [self = shared_from_this(), event = std::move(event)] { self->post(event); });
}

void DesktopInputInjector::setArea(Rect area) {
    std::lock_guard lock(areaMutex_);
    area_ = area;
}

void DesktopInputInjector::releaseAll() {
    asio::post(queue_, [self = shared_from_this()] {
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

void DesktopInputInjector::post(const InputEvent& event) {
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

void DesktopInputInjector::text(const std::string& text) {
    const std::vector<std::uint32_t> keysyms = KeyMap::textKeysyms(text);
    const std::span<const std::uint32_t> all(keysyms);
    for (std::size_t at = 0; at < all.size(); at += typingPiece)
        type(all.subspan(at, std::min(typingPiece, all.size() - at)));
}

void DesktopInputInjector::media(MediaKey key) {
    const std::uint32_t keysym = KeyMap::mediaKeysym(key);
    type(std::span(&keysym, 1));
}

// Keys remapped for the characters are emptied again once no text has come for a while; a
// timer of an earlier text leaves that to the latest one.
void DesktopInputInjector::type(std::span<const std::uint32_t> keysyms) {
    if (keysyms.empty() || !sink_->type(keysyms)) return;
    const std::uint64_t mine = ++typing_;
    auto timer = std::make_shared<asio::steady_timer>(queue_, settings_.keymapRestoreDelay);
    timer->async_wait([self = shared_from_this(), timer, mine](const std::error_code&) {
        if (self->typing_ == mine) self->sink_->restoreKeymap();
    });
}

}  // namespace orvo
