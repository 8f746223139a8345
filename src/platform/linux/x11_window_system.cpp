/*
 * Lists and steers the desktop's windows over X11 through the properties and client messages of
 * the EWMH and ICCCM conventions. Reading goes from the root's stacking list to a batch of
 * property requests per window, whose replies become a WindowDescription; changes go the other
 * way, as client messages to the root that the window manager may carry out or ignore. Both
 * directions depend on a running window manager, so managed() comes before any use of the
 * connection or the atoms. Change notices take a separate path, from root property events to the
 * subscriber list held in Changes.
 */
#include "platform/linux/x11_window_system.h"

#include <glib.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>

#include "platform/linux/linux_desktop.h"

namespace orvo::platform {

namespace {

// Used both ways: read from a window it means sticky, and moveToDesktop sends it when no desktop
// is given.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr std::uint32_t kSourcePager = 2;  // requests on the user's behalf
constexpr std::uint32_t kIconicState = 3;
constexpr std::uint32_t kNorthWest = 1;
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kResizeIncrements = 1 << 6;  // WM_NORMAL_HINTS' PResizeInc
// Property lengths are asked for in 32-bit units, so this is 18 values, enough to cover the
// increments at indexes 9 and 10.
constexpr std::uint32_t kSizeHintsLength = 18;
constexpr std::uint32_t kLongTextLength = 1024;  // 4 KiB of title

// Reads any 32-bit property, so atoms and window ids as well as numbers. A failed request, a
// missing property (format 0) and one of another format all give an empty list, which callers
// treat as "not set". The length comes in bytes: 16 bytes are 4 values.
std::vector<std::uint32_t> cardinals(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    const int count = xcb_get_property_value_length(reply) / 4;
    return std::vector<std::uint32_t>(values, values + std::max(count, 0));
}

// A missing property gives nullopt, but a present one may give an empty string, also when its type
// is not the one asked for, since the server then sends no value. The explicit length keeps
// embedded NULs, which WM_CLASS needs as separators.
std::optional<std::string> text(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

// Clients may store any bytes, and a title cut at the length limit can end inside a character;
// such bytes become replacement characters. GLib allocates the result, so it is copied and freed
// here.
std::string validUtf8(const std::string& bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// Latin-1 codes equal the first 256 Unicode code points, so each byte from 0x80 up becomes two:
// 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string utf8FromLatin1(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) out += static_cast<char>(c);
        else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

// The server assigns atom numbers at run time, so they cannot be constants; they are looked up
// once per window system and then compared as plain integers.
struct X11WindowSystem::Atoms {
    explicit Atoms(X11Connection& x)
        : clientList(x.atom("_NET_CLIENT_LIST")),
          clientListStacking(x.atom("_NET_CLIENT_LIST_STACKING")),
          activeWindow(x.atom("_NET_ACTIVE_WINDOW")),
          numberOfDesktops(x.atom("_NET_NUMBER_OF_DESKTOPS")),
          currentDesktop(x.atom("_NET_CURRENT_DESKTOP")),
          wmPid(x.atom("_NET_WM_PID")),
          wmName(x.atom("_NET_WM_NAME")),
          utf8String(x.atom("UTF8_STRING")),
          wmWindowType(x.atom("_NET_WM_WINDOW_TYPE")),
          typeNormal(x.atom("_NET_WM_WINDOW_TYPE_NORMAL")),
          typeDialog(x.atom("_NET_WM_WINDOW_TYPE_DIALOG")),
          typeUtility(x.atom("_NET_WM_WINDOW_TYPE_UTILITY")),
          strut(x.atom("_NET_WM_STRUT")),
          strutPartial(x.atom("_NET_WM_STRUT_PARTIAL")),
          wmDesktop(x.atom("_NET_WM_DESKTOP")),
          wmState(x.atom("_NET_WM_STATE")),
          stateHidden(x.atom("_NET_WM_STATE_HIDDEN")),
          stateFullscreen(x.atom("_NET_WM_STATE_FULLSCREEN")),
          stateMaxVert(x.atom("_NET_WM_STATE_MAXIMIZED_VERT")),
          stateMaxHorz(x.atom("_NET_WM_STATE_MAXIMIZED_HORZ")),
          stateSticky(x.atom("_NET_WM_STATE_STICKY")),
          frameExtents(x.atom("_NET_FRAME_EXTENTS")),
          gtkFrameExtents(x.atom("_GTK_FRAME_EXTENTS")),
          gtkApplicationId(x.atom("_GTK_APPLICATION_ID")),
          moveResizeWindow(x.atom("_NET_MOVERESIZE_WINDOW")),
          changeState(x.atom("WM_CHANGE_STATE")) {}

    // A new atom needs an entry both here and in the constructor's list; a member left out there
    // would hold an indeterminate value.
    xcb_atom_t clientList, clientListStacking, activeWindow, numberOfDesktops, currentDesktop, wmPid, wmName,
        utf8String, wmWindowType, typeNormal, typeDialog, typeUtility, strut, strutPartial, wmDesktop, wmState,
        stateHidden, stateFullscreen, stateMaxVert, stateMaxHorz, stateSticky, frameExtents, gtkFrameExtents, gtkApplicationId,
        moveResizeWindow, changeState;
};

// Kept behind a shared pointer so that an event handler can outlast the window system. It owns the
// event subscription, so the handler holds it only weakly; a strong reference would form a cycle.
struct X11WindowSystem::Changes {
    SubscriberList<WindowChange> subscribers;
    Subscription events;
};

namespace {

// The window manager's decorations around a client: left, right, top, bottom.
struct Extents {
    std::int32_t left = 0, right = 0, top = 0, bottom = 0;
    // Grows a client rectangle to its outer frame. With extents 5, 5, 30, 5, a client at (100,
    // 100) of 800x600 becomes a frame at (95, 70) of 810x635.
    PixelRect around(const PixelRect& client) const {
        return {client.x - left, client.y - top, client.width + left + right, client.height + top + bottom};
    }
};

// Anything but exactly four values counts as not published, which sends callers to outerFrame.
// Four zeros are an answer too: a window without decorations. The cap on each side keeps later
// 32-bit sums from overflowing on absurd values.
std::optional<Extents> extentsOf(const xcb_get_property_reply_t* reply) {
    auto e = cardinals(reply);
    if (e.size() != 4) return std::nullopt;
    auto side = [](std::uint32_t v) { return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 4096)); };
    return Extents{side(e[0]), side(e[1]), side(e[2]), side(e[3])};
}

// The window's ancestor among the root's children (the manager's frame, or the window
// itself without one), border included: the outer frame measured where the manager
// does not publish its extents.
std::optional<PixelRect> outerFrame(X11Connection& x11, xcb_window_t root, xcb_window_t window) {
    xcb_connection_t* c = x11.raw();
    xcb_window_t top = window;
    // Every level costs its own round trips and nothing holds the tree still meanwhile, so the
    // climb is bounded; a window nested deeper than that gives nullopt.
    for (int depth = 0; depth < 16; ++depth) {
        auto tree = x11.reply(xcb_query_tree_reply, xcb_query_tree(c, top));
        if (!tree) return std::nullopt;
        // A parent of none means the climb stands on a root window itself, which has nothing above
        // it to query.
        if (tree->parent == root || tree->parent == XCB_NONE) {
            auto g = x11.reply(xcb_get_geometry_reply, xcb_get_geometry(c, top));
            if (!g) return std::nullopt;
            // X reports the size without the border, while x and y already name the border's outer
            // corner. So only the size grows: 800 wide with a border of 2 gives 804.
            const std::int32_t border = g->border_width;
            return PixelRect{g->x, g->y, g->width + 2 * border, g->height + 2 * border};
        }
        top = tree->parent;
    }
    return std::nullopt;
}

// The requests that describe one window, sent together and answered in one wait.
class PendingDescription {
public:
    // Only sends; no reply is awaited here, so many of these can be built before the first
    // finish(). Each cookie stands for one reply, which finish() must collect exactly once.
    PendingDescription(X11Connection& x11, xcb_window_t root, xcb_window_t window,
                       const X11WindowSystem::Atoms& a)
        : x11_(x11), root_(root), window_(window) {
        xcb_connection_t* c = x11.raw();
        auto get = [&](xcb_atom_t property, xcb_atom_t type, std::uint32_t length) {
            return xcb_get_property(c, 0, window, property, type, 0, length);
        };
        pid_ = get(a.wmPid, XCB_ATOM_CARDINAL, 1);
        netName_ = get(a.wmName, a.utf8String, kLongTextLength);
        // Any type is accepted because clients store WM_NAME in different encodings; finish()
        // looks at the type that came back to choose the decoding.
        name_ = get(XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kLongTextLength);
        type_ = get(a.wmWindowType, XCB_ATOM_ATOM, 32);
        transient_ = get(XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
        desktop_ = get(a.wmDesktop, XCB_ATOM_CARDINAL, 1);
        state_ = get(a.wmState, XCB_ATOM_ATOM, 32);
        frame_ = get(a.frameExtents, XCB_ATOM_CARDINAL, 4);
        gtkFrame_ = get(a.gtkFrameExtents, XCB_ATOM_CARDINAL, 4);
        appId_ = get(a.gtkApplicationId, a.utf8String, 256);
        class_ = get(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
        hints_ = get(XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, kSizeHintsLength);
        attributes_ = xcb_get_window_attributes(c, window);
        geometry_ = xcb_get_geometry(c, window);
        // The geometry's own x and y are relative to the parent, often the manager's frame, so the
        // client's corner is translated to root coordinates instead.
        origin_ = xcb_translate_coordinates(c, window, root, 0, 0);
    }

    // Collects all replies before the first return, so that none stays unclaimed in the connection
    // when the window turns out to be gone.
    std::optional<WindowDescription> finish(const X11WindowSystem::Atoms& a) {
        auto reply = [&](xcb_get_property_cookie_t cookie) {
            return x11_.reply(xcb_get_property_reply, cookie);
        };
        auto pid = reply(pid_), netName = reply(netName_), name = reply(name_), type = reply(type_),
             transient = reply(transient_), desktop = reply(desktop_), state = reply(state_), frame = reply(frame_),
             gtkFrame = reply(gtkFrame_), appId = reply(appId_), wmClass = reply(class_), hints = reply(hints_);
        // A missing property merely leaves its field at the default, but without any of these
        // three there is no window to describe.
        auto attributes = x11_.reply(xcb_get_window_attributes_reply, attributes_);
        auto geometry = x11_.reply(xcb_get_geometry_reply, geometry_);
        auto origin = x11_.reply(xcb_translate_coordinates_reply, origin_);
        if (!attributes || !geometry || !origin) return std::nullopt;  // gone meanwhile

        WindowDescription d;
        d.id = window_;
        if (auto p = cardinals(pid.get()); !p.empty()) d.pid = static_cast<std::int32_t>(p[0]);
        // An empty _NET_WM_NAME falls through to WM_NAME just as a missing one does.
        if (auto t = text(netName.get()); t && !t->empty()) d.title = validUtf8(*t);
        else if (auto t = text(name.get())) {
            // Whatever is not marked UTF8_STRING is read as Latin-1, the encoding of the STRING
            // type.
            d.title = name->type == a.utf8String ? validUtf8(*t) : validUtf8(utf8FromLatin1(*t));
        }
        // Stays so for a window that publishes no type at all.
        d.type = WindowType::normal;
        for (std::uint32_t atom : cardinals(type.get())) {
            // The first type this program knows decides; others are "other".
            if (atom == a.typeNormal) break;
            d.type = atom == a.typeDialog    ? WindowType::dialog
                     : atom == a.typeUtility ? WindowType::utility
                                             : WindowType::other;
            break;
        }
        // The property may be present and still name no window, so its value is checked as well as
        // its presence.
        d.transient = !cardinals(transient.get()).empty() && cardinals(transient.get())[0] != XCB_NONE;
        d.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // Without the property the desktop stays unset. Sticky can come from here or from the
        // state list below; either is enough.
        if (auto v = cardinals(desktop.get()); !v.empty()) {
            if (v[0] == kAllDesktops) d.sticky = true;
            else d.desktop = v[0];
        }
        for (std::uint32_t atom : cardinals(state.get())) {
            if (atom == a.stateSticky) d.sticky = true;
            if (atom == a.stateHidden) d.hidden = true;
            if (atom == a.stateFullscreen) d.fullscreen = true;
            // One direction suffices: a window maximized only vertically is reported as maximized
            // too.
            if (atom == a.stateMaxVert || atom == a.stateMaxHorz) d.maximized = true;
        }
        // The hints start with a flags word, and the increments at 9 and 10 mean something only
        // when its bit is set. A terminal with 9x18 cells gives 9 and 18. Zero, or a value that
        // turns negative in the cast, is raised to 1.
        if (auto v = cardinals(hints.get()); v.size() >= 11 && (v[0] & kResizeIncrements)) {
            d.widthIncrement = std::clamp<std::int32_t>(static_cast<std::int32_t>(v[9]), 1, 4096);
            d.heightIncrement = std::clamp<std::int32_t>(static_cast<std::int32_t>(v[10]), 1, 4096);
        }
        const PixelRect client{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        PixelRect r = client;
        // Published extents come first because they arrived with the batch; outerFrame makes
        // further round trips for each window that lacks them.
        if (auto e = extentsOf(frame.get())) r = e->around(client);
        else if (auto outer = outerFrame(x11_, root_, window_)) r = *outer;
        // The order is left, right, top, bottom. These shadows lie inside the client's window, so
        // they are taken off: 852x652 at (0, 0) with 26, 26, 23, 29 leaves 800x600 at (26, 23).
        // moveResize does the reverse.
        if (auto e = cardinals(gtkFrame.get()); e.size() == 4) {  // a client's own shadows
            r = {r.x + static_cast<std::int32_t>(e[0]), r.y + static_cast<std::int32_t>(e[2]),
                 r.width - static_cast<std::int32_t>(e[0] + e[1]), r.height - static_cast<std::int32_t>(e[2] + e[3])};
        }
        d.frame = r;
        if (auto t = text(appId.get())) d.applicationId = validUtf8(*t);
        if (auto t = text(wmClass.get())) {
            // WM_CLASS holds two NUL-terminated strings: "xterm\0XTerm\0" gives instance "xterm"
            // and class "XTerm". Without a NUL the whole text is the instance and the class is
            // left unset.
            const std::size_t split = t->find('\0');
            d.classInstance = validUtf8(t->substr(0, split));
            if (split != std::string::npos) {
                std::string rest = t->substr(split + 1);
                d.className = validUtf8(rest.substr(0, rest.find('\0')));
            }
        }
        return d;
    }

private:
    X11Connection& x11_;
    xcb_window_t root_;
    xcb_window_t window_;
    xcb_get_property_cookie_t pid_, netName_, name_, type_, transient_, desktop_, state_, frame_, gtkFrame_, appId_,
        class_, hints_;
    xcb_get_window_attributes_cookie_t attributes_;
    xcb_get_geometry_cookie_t geometry_;
    xcb_translate_coordinates_cookie_t origin_;
};

// The owner of a window that names no pid: the X server knows its client's process.
std::int32_t clientPid(X11Connection& x11, xcb_window_t window) {
    xcb_connection_t* c = x11.raw();
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    // Asks through the X-Resource extension and waits for the answer, one round trip per window. 0
    // means unknown, as when the server cannot name a local process.
    auto reply = x11.reply(xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c, 1, &spec));
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        // The length is in bytes; only an entry with one whole 32-bit value can be read as a pid.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4)
            return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
    }
    return 0;
}

}  // namespace

X11WindowSystem::X11WindowSystem(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)), changes_(std::make_shared<Changes>()) {
    // Without a connection atoms_ stays null; managed() is then false and keeps the other methods
    // from touching it.
    if (!connection_) return;
    atoms_ = std::make_unique<Atoms>(*connection_);
    // The server sends property events only to clients that selected them, so without this the
    // subscription below would stay silent.
    connection_->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
    // Copied into locals so that the handler captures plain values and never this object, which
    // may be destroyed before it runs.
    const xcb_window_t root = connection_->root();
    const xcb_atom_t clientList = atoms_->clientList, active = atoms_->activeWindow;
    changes_->events = connection_->subscribe(
        XCB_PROPERTY_NOTIFY, connection_->executor(),
        [weak = std::weak_ptr<Changes>(changes_), root, clientList, active](const X11Event& event) {
            // The lock keeps Changes alive while subscribers are notified, even if the window
            // system goes away at that moment.
            auto changes = weak.lock();
            if (!changes) return;
            const auto e = event.as<xcb_property_notify_event_t>();
            if (e.window != root) return;
            // Only the plain client list is watched, not the stacking one, so a mere change of
            // stacking order raises no notice.
            if (e.atom == clientList) changes->subscribers.notify(WindowChange::clientList);
            else if (e.atom == active) changes->subscribers.notify(WindowChange::activeWindow);
        });
}

X11WindowSystem::~X11WindowSystem() {
    if (connection_) connection_->runAndWait([&] { changes_->events.reset(); });
}

// The null check has to come first, as the other two use the connection. The answer is worked out
// anew on each call, so a window manager that starts or quits later is noticed.
bool X11WindowSystem::managed() { return connection_ && !connection_->failed() && windowManagerRuns(*connection_); }

// Topmost window first, at most 4096 of them; empty without a window manager.
std::vector<WindowId> X11WindowSystem::stacking() {
    if (!managed()) return {};
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto reply = x11.reply(xcb_get_property_reply,
        xcb_get_property(c, 0, connection_->root(), atoms_->clientListStacking, XCB_ATOM_WINDOW, 0, 4096));
    auto ids = cardinals(reply.get());
    std::reverse(ids.begin(), ids.end());  // the property lists bottom to top
    return ids;
}

// The ids must come from stacking(), as both callers ensure: there is no managed() check here, and
// a non-empty list implies one has passed.
std::vector<WindowDescription> X11WindowSystem::describeAll(const std::vector<WindowId>& ids) {
    if (ids.empty()) return {};
    X11Connection& x11 = *connection_;
    std::vector<PendingDescription> pending;
    pending.reserve(ids.size());
    // All requests go out before the first reply is read. Ten windows at 15 requests each then
    // cost about one wait instead of 150.
    for (WindowId id : ids) pending.emplace_back(x11, connection_->root(), id, *atoms_);
    std::vector<WindowDescription> result;
    // Windows that closed meanwhile are dropped, so the result keeps the order of the ids but may
    // be shorter; match by id, not by index.
    for (auto& p : pending)
        if (auto d = p.finish(*atoms_)) result.push_back(std::move(*d));
    for (auto& d : result)
        if (d.pid == 0) d.pid = clientPid(x11, d.id);
    return result;
}

std::vector<WindowDescription> X11WindowSystem::windows() { return describeAll(stacking()); }

std::optional<WindowDescription> X11WindowSystem::describe(WindowId window) {
    if (!managed()) return std::nullopt;
    const auto list = stacking();
    // Only the window manager's clients count: not frames, not the clients' own children.
    if (std::find(list.begin(), list.end(), window) == list.end()) return std::nullopt;
    auto all = describeAll({window});
    // The window can still close between the list and its description.
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<WindowId> X11WindowSystem::activeWindow() {
    if (!managed()) return std::nullopt;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto reply = x11.reply(xcb_get_property_reply,
        xcb_get_property(c, 0, connection_->root(), atoms_->activeWindow, XCB_ATOM_WINDOW, 0, 1));
    auto v = cardinals(reply.get());
    // The property can exist and name no window, when nothing is active.
    if (v.empty() || v[0] == XCB_NONE) return std::nullopt;
    return v[0];
}

std::uint32_t X11WindowSystem::desktopCount() {
    if (!managed()) return 0;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto reply = x11.reply(xcb_get_property_reply,
        xcb_get_property(c, 0, connection_->root(), atoms_->numberOfDesktops, XCB_ATOM_CARDINAL, 0, 1));
    auto v = cardinals(reply.get());
    // 0 stands both for no window manager and for one that does not publish the count.
    return v.empty() ? 0 : v[0];
}

std::optional<std::uint32_t> X11WindowSystem::currentDesktop() {
    if (!managed()) return std::nullopt;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto reply = x11.reply(xcb_get_property_reply,
        xcb_get_property(c, 0, connection_->root(), atoms_->currentDesktop, XCB_ATOM_CARDINAL, 0, 1));
    auto v = cardinals(reply.get());
    // Kept apart from desktop 0, which is a valid first desktop.
    if (v.empty()) return std::nullopt;
    return v[0];
}

std::vector<Strut> X11WindowSystem::struts() {
    std::vector<Strut> result;
    if (!managed()) return result;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    // Read on every call because the screen can change size, and right and bottom struts are
    // measured from its far edges.
    auto root = x11.reply(xcb_get_geometry_reply, xcb_get_geometry(c, connection_->root()));
    if (!root) return result;
    const std::int32_t width = root->width, height = root->height;
    struct Pending {
        xcb_get_property_cookie_t partial, plain;
        xcb_get_window_attributes_cookie_t attributes;
    };
    std::vector<Pending> pending;
    // Both strut forms are requested for each window at once, so falling back to the plain one
    // costs no further wait.
    for (WindowId id : stacking())
        pending.push_back({xcb_get_property(c, 0, id, atoms_->strutPartial, XCB_ATOM_CARDINAL, 0, 12),
                           xcb_get_property(c, 0, id, atoms_->strut, XCB_ATOM_CARDINAL, 0, 4),
                           xcb_get_window_attributes(c, id)});
    for (auto& p : pending) {
        auto partial = x11.reply(xcb_get_property_reply, p.partial);
        auto plain = x11.reply(xcb_get_property_reply, p.plain);
        auto attributes = x11.reply(xcb_get_window_attributes_reply, p.attributes);
        // An unmapped panel reserves nothing. The check comes after all three replies are taken,
        // so none is left behind.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        // left, right, top, bottom, then the first and last pixel each one spans.
        auto v = cardinals(partial.get());
        // The plain form has only the four thicknesses, so each side is given the full edge. On
        // 1920x1080 the appended spans are 0 to 1079 for left and right, then 0 to 1919 for top
        // and bottom, landing at indexes 4 to 11 like those of the partial form.
        if (v.size() < 12) {
            v = cardinals(plain.get());
            if (v.size() < 4) continue;
            v.resize(4);
            v.insert(v.end(), {0, std::uint32_t(height - 1), 0, std::uint32_t(height - 1), 0,
                               std::uint32_t(width - 1), 0, std::uint32_t(width - 1)});
        }
        // Both ends are included, hence the 1: 0 to 1079 is 1080 pixels. A span whose end lies
        // before its start becomes 0 rather than negative.
        auto span = [](std::uint32_t first, std::uint32_t last) {
            return std::max<std::int32_t>(std::int32_t(last) - std::int32_t(first) + 1, 0);
        };
        // The cap is applied before the cast, so a huge thickness cannot turn negative or overflow
        // the subtractions below.
        const auto thick = [](std::uint32_t t) { return static_cast<std::int32_t>(std::min<std::uint32_t>(t, 65535)); };
        // Each side with a thickness gives its own strut, so one window can add up to four.
        if (v[0]) result.push_back({Strut::Edge::left, {0, std::int32_t(v[4]), thick(v[0]), span(v[4], v[5])}});
        if (v[1])
            result.push_back(
                {Strut::Edge::right, {width - thick(v[1]), std::int32_t(v[6]), thick(v[1]), span(v[6], v[7])}});
        if (v[2]) result.push_back({Strut::Edge::top, {std::int32_t(v[8]), 0, span(v[8], v[9]), thick(v[2])}});
        // Thickness counts inward from the edge of the whole screen, not of a monitor: 40 at the
        // bottom of a 1920x1080 screen gives {0, 1040, 1920, 40}.
        if (v[3])
            result.push_back(
                {Strut::Edge::bottom, {std::int32_t(v[10]), height - thick(v[3]), span(v[10], v[11]), thick(v[3])}});
    }
    return result;
}

// The event names the window concerned but is sent to the root, with the masks under which a
// window manager listens there. Nothing comes back, so callers learn the outcome only by reading
// the window again.
void X11WindowSystem::sendToRoot(WindowId window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(connection_->raw(), 0, connection_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // No reply is awaited, so without the flush the message could sit in xcb's buffer.
    xcb_flush(connection_->raw());
}

void X11WindowSystem::moveResize(WindowId window, PixelRect frame) {
    if (!managed() || frame.width <= 0 || frame.height <= 0) return;
    // EWMH sizes the client, and with north-west gravity places the outer frame's corner:
    // take the decorations off the size (as published, else as measured), and add a
    // client's own shadows back.
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto extents = x11.reply(xcb_get_property_reply,
        xcb_get_property(c, 0, window, atoms_->frameExtents, XCB_ATOM_CARDINAL, 0, 4));
    auto shadows = x11.reply(xcb_get_property_reply,
        xcb_get_property(c, 0, window, atoms_->gtkFrameExtents, XCB_ATOM_CARDINAL, 0, 4));
    std::optional<Extents> decorations = extentsOf(extents.get());
    // For a client at (105, 130) of 800x600 in an outer frame at (100, 100) of 810x635, this gives
    // left 5, top 30, right 810 - 800 - 5 = 5 and bottom 635 - 600 - 30 = 5. If any of the three
    // replies is missing, the size is sent without a correction for decorations.
    if (!decorations) {
        auto geometry = x11.reply(xcb_get_geometry_reply, xcb_get_geometry(c, window));
        auto origin = x11.reply(xcb_translate_coordinates_reply,
            xcb_translate_coordinates(c, window, connection_->root(), 0, 0));
        auto outer = outerFrame(x11, connection_->root(), window);
        if (geometry && origin && outer) {
            const std::int32_t left = origin->dst_x - outer->x, top = origin->dst_y - outer->y;
            decorations = Extents{left, outer->width - geometry->width - left, top,
                                  outer->height - geometry->height - top};
        }
    }
    // 64 bits because the shadow values below are raw unsigned 32-bit numbers, with which 32-bit
    // arithmetic could wrap.
    std::int64_t x = frame.x, y = frame.y, width = frame.width, height = frame.height;
    if (decorations) {
        width -= std::int64_t(decorations->left) + decorations->right;
        height -= std::int64_t(decorations->top) + decorations->bottom;
    }
    // A visible frame of 800x600 at (100, 100) with shadows 26, 26, 23, 29 becomes 852x652 at (74,
    // 77), undoing what finish() took off.
    if (auto e = cardinals(shadows.get()); e.size() == 4) {
        x -= e[0];
        y -= e[2];
        width += std::int64_t(e[0]) + e[1];
        height += std::int64_t(e[2]) + e[3];
    }
    // A frame smaller than its decorations would leave zero or less, and X sizes are 16-bit and at
    // least 1.
    width = std::clamp<std::int64_t>(width, 1, 65535);
    height = std::clamp<std::int64_t>(height, 1, 65535);
    // Gravity sits in the low byte, bits 8 to 11 say that x, y, width and height are all given,
    // and the source starts at bit 12: together 0x2F01.
    const std::uint32_t flags = kNorthWest | (0xF << 8) | (kSourcePager << 12);
    // Negative positions, as on a screen area left of the origin, travel as their two's complement
    // bits: -10 is sent as 0xFFFFFFF6.
    sendToRoot(window, atoms_->moveResizeWindow,
               {flags, static_cast<std::uint32_t>(static_cast<std::int32_t>(x)),
                static_cast<std::uint32_t>(static_cast<std::int32_t>(y)), static_cast<std::uint32_t>(width),
                static_cast<std::uint32_t>(height)});
}

void X11WindowSystem::activate(WindowId window) {
    if (!managed()) return;
    // The zero after the time means that no active window of the requester is named.
    sendToRoot(window, atoms_->activeWindow, {kSourcePager, XCB_CURRENT_TIME, 0, 0, 0});
}

void X11WindowSystem::minimize(WindowId window) {
    if (!managed()) return;
    // Iconifying is an ICCCM request with a message type of its own, not a change of
    // _NET_WM_STATE, and it carries no source field.
    sendToRoot(window, atoms_->changeState, {kIconicState, 0, 0, 0, 0});
}

void X11WindowSystem::clearFullscreen(WindowId window) {
    if (!managed()) return;
    // The fields are the action, up to two states, then the source; 0 fills the unused second
    // state.
    sendToRoot(window, atoms_->wmState, {kStateRemove, atoms_->stateFullscreen, 0, kSourcePager, 0});
}

void X11WindowSystem::clearMaximized(WindowId window) {
    if (!managed()) return;
    // Both directions go in one message, so the window manager can handle them as a single change
    // instead of passing through a half-maximized state.
    sendToRoot(window, atoms_->wmState, {kStateRemove, atoms_->stateMaxVert, atoms_->stateMaxHorz, kSourcePager, 0});
}

void X11WindowSystem::maximize(WindowId window) {
    if (!managed()) return;
    sendToRoot(window, atoms_->wmState, {kStateAdd, atoms_->stateMaxVert, atoms_->stateMaxHorz, kSourcePager, 0});
}

void X11WindowSystem::makeFullscreen(WindowId window) {
    if (!managed()) return;
    sendToRoot(window, atoms_->wmState, {kStateAdd, atoms_->stateFullscreen, 0, kSourcePager, 0});
}

void X11WindowSystem::moveToDesktop(WindowId window, std::optional<std::uint32_t> desktop) {
    if (!managed()) return;
    // No desktop given means all of them, which makes the window sticky.
    sendToRoot(window, atoms_->wmDesktop, {desktop.value_or(kAllDesktops), kSourcePager, 0, 0, 0});
}

// Works without a connection too, since changes_ is made before the constructor's early return;
// the handler is then simply never called.
Subscription X11WindowSystem::onChange(asio::any_io_executor executor, std::function<void(WindowChange)> handler) {
    return changes_->subscribers.add(std::move(executor), std::move(handler));
}

}  // namespace orvo::platform
