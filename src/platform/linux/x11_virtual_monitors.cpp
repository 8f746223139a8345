#include "platform/linux/x11_virtual_monitors.h"

#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <set>


#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "platform/linux/x11_display_list.h"
#include "protocol/wire/json.h"

namespace orvo {
template <>
struct json::Fields<platform::X11VirtualMonitors::ScreenSize> {
    using S = platform::X11VirtualMonitors::ScreenSize;
    static constexpr auto list =
        std::tuple{json::field("width", &S::width), json::field("height", &S::height),
                   json::field("widthMm", &S::widthMm), json::field("heightMm", &S::heightMm)};
};
}  // namespace orvo

namespace orvo::platform {

namespace {

// Whether a void request went through within the round-trip limit; its error is dropped.
bool succeeded(X11Connection& x11, xcb_void_cookie_t cookie) {
    return x11.accepted(cookie);
}

// About 96 pixels per inch.
std::uint32_t millimetres(std::int64_t pixels) { return static_cast<std::uint32_t>(pixels * 254 / 960); }

// Other clients wait while it is held; every path lets go.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
    ~ServerGrab() {
        // xcb only queues the ungrab. Without the flush it could sit in the buffer while the other
        // clients stay blocked.
        xcb_ungrab_server(c_);
        xcb_flush(c_);
    }
    // A copy would ungrab a second time, and so end the grab while the other holder still relies
    // on it.
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* c_;
};

// Half open: x1 and y1 lie just outside. 64 bits wide, so that adding a width to an offset cannot
// overflow.
struct Box {
    std::int64_t x0, y0, x1, y1;
};

// Whether the boxes together cover `target` entirely: each cell of the grid their
// edges cut the target into must lie in one of them.
bool covered(const Box& target, const std::vector<Box>& boxes) {
    // Only edges strictly inside the target are added to its own, so each cell lies within the
    // target. For a target 200 wide and boxes 0 to 100 and 100 to 200, xs becomes 0, 100, 200 once
    // sorted and without duplicates: two columns to test.
    std::vector<std::int64_t> xs{target.x0, target.x1}, ys{target.y0, target.y1};
    for (const auto& b : boxes) {
        for (auto x : {b.x0, b.x1})
            if (x > target.x0 && x < target.x1) xs.push_back(x);
        for (auto y : {b.y0, b.y1})
            if (y > target.y0 && y < target.y1) ys.push_back(y);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
            // The top left corner speaks for the whole cell, because no box edge runs through the
            // inside of a cell. With no boxes the single cell fails, so a target that isn't empty
            // counts as uncovered.
            const auto x = xs[i], y = ys[j];
            const bool inside = std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
                return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1;
            });
            if (!inside) return false;
        }
    }
    return true;
}

// Frames per second from the pixel clock and the totals including blanking: 148500000 / (2200 *
// 1125) gives 60. Double scan sends each line twice, so it doubles the lines; interlace sends half
// of them per field, so the result is the field rate. Zero totals give 0 rather than a division by
// zero.
double refreshRate(const xcb_randr_mode_info_t& m) {
    if (m.htotal == 0 || m.vtotal == 0) return 0;
    double lines = m.vtotal;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) lines *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) lines /= 2;
    return double(m.dot_clock) / (double(m.htotal) * lines);
}

// The screen's resources: CRTCs, outputs and modes with their names.
struct Resources {
    // Owns the block that the accessors read from; they need it to be set, which read() makes sure
    // of by returning nothing when there is no reply.
    X11Reply<xcb_randr_get_screen_resources_current_reply_t> reply{nullptr, &std::free};

