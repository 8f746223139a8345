#include "platform/linux/xtest_input_sink.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "common/log/log.h"

namespace orvo::platform {

namespace {

constexpr std::uint32_t keysymA = 0x61, keysymReturn = 0xFF0D;
constexpr int evdevOffset = 8;
constexpr std::uint8_t evdevKeyA = 30, evdevKeyEnter = 28;
constexpr std::uint16_t lockMask = XCB_MOD_MASK_LOCK;
// Rows of the modifier map: shift, lock, control, mod1 to mod5; mod2 is num lock.
constexpr int lockRow = 1, numLockRow = 4;
constexpr int heldRows[] = {0, 2, 3, 5, 6, 7};

// The server's core keyboard mapping.
struct Keymap {
    std::uint8_t first = 0;
    std::uint8_t perCode = 0;
    std::vector<xcb_keysym_t> keysyms;

    int count() const { return perCode == 0 ? 0 : static_cast<int>(keysyms.size() / perCode); }
    xcb_keysym_t at(int index, int column) const { return keysyms[index * perCode + column]; }
    bool isEmpty(int index) const {
        for (int c = 0; c < perCode; ++c)
            if (at(index, c) != 0) return false;
        return true;
    }
};

Keymap readKeymap(X11Connection& x11) {
    xcb_connection_t* c = x11.raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    Keymap map;
    map.first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto reply = x11.reply(xcb_get_keyboard_mapping_reply, xcb_get_keyboard_mapping(c, map.first, count));
    if (!reply) return map;
    map.perCode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
}

// Per modifier row (shift, lock, control, mod1 to mod5) its keys.
struct ModifierMap {
    int perModifier = 0;
    std::vector<xcb_keycode_t> keycodes;

    bool contains(xcb_keycode_t k) const {
        return k != 0 && std::find(keycodes.begin(), keycodes.end(), k) != keycodes.end();
    }
    std::vector<xcb_keycode_t> row(int r) const {
        std::vector<xcb_keycode_t> keys;
        for (int i = 0; i < perModifier; ++i)
            if (xcb_keycode_t k = keycodes[r * perModifier + i]; k != 0) keys.push_back(k);
        return keys;
    }
};

ModifierMap readModifiers(X11Connection& x11) {
    xcb_connection_t* c = x11.raw();
    ModifierMap map;
    auto reply = x11.reply(xcb_get_modifier_mapping_reply, xcb_get_modifier_mapping(c));
    if (!reply) return map;
    map.perModifier = reply->keycodes_per_modifier;
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(reply.get());
    map.keycodes.assign(keys, keys + xcb_get_modifier_mapping_keycodes_length(reply.get()));
    return map;
}

std::int16_t rootCoordinate(double v) {
    const double f = std::floor(v);
    if (!(f > std::numeric_limits<std::int16_t>::min())) return std::numeric_limits<std::int16_t>::min();
    if (!(f < std::numeric_limits<std::int16_t>::max())) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(f);
}

}  // namespace

// The main monitor's top-left corner on the root window, kept up to date with the screen
// configuration.
struct XTestInputSink::Origin {
    std::shared_ptr<DisplayList> displays;
    std::mutex mutex;
    double x = 0, y = 0;

    void refresh() {
        const auto monitors = displays ? displays->monitors() : std::vector<Monitor>{};
        auto main = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
        std::lock_guard lock(mutex);
        x = main == monitors.end() ? 0 : main->x;
        y = main == monitors.end() ? 0 : main->y;
    }
    std::pair<double, double> get() {
        std::lock_guard lock(mutex);
        return {x, y};
    }
};

XTestInputSink::XTestInputSink(std::shared_ptr<X11Connection> connection, std::shared_ptr<DisplayList> displays,
                               XTestInputSinkTimings timings)
    : connection_(std::move(connection)), origin_(std::make_shared<Origin>()), timings_(timings) {
    origin_->displays = std::move(displays);
    if (!connection_ || connection_->failed()) return;
    if (!connection_->hasExtension("XTEST")) {
        Logger::host().error("The X server has no XTEST extension; the tablet's input is dropped");
        return;
    }
    usable_ = true;
    origin_->refresh();
    if (origin_->displays)
        displaysChanged_ = origin_->displays->onChange(connection_->executor(),
                                                       [origin = std::weak_ptr<Origin>(origin_)] {
                                                           if (auto o = origin.lock()) o->refresh();
                                                       });
    // Keys are sent by evdev code; a server whose keymap is laid out otherwise gets other keys.
    const Keymap map = readKeymap(*connection_);
    const auto codeOf = [&](xcb_keysym_t keysym) {
        for (int i = 0; i < map.count(); ++i)
            if (map.at(i, 0) == keysym) return map.first + i;
        return 0;
    };
    if (codeOf(keysymA) != evdevKeyA + evdevOffset || codeOf(keysymReturn) != evdevKeyEnter + evdevOffset)
        Logger::host().notice("The X server's keymap is not laid out by evdev key codes; keys may land on other keys");
}

XTestInputSink::~XTestInputSink() {
    displaysChanged_.reset();
    std::lock_guard lock(mutex_);
    restoreLocked();
}

void XTestInputSink::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(connection_->raw(), type, detail, XCB_CURRENT_TIME, connection_->root(), x, y, 0);
}