    static std::optional<Resources> read(X11Connection& x11, xcb_window_t root) {
        xcb_connection_t* c = x11.raw();
        Resources r;
        r.reply = x11.reply(xcb_randr_get_screen_resources_current_reply,
            xcb_randr_get_screen_resources_current(c, root));
        if (!r.reply) return std::nullopt;
        return r;
    }
    xcb_timestamp_t configTimestamp() const { return reply->config_timestamp; }
    std::vector<xcb_randr_crtc_t> crtcs() const {
        auto p = xcb_randr_get_screen_resources_current_crtcs(reply.get());
        return {p, p + xcb_randr_get_screen_resources_current_crtcs_length(reply.get())};
    }
    std::vector<xcb_randr_output_t> outputs() const {
        auto p = xcb_randr_get_screen_resources_current_outputs(reply.get());
        return {p, p + xcb_randr_get_screen_resources_current_outputs_length(reply.get())};
    }
    // Each mode with its name.
    std::vector<std::pair<xcb_randr_mode_info_t, std::string>> modes() const {
        std::vector<std::pair<xcb_randr_mode_info_t, std::string>> list;
        auto infos = xcb_randr_get_screen_resources_current_modes(reply.get());
        const int count = xcb_randr_get_screen_resources_current_modes_length(reply.get());
        const char* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(reply.get()));
        std::size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            list.emplace_back(infos[i], std::string(names + offset, infos[i].name_len));
            offset += infos[i].name_len;
        }
        return list;
    }
    std::optional<xcb_randr_mode_info_t> mode(xcb_randr_mode_t id) const {
        auto infos = xcb_randr_get_screen_resources_current_modes(reply.get());
        const int count = xcb_randr_get_screen_resources_current_modes_length(reply.get());
        for (int i = 0; i < count; ++i)
            if (infos[i].id == id) return infos[i];
        return std::nullopt;
    }
};

using CrtcInfo = X11Reply<xcb_randr_get_crtc_info_reply_t>;
using OutputInfo = X11Reply<xcb_randr_get_output_info_reply_t>;

CrtcInfo crtcInfo(X11Connection& x11, xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) {
    xcb_connection_t* c = x11.raw();
    return x11.reply(xcb_randr_get_crtc_info_reply, xcb_randr_get_crtc_info(c, crtc, stamp));
}

OutputInfo outputInfo(X11Connection& x11, xcb_randr_output_t output, xcb_timestamp_t stamp) {
    xcb_connection_t* c = x11.raw();
    return x11.reply(xcb_randr_get_output_info_reply, xcb_randr_get_output_info(c, output, stamp));
}

std::string outputName(xcb_randr_get_output_info_reply_t* info) {
    // The name in the reply has no terminating zero, so its length must be passed.
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info)));
}

std::vector<xcb_randr_output_t> crtcOutputs(xcb_randr_get_crtc_info_reply_t* info) {
    auto p = xcb_randr_get_crtc_info_outputs(info);
    return {p, p + xcb_randr_get_crtc_info_outputs_length(info)};
}

bool setCrtc(X11Connection& x11, xcb_randr_crtc_t crtc, xcb_timestamp_t stamp, std::int16_t x, std::int16_t y,
             xcb_randr_mode_t mode, std::uint16_t rotation, const std::vector<xcb_randr_output_t>& outputs,
             std::uint8_t* status = nullptr) {
    xcb_connection_t* c = x11.raw();
    auto reply = x11.reply(xcb_randr_set_crtc_config_reply,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, stamp, x, y, mode, rotation,
                                  static_cast<std::uint32_t>(outputs.size()), outputs.data()));
    if (status) *status = reply ? reply->status : 0xff;
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

void deleteMonitor(X11Connection& x11, xcb_window_t root, xcb_atom_t name) {
    xcb_connection_t* c = x11.raw();
    succeeded(x11, xcb_randr_delete_monitor_checked(c, root, name));
}

// RRSetMonitor, composed here: libxcb 1.15's own breaks the connection.
bool setMonitor(X11Connection& x11, xcb_window_t root, xcb_atom_t name, const MonitorRect& rect,
                const std::vector<xcb_randr_output_t>& outputs) {
    xcb_connection_t* c = x11.raw();
    struct Request {
        std::uint8_t majorOpcode;
        std::uint8_t minorOpcode;
        std::uint16_t length;
        xcb_window_t window;
        xcb_randr_monitor_info_t info;
    } request{};
    static_assert(sizeof(Request) == 32);
    request.window = root;
    request.info.name = name;
    request.info.primary = 0;
    request.info.automatic = 0;
    request.info.nOutput = static_cast<std::uint16_t>(outputs.size());
    request.info.x = static_cast<std::int16_t>(rect.x);
    request.info.y = static_cast<std::int16_t>(rect.y);
    request.info.width = static_cast<std::uint16_t>(rect.width);
    request.info.height = static_cast<std::uint16_t>(rect.height);
    request.info.width_in_millimeters = millimetres(rect.width);
    request.info.height_in_millimeters = millimetres(rect.height);

    static const xcb_protocol_request_t kind = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    struct iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    parts[3].iov_base = const_cast<xcb_randr_output_t*>(outputs.data());
    parts[3].iov_len = outputs.size() * sizeof(xcb_randr_output_t);
    xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kind)};
    return succeeded(x11, cookie);
}

// The pixel of this colour in the root window's visual (true colour assumed).
std::uint32_t pixelOf(const xcb_screen_t& screen, BackdropColor color) {
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem; xcb_depth_next(&depths)) {
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
            // The masks are taken from the root's own visual, since other visuals of the screen
            // may lay out their channels differently.
            if (v.data->visual_id != screen.root_visual) continue;
            auto place = [](std::uint32_t mask, std::uint8_t value) -> std::uint32_t {
                // Without this the loop below would look for a set bit that isn't there.
                if (mask == 0) return 0;
                int shift = 0;
                while (!((mask >> shift) & 1)) ++shift;
                const std::uint32_t top = mask >> shift;
                // Scales 0 to 255 onto the channel's range with rounding. For mask 0xF800, shift
                // is 11 and top is 31, so 128 becomes (128 * 31 + 127) / 255 = 16, then 0x8000.
                return ((std::uint32_t(value) * top + 127) / 255) << shift;
            };
            return place(v.data->red_mask, color.red) | place(v.data->green_mask, color.green) |
                   place(v.data->blue_mask, color.blue);
        }
    }
    // Reached when no depth lists the root visual; falls back to eight bits each of red, green and
    // blue.
    return (std::uint32_t(color.red) << 16) | (std::uint32_t(color.green) << 8) | color.blue;
}

// The largest value of the signed 16-bit coordinates that positions are cast to below. Edges are
// held to it as well as origins.
constexpr std::int64_t kLargestCoordinate = 32767;

std::optional<X11VirtualMonitors::ScreenSize> screenSize(X11Connection& x11, xcb_window_t root) {
    xcb_connection_t* c = x11.raw();
    auto geometry = x11.reply(xcb_get_geometry_reply, xcb_get_geometry(c, root));
    if (!geometry) return std::nullopt;
    X11VirtualMonitors::ScreenSize size{geometry->width, geometry->height, millimetres(geometry->width),
                                        millimetres(geometry->height)};
    // The server's own millimetres, where its size list holds the current size.
    auto info = x11.reply(xcb_randr_get_screen_info_reply, xcb_randr_get_screen_info(c, root));
    if (info && info->sizeID < xcb_randr_get_screen_info_sizes_length(info.get())) {
        const auto& current = xcb_randr_get_screen_info_sizes(info.get())[info->sizeID];
        if (current.width == size.width && current.height == size.height && current.mwidth > 0 && current.mheight > 0) {
            size.widthMm = current.mwidth;
            size.heightMm = current.mheight;
        }
    }
    return size;
}

}  // namespace

// What the server holds for one name. The output, CRTC and mode are set together when the monitor
// drives a spare output, and are all XCB_NONE when it only covers what other CRTCs show. A zero
// width in rect means that no monitor has been set yet.
struct X11VirtualMonitors::Made {
    std::string name;
    MonitorRect rect;
    xcb_randr_output_t output = XCB_NONE;
    xcb_randr_crtc_t crtc = XCB_NONE;
    xcb_randr_mode_t mode = XCB_NONE;
    xcb_window_t backdrop = XCB_NONE;
};

X11VirtualMonitors::X11VirtualMonitors(std::shared_ptr<X11Connection> connection, std::vector<std::string> ownNames,
                                       std::filesystem::path screenRecord)
    : connection_(std::move(connection)), ownNames_(std::move(ownNames)), screenRecord_(std::move(screenRecord)) {
    if (!connection_ || !connection_->hasRandr()) return;
    removeLeftovers(ownNames_);
    readScreenRecord();
    ServerGrab grab(connection_->raw());
    fitScreen();
}