void XTestInputSink::movePointer(DesktopPoint to) {
    if (!usable_) return;
    const auto [ox, oy] = origin_->get();
    std::lock_guard lock(mutex_);
    fake(XCB_MOTION_NOTIFY, 0, rootCoordinate(to.x + ox), rootCoordinate(to.y + oy));
    xcb_flush(connection_->raw());
}

void XTestInputSink::button(DesktopButton button, bool isDown) {
    if (!usable_ || button == 0) return;
    std::lock_guard lock(mutex_);
    fake(isDown ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
    xcb_flush(connection_->raw());
}

void XTestInputSink::key(std::uint16_t code, bool isDown) {
    if (!usable_ || code + evdevOffset > 255) return;
    std::lock_guard lock(mutex_);
    fake(isDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(code + evdevOffset));
    xcb_flush(connection_->raw());
}

// Modifier keys held and caps lock are let go while the characters are typed and put back
// afterwards. A character is taken from the first key that carries it on its first level,
// else its second (with shift), else from a spare key: one with no symbols and no modifier
// role, remapped to carry it on both levels; of those the one that got its character longest
// ago, so that a key a client may still be looking up is not remapped again at once.
Typed XTestInputSink::type(std::span<const std::uint32_t> keysyms) {
    if (!usable_ || keysyms.empty()) return {keysyms.size()};
    std::lock_guard lock(mutex_);
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    Keymap map = readKeymap(x11);
    const ModifierMap modifiers = readModifiers(x11);
    if (map.perCode == 0) return {keysyms.size()};
    auto keys = x11.reply(xcb_query_keymap_reply, xcb_query_keymap(c));
    auto pointer = x11.reply(xcb_query_pointer_reply, xcb_query_pointer(c, connection_->root()));
    const auto isDown = [&](xcb_keycode_t k) { return keys && (keys->keys[k / 8] >> (k % 8)) & 1; };

    // Lock keys toggle on every press: one held down stays down rather than be pressed again.
    const std::vector<xcb_keycode_t> lockKeys = modifiers.row(lockRow);
    const std::vector<xcb_keycode_t> numLockKeys = modifiers.row(numLockRow);
    std::vector<xcb_keycode_t> held;
    for (int row : heldRows)
        for (xcb_keycode_t k : modifiers.row(row))
            if (isDown(k) && std::find(held.begin(), held.end(), k) == held.end() &&
                std::find(numLockKeys.begin(), numLockKeys.end(), k) == numLockKeys.end() &&
                std::find(lockKeys.begin(), lockKeys.end(), k) == lockKeys.end())
                held.push_back(k);
    const bool locked = pointer && (pointer->mask & lockMask) && !lockKeys.empty();
    const std::vector<xcb_keycode_t> shiftKeys = modifiers.row(0);
    const xcb_keycode_t shift = shiftKeys.empty() ? 0 : shiftKeys.front();

    std::unordered_map<std::uint32_t, std::pair<xcb_keycode_t, int>> carriers;
    for (int level = 1; level >= 0; --level)
        for (int i = map.count() - 1; i >= 0; --i)
            if (map.perCode > level && map.at(i, level) != 0) carriers[map.at(i, level)] = {map.first + i, level};
    std::vector<xcb_keycode_t> spares;
    for (int i = 0; i < map.count(); ++i) {
        const auto k = static_cast<xcb_keycode_t>(map.first + i);
        if (map.isEmpty(i) && !modifiers.contains(k) && !isDown(k)) spares.push_back(k);
    }
    for (const auto& [k, at] : remapped_)
        if (!modifiers.contains(k)) spares.push_back(k);
    std::sort(spares.begin(), spares.end());
    spares.erase(std::unique(spares.begin(), spares.end()), spares.end());

    for (xcb_keycode_t k : held) fake(XCB_KEY_RELEASE, k);
    if (locked) {
        fake(XCB_KEY_PRESS, lockKeys.front());
        fake(XCB_KEY_RELEASE, lockKeys.front());
    }
    // The keys go out in batches: the spare keys a batch needs are remapped first, so that a
    // client reloads its keymap once for them, and none is remapped again within the batch.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<xcb_keycode_t, int>> batch;
    std::vector<xcb_keycode_t> batchSpares;
    const auto sendBatch = [&] {
        for (const auto& [keycode, level] : batch) {
            const bool shifted = level == 1 && shift != 0;
            if (shifted) fake(XCB_KEY_PRESS, shift);
            fake(XCB_KEY_PRESS, keycode);
            fake(XCB_KEY_RELEASE, keycode);
            if (shifted) fake(XCB_KEY_RELEASE, shift);
        }
        const auto now = Clock::now();
        for (xcb_keycode_t k : batchSpares) remapped_[k] = now;
        batch.clear();
        batchSpares.clear();
    };
    Typed typed;
    for (; typed.count < keysyms.size(); ++typed.count) {
        const std::uint32_t keysym = keysyms[typed.count];
        auto found = carriers.find(keysym);
        if (found == carriers.end() && !spares.empty()) {
            std::optional<xcb_keycode_t> spare = leastRecentSpare(spares, batchSpares);
            if (!spare) {
                sendBatch();
                spare = leastRecentSpare(spares, batchSpares);
            }
            // A key typed a moment ago may not have been looked up yet: the rest waits for a
            // later call, so that other input is not held up meanwhile.
            if (const auto at = remapped_.find(*spare); at != remapped_.end()) {
                const auto ready = at->second + timings_.spareReuse;
                if (ready > Clock::now()) {
                    typed.resumeAt = ready;
                    break;
                }
            }
            std::vector<xcb_keysym_t> row(map.perCode, 0);
            row[0] = keysym;
            if (map.perCode > 1) row[1] = keysym;
            xcb_change_keyboard_mapping(c, 1, *spare, map.perCode, row.data());
            // The key's earlier character is gone from it.
            std::erase_if(carriers, [&](const auto& entry) { return entry.second.first == *spare; });
            found = carriers.emplace(keysym, std::pair{*spare, 0}).first;
            batchSpares.push_back(*spare);
            typed.usedSpare = true;
        }
        if (found != carriers.end()) batch.push_back(found->second);
    }
    sendBatch();
    if (locked) {
        fake(XCB_KEY_PRESS, lockKeys.front());
        fake(XCB_KEY_RELEASE, lockKeys.front());
    }
    for (xcb_keycode_t k : held) fake(XCB_KEY_PRESS, k);
    xcb_flush(c);
    return typed;
}

// A spare key that carries no character, else the one that was typed longest ago; nothing
// when the batch has every one already.
std::optional<xcb_keycode_t> XTestInputSink::leastRecentSpare(const std::vector<xcb_keycode_t>& spares,
                                                              const std::vector<xcb_keycode_t>& taken) const {
    std::optional<xcb_keycode_t> oldest;
    for (xcb_keycode_t k : spares) {
        if (std::find(taken.begin(), taken.end(), k) != taken.end()) continue;
        const auto at = remapped_.find(k);
        if (at == remapped_.end()) return k;
        if (!oldest || at->second < remapped_.at(*oldest)) oldest = k;
    }
    return oldest;
}

void XTestInputSink::restoreKeymap() {
    std::lock_guard lock(mutex_);
    restoreLocked();
}

void XTestInputSink::restoreLocked() {
    if (!usable_ || remapped_.empty()) return;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    const std::uint8_t perCode = readKeymap(x11).perCode;
    if (perCode > 0) {
        const std::vector<xcb_keysym_t> empty(perCode, 0);
        for (const auto& [k, at] : remapped_) xcb_change_keyboard_mapping(c, 1, k, perCode, empty.data());
    }
    remapped_.clear();
    xcb_flush(c);
}

std::optional<DesktopPoint> XTestInputSink::pointerPosition() {
    if (!usable_) return std::nullopt;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto reply = x11.reply(xcb_query_pointer_reply, xcb_query_pointer(c, connection_->root()));
    if (!reply || !reply->same_screen) return std::nullopt;
    const auto [ox, oy] = origin_->get();
    return DesktopPoint{reply->root_x - ox, reply->root_y - oy};
}

}  // namespace orvo::platform