void X11VirtualMonitors::readScreenRecord() {
    if (screenRecord_.empty()) return;
    try {
        const auto text = readFileIfPresent(screenRecord_);
        if (!text) return;
        auto size = json::decode<ScreenSize>(*text);
        if (size.width == 0 || size.height == 0 || size.width > kLargestCoordinate || size.height > kLargestCoordinate)
            throw std::runtime_error("no usable size");
        screenBefore_ = size;
        Logger::host().notice("The screen was left grown; giving back its {}x{}", size.width, size.height);
    } catch (const std::exception& e) {
        auto aside = setAsideUnreadable(screenRecord_);
        Logger::host().error("Could not read {}: {}; set aside as {}", screenRecord_.string(), e.what(),
                             aside ? aside->string() : "nothing");
    }
}

void X11VirtualMonitors::keepScreenSize() {
    if (screenBefore_) return;
    screenBefore_ = screenSize(*connection_, connection_->root());
    if (!screenBefore_ || screenRecord_.empty()) return;
    try {
        writeFileAtomically(screenRecord_, json::encode(*screenBefore_));
    } catch (const std::exception& e) {
        Logger::host().error("Could not keep the screen's size: {}", e.what());
    }
}

void X11VirtualMonitors::fitScreen() {
    if (!screenBefore_) return;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    const xcb_window_t root = connection_->root();
    auto resources = Resources::read(x11, root);
    auto now = screenSize(x11, root);
    if (!resources || !now) return;
    std::int64_t width = screenBefore_->width, height = screenBefore_->height;
    for (auto crtc : resources->crtcs()) {
        auto info = crtcInfo(x11, crtc, resources->configTimestamp());
        if (!info || info->mode == XCB_NONE) continue;
        width = std::max<std::int64_t>(width, std::int64_t(info->x) + info->width);
        height = std::max<std::int64_t>(height, std::int64_t(info->y) + info->height);
    }
    const bool back = width == screenBefore_->width && height == screenBefore_->height;
    if (width != now->width || height != now->height) {
        const auto mmWidth = back ? screenBefore_->widthMm : millimetres(width);
        const auto mmHeight = back ? screenBefore_->heightMm : millimetres(height);
        if (!succeeded(x11, xcb_randr_set_screen_size_checked(c, root, std::uint16_t(width), std::uint16_t(height),
                                                             mmWidth, mmHeight)))
            return;
    }
    // With none of ours left, what is beyond that size is the physical displays' own.
    const bool oursRemain =
        std::any_of(made_.begin(), made_.end(), [](const auto& entry) { return entry.second->output != XCB_NONE; });
    if (!back && oursRemain) return;
    screenBefore_.reset();
    std::error_code error;
    if (!screenRecord_.empty()) std::filesystem::remove(screenRecord_, error);
}

std::optional<ScreenLimit> X11VirtualMonitors::screenLimit() {
    if (!connection_ || !connection_->hasRandr()) return std::nullopt;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto range = x11.reply(xcb_randr_get_screen_size_range_reply,
        xcb_randr_get_screen_size_range(c, connection_->root()));
    if (!range) return std::nullopt;
    return ScreenLimit{range->max_width, range->max_height};
}

// Defined here because made_ owns Made objects, whose type is complete only in this file. It takes
// no monitor down itself; remove does that.
X11VirtualMonitors::~X11VirtualMonitors() = default;

void X11VirtualMonitors::removeLeftovers(const std::vector<std::string>& names) {
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    const xcb_window_t root = connection_->root();
    ServerGrab grab(c);
    for (const auto& name : names) deleteMonitor(x11, root, connection_->atom(name));
    auto resources = Resources::read(x11, root);
    if (!resources) return;
    std::set<xcb_randr_mode_t> leftover;
    for (const auto& [info, modeName] : resources->modes()) {
        for (const auto& name : names)
            if (modeName.rfind(name + "-", 0) == 0) leftover.insert(info.id);
    }
    if (leftover.empty()) return;
    for (auto crtc : resources->crtcs()) {
        auto info = crtcInfo(x11, crtc, resources->configTimestamp());
        if (info && leftover.contains(info->mode))
            setCrtc(x11, crtc, resources->configTimestamp(), 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, {});
    }
    for (auto output : resources->outputs()) {
        auto info = outputInfo(x11, output, resources->configTimestamp());
        if (!info) continue;
        auto modes = xcb_randr_get_output_info_modes(info.get());
        for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i)
            if (leftover.contains(modes[i])) succeeded(x11, xcb_randr_delete_output_mode_checked(c, output, modes[i]));
    }
    for (auto mode : leftover) succeeded(x11, xcb_randr_destroy_mode_checked(c, mode));
}

std::optional<std::vector<Monitor>> X11VirtualMonitors::monitors() {
    if (!connection_ || !connection_->hasRandr()) return std::nullopt;
    return readMonitors(*connection_);
}

void X11VirtualMonitors::release(Made& made) {
    if (made.output == XCB_NONE) return;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    if (auto resources = Resources::read(x11, connection_->root())) {
        setCrtc(x11, made.crtc, resources->configTimestamp(), 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, {});
        succeeded(x11, xcb_randr_delete_output_mode_checked(c, made.output, made.mode));
        succeeded(x11, xcb_randr_destroy_mode_checked(c, made.mode));
    }
    made.output = made.crtc = made.mode = XCB_NONE;
}

std::uint32_t X11VirtualMonitors::place(const std::string& name, const MonitorRect& rect) {
    const auto where = fmt::format("{} at {},{} {}x{}", name, rect.x, rect.y, rect.width, rect.height);
    if (!connection_ || !connection_->hasRandr()) throw VirtualMonitorFailure::unreachable(where + ": no RandR 1.5");
    const Box box{rect.x, rect.y, std::int64_t(rect.x) + rect.width, std::int64_t(rect.y) + rect.height};
    if (rect.width == 0 || rect.height == 0 || box.x1 > kLargestCoordinate || box.y1 > kLargestCoordinate)
        throw VirtualMonitorFailure::tooLarge(where);
    if (rect.x < 0 || rect.y < 0) throw VirtualMonitorFailure::unreachable(where + ": outside the screen");

    std::lock_guard lock(mutex_);
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    const xcb_window_t root = connection_->root();
    const xcb_atom_t atom = connection_->atom(name);
    if (atom == XCB_ATOM_NONE) throw VirtualMonitorFailure::unreachable(where + ": no name atom");
    auto& slot = made_[name];
    if (!slot) slot = std::make_unique<Made>(Made{name, {}, XCB_NONE, XCB_NONE, XCB_NONE, XCB_NONE});
    Made& made = *slot;
    const bool existed = made.rect.width != 0;

    ServerGrab grab(c);
    // Grown no further than the monitors need, whichever way this ends; inside the grab.
    struct Fit {
        X11VirtualMonitors& self;
        ~Fit() { self.fitScreen(); }
    } fit{*this};
    auto resources = Resources::read(x11, root);
    if (!resources) throw VirtualMonitorFailure::unreachable(where + ": no screen resources");
    const auto stamp = resources->configTimestamp();

    // What the enabled CRTCs show, and which CRTCs are free, apart from our own.
    std::vector<Box> shown;
    std::set<xcb_randr_crtc_t> freeCrtcs;
    for (auto crtc : resources->crtcs()) {
        if (crtc == made.crtc) continue;
        auto info = crtcInfo(x11, crtc, stamp);
        if (!info) continue;
        if (info->mode == XCB_NONE) {
            if (xcb_randr_get_crtc_info_outputs_length(info.get()) == 0) freeCrtcs.insert(crtc);
            continue;
        }
        shown.push_back(
            Box{info->x, info->y, std::int64_t(info->x) + info->width, std::int64_t(info->y) + info->height});
    }

    auto geometry = x11.reply(xcb_get_geometry_reply, xcb_get_geometry(c, root));
    auto range = x11.reply(xcb_randr_get_screen_size_range_reply, xcb_randr_get_screen_size_range(c, root));
    if (!geometry || !range) throw VirtualMonitorFailure::unreachable(where + ": no screen size");
    const std::int64_t needWidth = std::max<std::int64_t>(geometry->width, box.x1);
    const std::int64_t needHeight = std::max<std::int64_t>(geometry->height, box.y1);
    const bool grows = needWidth > geometry->width || needHeight > geometry->height;
    if (grows && (needWidth > range->max_width || needHeight > range->max_height))
        throw VirtualMonitorFailure::tooLarge(
            fmt::format("{}: the screen can grow to {}x{} only", where, range->max_width, range->max_height));

    std::vector<xcb_randr_output_t> outputs;
    if (grows || !covered(box, shown)) {
        // A spare output: ours already, or a disconnected one with a free CRTC.
        xcb_randr_output_t output = made.output;
        xcb_randr_crtc_t crtc = made.crtc;
        if (output == XCB_NONE) {
            const auto candidates = resources->outputs();
            for (auto candidate : candidates) {
                auto info = outputInfo(x11, candidate, stamp);
                if (!info || info->connection == XCB_RANDR_CONNECTION_CONNECTED || info->crtc != XCB_NONE) continue;
                auto possible = xcb_randr_get_output_info_crtcs(info.get());
                for (int i = 0; i < xcb_randr_get_output_info_crtcs_length(info.get()); ++i) {
                    if (freeCrtcs.contains(possible[i])) {
                        crtc = possible[i];
                        break;
                    }
                }
                if (crtc != XCB_NONE) {
                    output = candidate;
                    break;
                }
            }
            if (output == XCB_NONE)
                throw VirtualMonitorFailure::unreachable(where + ": no CRTC shows it, none is spare");
        }
        if (grows) {
            keepScreenSize();
            if (!succeeded(x11, xcb_randr_set_screen_size_checked(c, root, std::uint16_t(needWidth),
                                                                 std::uint16_t(needHeight), millimetres(needWidth),
                                                                 millimetres(needHeight))))
                throw VirtualMonitorFailure::tooLarge(where + ": the screen did not grow");
        }
        xcb_randr_mode_t mode = made.mode;
        if (mode == XCB_NONE || !existed || made.rect.width != rect.width || made.rect.height != rect.height) {
            const std::string modeName = fmt::format("{}-{}x{}", name, rect.width, rect.height);
            xcb_randr_mode_info_t info{};
            info.width = static_cast<std::uint16_t>(rect.width);
            info.height = static_cast<std::uint16_t>(rect.height);
            info.hsync_start = static_cast<std::uint16_t>(rect.width + 48);
            info.hsync_end = static_cast<std::uint16_t>(rect.width + 80);
            info.htotal = static_cast<std::uint16_t>(rect.width + 160);
            info.vsync_start = static_cast<std::uint16_t>(rect.height + 3);
            info.vsync_end = static_cast<std::uint16_t>(rect.height + 8);
            info.vtotal = static_cast<std::uint16_t>(rect.height + 30);
            info.dot_clock = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t(info.htotal) * info.vtotal * 60, 0xFFFFFFFFu));
            info.name_len = static_cast<std::uint16_t>(modeName.size());
            auto created = x11.reply(xcb_randr_create_mode_reply,
                xcb_randr_create_mode(c, root, info, std::uint32_t(modeName.size()), modeName.data()));
            if (!created) throw VirtualMonitorFailure::unreachable(where + ": the mode was not made");
            mode = created->mode;
            if (!succeeded(x11, xcb_randr_add_output_mode_checked(c, output, mode))) {
                succeeded(x11, xcb_randr_destroy_mode_checked(c, mode));
                throw VirtualMonitorFailure::unreachable(where + ": the output took no mode");
            }
        }
        if (!setCrtc(x11, crtc, stamp, std::int16_t(rect.x), std::int16_t(rect.y), mode, XCB_RANDR_ROTATION_ROTATE_0,
                     {output})) {
            if (mode != made.mode) {
                succeeded(x11, xcb_randr_delete_output_mode_checked(c, output, mode));
                succeeded(x11, xcb_randr_destroy_mode_checked(c, mode));
            }
            throw VirtualMonitorFailure::unreachable(where + ": the CRTC refused the mode");
        }
        if (made.mode != XCB_NONE && made.mode != mode) {
            succeeded(x11, xcb_randr_delete_output_mode_checked(c, output, made.mode));
            succeeded(x11, xcb_randr_destroy_mode_checked(c, made.mode));
        }
        made.output = output;
        made.crtc = crtc;
        made.mode = mode;
        outputs.push_back(output);
    } else {
        release(made);
    }

    deleteMonitor(x11, root, atom);
    if (!setMonitor(x11, root, atom, rect, outputs)) {
        if (existed) setMonitor(x11, root, atom, made.rect, outputs);
        throw VirtualMonitorFailure::unreachable(where + ": the server refused the monitor");
    }
    made.rect = rect;
    if (made.backdrop != XCB_NONE) {
        const std::uint32_t values[] = {std::uint32_t(rect.x), std::uint32_t(rect.y), rect.width, rect.height};
        xcb_configure_window(c, made.backdrop,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
    }
    return atom;
}

void X11VirtualMonitors::remove(const std::string& name) {
    if (!connection_ || !connection_->hasRandr()) return;
    std::lock_guard lock(mutex_);
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto it = made_.find(name);
    {
        ServerGrab grab(c);
        deleteMonitor(x11, connection_->root(), connection_->atom(name));
        if (it != made_.end()) release(*it->second);
        fitScreen();
    }
    if (it == made_.end()) return;
    if (it->second->backdrop != XCB_NONE) xcb_destroy_window(c, it->second->backdrop);
    xcb_flush(c);
    made_.erase(it);
}

void X11VirtualMonitors::showBackdrop(const std::string& name, BackdropColor color) {
    if (!connection_) return;
    std::lock_guard lock(mutex_);
    auto it = made_.find(name);
    // Without an earlier place there is no rectangle to cover.
    if (it == made_.end()) return;
    Made& made = *it->second;
    xcb_connection_t* c = connection_->raw();
    const std::uint32_t pixel = pixelOf(connection_->screen(), color);
    if (made.backdrop != XCB_NONE) {
        // A new background pixel doesn't repaint what is already on screen; the clear does, and
        // its zero width and height mean up to the window's edges.
        xcb_change_window_attributes(c, made.backdrop, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(c, 0, made.backdrop, 0, 0, 0, 0);
        // A window manager that was starting may have dropped the first request.
        xcb_map_window(c, made.backdrop);
        xcb_flush(c);
        return;
    }
    made.backdrop = xcb_generate_id(c);
    const std::uint32_t values[] = {pixel};
    // The background pixel lets the server paint the window by itself, so no expose events have to
    // be handled. The properties below are set before the window is mapped, since that is when a
    // window manager reads them.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, made.backdrop, connection_->root(), std::int16_t(made.rect.x),
                      std::int16_t(made.rect.y), std::uint16_t(made.rect.width), std::uint16_t(made.rect.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_->screen().root_visual, XCB_CW_BACK_PIXEL, values);
    auto set = [&](const char* property, xcb_atom_t type, std::uint8_t format, std::uint32_t count, const void* data) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, made.backdrop, connection_->atom(property), type, format, count,
                            data);
    };
    const xcb_atom_t desktopType = connection_->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    set("_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, 1, &desktopType);
    // The value by which the window manager specification means all desktops, so the backdrop
    // stays when the user switches.
    const std::uint32_t allDesktops = 0xFFFFFFFFu;
    set("_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    set("_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
    // WM_SIZE_HINTS: the place and size are the program's, not the window manager's.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
    hints[1] = std::uint32_t(made.rect.x);
    hints[2] = std::uint32_t(made.rect.y);
    hints[3] = made.rect.width;
    hints[4] = made.rect.height;
    set("WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    const std::string title = name;
    set("WM_NAME", XCB_ATOM_STRING, 8, std::uint32_t(title.size()), title.data());
    // WM_CLASS is two strings, instance and class, each ended by a zero. sizeof counts the inner
    // zero and the final one: 34 bytes.
    const char wmClass[] = "orvo-window-host\0Orvo Window Host";
    set("WM_CLASS", XCB_ATOM_STRING, 8, sizeof(wmClass), wmClass);
    xcb_map_window(c, made.backdrop);
    // Puts the backdrop beneath its siblings, so that it doesn't hide the windows on the monitor.
    const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, made.backdrop, XCB_CONFIG_WINDOW_STACK_MODE, below);
    xcb_flush(c);
}

std::vector<PhysicalDisplay> X11VirtualMonitors::physicalDisplays() {
    std::vector<PhysicalDisplay> displays;
    if (!connection_ || !connection_->hasRandr()) return displays;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    auto resources = Resources::read(x11, connection_->root());
    if (!resources) return displays;
    std::set<xcb_randr_output_t> ours;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, made] : made_)
            if (made->output != XCB_NONE) ours.insert(made->output);
    }
    // Modes made for our monitors, by whichever instance made them.
    std::set<xcb_randr_mode_t> ourModes;
    for (const auto& [info, modeName] : resources->modes()) {
        for (const auto& name : ownNames_)
            if (modeName.rfind(name + "-", 0) == 0) ourModes.insert(info.id);
    }
    const auto stamp = resources->configTimestamp();
    const xcb_atom_t edid = connection_->atom("EDID");
    for (auto output : resources->outputs()) {
        if (ours.contains(output)) continue;
        auto info = outputInfo(x11, output, stamp);
        if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE) continue;
        auto crtc = crtcInfo(x11, info->crtc, stamp);
        if (!crtc || crtc->mode == XCB_NONE || ourModes.contains(crtc->mode)) continue;
        auto mode = resources->mode(crtc->mode);
        if (!mode) continue;
        PhysicalDisplay display;
        display.id = output;
        display.mode = DisplayMode{mode->id, mode->width, mode->height, mode->width, mode->height, refreshRate(*mode)};
        auto property = x11.reply(xcb_randr_get_output_property_reply,
            xcb_randr_get_output_property(c, output, edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 32, 0, 0));
        if (property && property->format == 8 && xcb_randr_get_output_property_data_length(property.get()) >= 16) {
            const std::uint8_t* bytes = xcb_randr_get_output_property_data(property.get());
            for (int i = 8; i < 16; ++i) display.key += fmt::format("{:02x}", bytes[i]);
        } else {
            display.key = outputName(info.get());
        }
        displays.push_back(std::move(display));
    }
    return displays;
}

std::vector<DisplayMode> X11VirtualMonitors::modes(std::uint32_t display) {
    std::vector<DisplayMode> list;
    if (!connection_ || !connection_->hasRandr()) return list;
    X11Connection& x11 = *connection_;
    auto resources = Resources::read(x11, connection_->root());
    if (!resources) return list;
    auto info = outputInfo(x11, display, resources->configTimestamp());
    if (!info) return list;
    auto ids = xcb_randr_get_output_info_modes(info.get());
    for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i) {
        if (auto m = resources->mode(ids[i]))
            list.push_back(DisplayMode{m->id, m->width, m->height, m->width, m->height, refreshRate(*m)});
    }
    return list;
}

std::optional<int> X11VirtualMonitors::setModes(const std::map<std::uint32_t, DisplayMode>& modes) {
    if (!connection_ || !connection_->hasRandr()) return std::nullopt;
    X11Connection& x11 = *connection_;
    xcb_connection_t* c = x11.raw();
    ServerGrab grab(c);
    auto resources = Resources::read(x11, connection_->root());
    if (!resources) return std::nullopt;
    const auto stamp = resources->configTimestamp();
    int result = 0;
    for (const auto& [output, mode] : modes) {
        auto info = outputInfo(x11, output, stamp);
        auto crtc = info && info->crtc != XCB_NONE ? crtcInfo(x11, info->crtc, stamp) : CrtcInfo(nullptr, &std::free);
        if (!crtc) {
            if (result == 0) result = XCB_RANDR_SET_CONFIG_FAILED;
            continue;
        }
        std::uint8_t status = 0;
        if (!setCrtc(x11, info->crtc, stamp, crtc->x, crtc->y, mode.id, crtc->rotation, crtcOutputs(crtc.get()),
                     &status) &&
            result == 0)
            result = status;
    }
    return result;
}

}  // namespace orvo::platform
