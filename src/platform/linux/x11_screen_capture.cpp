#include "platform/linux/x11_screen_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "media/colour_conversion.h"
#include "platform/linux/x11_connection.h"

namespace orvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a double, so 12 s and 500000000 ns become 12.5.
double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    // Edges are half-open: an area covering x 0 to 100 does not meet one that begins at x 100. An
    // empty area meets nothing, not even one that surrounds it.
    bool intersects(const Area& o) const {
        return !empty() && !o.empty() && std::max(x, o.x) < std::min(x + width, o.x + o.width) &&
               std::max(y, o.y) < std::min(y + height, o.y + o.height);
    }
    friend bool operator==(const Area&, const Area&) = default;
};

struct MonitorArea {
    // The atom of the monitor's name, the same id that displays() gives out and a stream names its
    // display by.
    std::uint32_t id = 0;
    Area area;
};

// How the root window's pixels lie in memory, read from the server's set-up.
struct ScreenFormat {
    int depth = 0;
    int bitsPerPixel = 0;
    int scanlinePad = 32;
    std::uint32_t red = 0, green = 0, blue = 0;
    bool bigEndian = false;
    bool trueColour = false;
    std::optional<AVPixelFormat> format;  // nothing when we cannot convert it

    std::string describe() const {
        return fmt::format("depth {}, {} bits per pixel, masks {:#x} {:#x} {:#x}{}", depth, bitsPerPixel, red, green,
                           blue, trueColour ? "" : ", not true colour");
    }
    int bytesPerRow(int width) const {
        const int pad = std::max(scanlinePad, 8);
        return int((std::int64_t(width) * bitsPerPixel + pad - 1) / pad * pad / 8);
    }
};

ScreenFormat screenFormat(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    ScreenFormat f;
    f.depth = screen->root_depth;
    f.bigEndian = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) {
            f.bitsPerPixel = it.data->bits_per_pixel;
            f.scanlinePad = it.data->scanline_pad;
        }
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                f.trueColour = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR;
                f.red = v.data->red_mask;
                f.green = v.data->green_mask;
                f.blue = v.data->blue_mask;
            }
    if (f.trueColour) f.format = packedRgbFormat(f.bitsPerPixel, f.red, f.green, f.blue, f.bigEndian);
    return f;
}

// One shared-memory segment attached to the server.
struct SharedImage {
    xcb_connection_t* connection = nullptr;
    xcb_shm_seg_t segment = 0;
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
    int bytesPerRow = 0;
    AVFrame* frame = nullptr;  // the screen's format over the pixels, for swscale

    // The frame goes first because its buffer points into the mapping. A failed connection gets no
    // detach request; the local mapping is dropped either way.
    ~SharedImage() {
        av_frame_free(&frame);
        if (segment && connection && !xcb_connection_has_error(connection)) xcb_shm_detach(connection, segment);
        if (pixels) shmdt(pixels);
    }
};

// Where a picture of this size goes into the target: scaled to fit, centred, even edges
// for the halved chroma planes.
Area fitted(int width, int height, int targetWidth, int targetHeight) {
    // The smaller ratio makes both sides fit. 1920x1080 into 1280x1024 gives 2/3, so 1280x720 at
    // (0, 152). 1000x333 into 500x500 gives a height of 166.5, rounded to 167 and cut to 166, at y
    // 166.
    const double scale = std::min(double(targetWidth) / width, double(targetHeight) / height);
    // A very flat or narrow source could round to 0, so 2 is the least. The upper bound cannot
    // fall below that, since configure() refuses targets under 2 pixels.
    int w = std::clamp(int(std::lround(width * scale)) & ~1, 2, targetWidth & ~1);
    int h = std::clamp(int(std::lround(height * scale)) & ~1, 2, targetHeight & ~1);
    const int x = ((targetWidth - w) / 2) & ~1;
    const int y = ((targetHeight - h) / 2) & ~1;
    return {x, y, w, h};
}

// Black in limited range is luma 16 and chroma 128; zeros would come out green. The chroma planes
// have half the rows, rounded up, so a height of 5 has 3.
void fillBlack(AVFrame* f) {
    std::memset(f->data[0], 16, std::size_t(f->linesize[0]) * std::size_t(f->height));
    const std::size_t chroma = std::size_t((f->height + 1) / 2);
    std::memset(f->data[1], 128, std::size_t(f->linesize[1]) * chroma);
    std::memset(f->data[2], 128, std::size_t(f->linesize[2]) * chroma);
}

}  // namespace

struct X11ScreenCapture::Loop : std::enable_shared_from_this<Loop> {
    struct Stream {
        std::uint64_t id = 0;
        std::uint32_t display = 0;
        ScreenStreamConfiguration configuration;
        ScreenStreamOutput output;
        // Each stream has its own damage object on the root and its own region to fetch it into,
        // so emptying one stream's damage leaves the others' alone.
        xcb_damage_damage_t damage = 0;
        xcb_xfixes_region_t region = 0;
        Area rect;  // in root coordinates, clipped to the monitor
        std::unique_ptr<SharedImage> image;
        std::unique_ptr<PixelBufferPool> pool;
        std::unique_ptr<ColourConversion> conversion;
        Area placed;  // where the picture goes in the target
        bool dirty = false;  // damage awaits its fetch
        bool due = false;    // a picture is owed whatever the damage says
        // Pictures owed after a start or an update: two, one interval apart, so that one
        // comes after the consumer has taken the new size in.
        int owed = 0;
        // Empty before the first picture and after an update, which lets the next one go out
        // without waiting for the interval.
        std::optional<Clock::time_point> lastGrab;
    };

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int rootWidth = 0, rootHeight = 0;
    std::uint8_t damageEvent = 0, xfixesEvent = 0, randrEvent = 0;
    ScreenFormat format;
    std::string displayName;
    int conversionThreads = 4;
    std::chrono::milliseconds roundTripLimit{2000};
    int wake = -1;
    bool woken = false;  // the wake was read during a round trip: jobs may wait

    // Guards jobs, stopping and closed, and also nextId, which makeStream() draws from on the
    // caller's thread.
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool closed = false;
    std::thread thread;

    // Below: only on the thread (or, once closed, read-only).
    std::exception_ptr failure;  // set when the connection failed or closed
    bool shutDown = false;       // closed for good: no new connection
    std::map<std::uint64_t, Stream> streams;
    std::uint64_t nextId = 1;
    std::vector<MonitorArea> monitors;
    struct Cursor {
        std::vector<std::uint32_t> pixels;  // premultiplied ARGB
        int width = 0, height = 0, xhot = 0, yhot = 0;
        bool stale = true;
    } cursor;
    // The last known pointer position in root coordinates, written by pollPointer() and
    // refreshCursor().
    int pointerX = -1, pointerY = -1;
    // Starts at the clock's epoch, so the first turn that has a stream polls at once.
    Clock::time_point nextPointerPoll{};

    // The streams go before the connection because their images send detach requests through it.
    // This also cleans up after an open() that gave up halfway, when some handles are still unset.
    ~Loop() {
        streams.clear();
        if (wake >= 0) ::close(wake);
        if (c) xcb_disconnect(c);
    }

    // A reply within the round-trip limit, or nothing: for an error, a failed connection,
    // a server that does not answer in time (another client's grab: the connection is
    // given up and made again at the next start) and a capture that is closing.
    template <typename Reply>
    X11Reply<Reply> answer(unsigned int sequence) {
        if (failure) return ownReply<Reply>(nullptr);
        void* reply = nullptr;
        const auto wait = waitForReply(c, sequence, Clock::now() + roundTripLimit, &reply, wake, [&](bool wakeRead) {
            if (wakeRead) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
                woken = true;
            }
            std::lock_guard lock(mutex);
            return stopping;
        });
        switch (wait) {
        case X11Wait::answered:
            return ownReply(static_cast<Reply*>(reply));
        case X11Wait::failed:
            fail(std::make_exception_ptr(std::runtime_error("the X connection failed")));
            break;
        case X11Wait::timedOut:
            fail(std::make_exception_ptr(std::runtime_error(
                fmt::format("the X server did not answer within {} ms", roundTripLimit.count()))));
            break;
        case X11Wait::interrupted:
            break;
        }
        return ownReply<Reply>(nullptr);
    }

    // The server's answer to a request without a reply (checked), within the limit.
    bool accepted(xcb_void_cookie_t cookie) {
        return answer<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c).sequence) && acceptedBefore(c, cookie);
    }

    std::unique_ptr<SharedImage> sharedImage(int width, int height) {
        if (!format.format) throw std::runtime_error("the screen's pixels cannot be captured: " + format.describe());
        auto image = std::make_unique<SharedImage>();
        image->connection = c;
        image->bytesPerRow = format.bytesPerRow(width);
        image->size = std::size_t(image->bytesPerRow) * std::size_t(height);
        const int id = shmget(IPC_PRIVATE, image->size, IPC_CREAT | 0600);
        if (id < 0) throw std::runtime_error("no shared memory for the capture");
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            throw std::runtime_error("the capture's shared memory cannot be mapped");
        }
        image->pixels = static_cast<std::uint8_t*>(at);
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        const bool attached = accepted(xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0));
        // Gone as soon as both sides have let go of it.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached) throw std::runtime_error("the X server cannot share the capture's memory");
        image->segment = segment;
        AVFrame* f = av_frame_alloc();
        if (!f) throw std::bad_alloc();
        image->frame = f;
        f->buf[0] = av_buffer_create(image->pixels, image->size, [](void*, std::uint8_t*) {}, nullptr, 0);
        if (!f->buf[0]) throw std::bad_alloc();
        f->data[0] = image->pixels;
        f->linesize[0] = image->bytesPerRow;
        f->width = width;
        f->height = height;
        f->format = *format.format;
        return image;
    }

    // A connection of our own with everything the capture needs, made on a thread of its
    // own so that a server that does not answer (a grab) holds up nobody past the limit.
    struct Connected {
        xcb_connection_t* c = nullptr;
        xcb_window_t root = 0;
        int width = 0, height = 0;
        std::uint8_t damageEvent = 0, xfixesEvent = 0, randrEvent = 0;
        ScreenFormat format;
    };

    static bool present(xcb_connection_t* c, xcb_extension_t* extension) {
        return xcb_get_extension_data(c, extension)->present;
    }

    static std::optional<Connected> makeConnection(const std::string& display) {
        int screenNumber = 0;
        Connected r;
        r.c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
        const auto give = [&r]() -> std::optional<Connected> {
            xcb_disconnect(r.c);
            return std::nullopt;
        };
        if (xcb_connection_has_error(r.c)) return give();
        xcb_connection_t* c = r.c;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return give();
        r.root = it.data->root;
        r.width = it.data->width_in_pixels;
        r.height = it.data->height_in_pixels;
        r.format = screenFormat(xcb_get_setup(c), it.data);
        if (!present(c, &xcb_randr_id) || !present(c, &xcb_shm_id) || !present(c, &xcb_damage_id) ||
            !present(c, &xcb_xfixes_id))
            return give();
        // Each extension wants its version asked before it is used.
        auto randr = ownReply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        auto shm = ownReply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        auto damage = ownReply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        auto xfixes = ownReply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        if (!randr || (randr->major_version == 1 && randr->minor_version < 5) || !shm || !damage || !xfixes ||
            xfixes->major_version < 2)
            return give();
        r.randrEvent = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
        r.damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
        r.xfixesEvent = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
        xcb_randr_select_input(c, r.root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_xfixes_select_cursor_input(c, r.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, r.root, XCB_CW_EVENT_MASK, &mask);
        // Answered only once the server has taken the selections in.
        auto sync = ownReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!sync) return give();
        return r;
    }

    // Connects within the round-trip limit (the caller's thread waits); false when it cannot.
    bool connect() {
        struct Attempt {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Connected> result;
            bool finished = false;
            bool abandoned = false;
        };
        auto attempt = std::make_shared<Attempt>();
        std::thread([attempt, display = displayName] {
            std::optional<Connected> r = makeConnection(display);
            std::lock_guard lock(attempt->mutex);
            attempt->finished = true;
            if (attempt->abandoned) {
                if (r) xcb_disconnect(r->c);
            } else {
                attempt->result = std::move(r);
            }
            attempt->done.notify_all();
        }).detach();
        const auto deadline = Clock::now() + roundTripLimit;
        std::unique_lock lock(attempt->mutex);
        while (!attempt->finished && Clock::now() < deadline) {
            {
                std::lock_guard loopLock(mutex);
                if (stopping) break;
            }
            attempt->done.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (!attempt->finished) {
            attempt->abandoned = true;
            return false;
        }
        if (!attempt->result) return false;
        if (c) xcb_disconnect(c);
        const Connected& r = *attempt->result;
        c = r.c;
        root = r.root;
        rootWidth = r.width;
        rootHeight = r.height;
        damageEvent = r.damageEvent;
        xfixesEvent = r.xfixesEvent;
        randrEvent = r.randrEvent;
        format = r.format;
        cursor.stale = true;
        return true;
    }

    // A lost connection is made again when a stream is asked for or the displays are.
    bool reconnected() {
        endStreams();
        if (!failure) return true;
        if (shutDown) return false;
        if (!connect()) return false;
        failure = nullptr;
        return true;
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            // The check and the push share one lock with run()'s closing step, so a job is either
            // queued in time to be answered or run below.
            if (!closed) {
                jobs.push_back(std::move(job));
                const std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
                return;
            }
        }
        // Runs with the lock released, as the job's callback may well call post() again. By now
        // the thread no longer changes failure or the streams.
        job();  // answers with the closed connection's error
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        }
        if (!thread.joinable()) return;
        // A callback may drop the last reference to the capture on this very thread, which cannot
        // join itself. The thread's own reference keeps the Loop alive until run() returns.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }

    void run() {
        for (;;) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                now.swap(jobs);
            }
            for (auto& job : now) job();
            endStreams();
            if (!failure) {
                while (xcb_generic_event_t* e = xcb_poll_for_event(c)) handle(ownReply(e));
                if (xcb_connection_has_error(c)) fail(std::make_exception_ptr(std::runtime_error("the X connection failed")));
            }
            endStreams();
            if (!failure) work();
            endStreams();
            if (!failure) {
                // Events that arrived with the replies are already read from the socket.
                if (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) {
                    handle(ownReply(e));
                    continue;
                }
            }
            wait();
        }
        // Whatever is asked from now on is answered at once with this.
        shutDown = true;
        if (!failure) failure = std::make_exception_ptr(std::runtime_error("the screen capture has closed"));
        streams.clear();
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(mutex);
            closed = true;
            left.swap(jobs);
        }
        for (auto& job : left) job();
    }

    void wait() {
        std::optional<Clock::time_point> until;
        const auto earliest = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
        if (!failure && !streams.empty()) earliest(nextPointerPoll);
        for (auto& [id, s] : streams)
            if (s.dirty || s.due || s.owed > 0) earliest(s.lastGrab ? *s.lastGrab + s.configuration.minimumFrameInterval : Clock::now());
        pollfd fds[2] = {{wake, POLLIN, 0}, {failure ? -1 : xcb_get_file_descriptor(c), POLLIN, 0}};
        if (woken) {
            woken = false;
            until = Clock::now();
        }
        timespec timeout{};
        timespec* limit = nullptr;
        if (until) {
            const auto left = std::max<Clock::duration>(*until - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = ns / 1'000'000'000;
            timeout.tv_nsec = ns % 1'000'000'000;
            limit = &timeout;
        }
        ::ppoll(fds, 2, limit, nullptr);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
        }
    }

    void handle(X11Reply<xcb_generic_event_t> event) {
        // Errors of unchecked requests arrive here as type 0, match no branch and are dropped with
        // the event.
        const std::uint8_t type = event->response_type & 0x7f;
        // Only marks the stream. The object reports just the step from empty to damaged, so the
        // next notice comes only after work() has subtracted the damage.
        if (type == damageEvent + XCB_DAMAGE_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            for (auto& [id, s] : streams)
                if (s.damage == notify->damage) s.dirty = true;
        } else if (type == xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
            // The image is fetched when a picture next needs it, so a cursor that changes several
            // times between two pictures costs one fetch.
            cursor.stale = true;
            for (auto& [id, s] : streams)
                if (s.configuration.showsCursor && cursorArea().intersects(s.rect)) s.due = true;
        } else if (type == XCB_CONFIGURE_NOTIFY || type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                   type == randrEvent + XCB_RANDR_NOTIFY) {
            if (type == XCB_CONFIGURE_NOTIFY) {
                const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
                if (configure->window != root) return;
                // configure() clips to these, so they are brought up to date before the streams
                // are set up again.
                rootWidth = configure->width;
                rootHeight = configure->height;
            }
            monitorsChanged();
        }
    }

    // Monitors come and go with a root ConfigureNotify alone on some servers (Xvfb).
    void monitorsChanged() {
        readMonitors();
        // Ids are gathered first, because erasing from the map inside the loop would invalidate
        // its iterator.
        std::vector<std::uint64_t> gone;
        for (auto& [id, s] : streams) {
            if (!monitorArea(s.display)) {
                gone.push_back(id);
                continue;
            }
            try {
                configure(s);
                s.due = true;
            } catch (...) {
                gone.push_back(id);
            }
        }
        for (std::uint64_t id : gone) {
            auto it = streams.find(id);
            // Copied out before the erase destroys the stream, so that the callback runs when the
            // stream is no longer in the map.
            ScreenStreamOutput output = it->second.output;
            const std::uint32_t display = it->second.display;
            release(it->second);
            streams.erase(it);
            if (output.stopped)
                output.stopped(std::make_exception_ptr(std::runtime_error(fmt::format("display {} is gone", display))));
        }
    }

    // The streams end at the next safe point (endStreams), never under a caller's feet.
    void fail(std::exception_ptr error) {
        if (!failure) failure = error;
    }

    void endStreams() {
        if (!failure || streams.empty()) return;
        auto ended = std::move(streams);
        streams.clear();
        for (auto& [id, s] : ended)
            if (s.output.stopped) s.output.stopped(failure);
    }

    void readMonitors() {
        monitors.clear();
        auto reply = answer<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c, root, 1).sequence);
        if (!reply) return;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it))
            monitors.push_back({it.data->name, {it.data->x, it.data->y, it.data->width, it.data->height}});
    }

    std::optional<Area> monitorArea(std::uint32_t id) const {
        for (const MonitorArea& m : monitors)
            if (m.id == id) return m.area;
        return std::nullopt;
    }

    Area cursorArea() const {
        // The hotspot is the pixel of the image that lies on the pointer. With the pointer at 100
        // and xhot 4 the image begins at 96.
        return {pointerX - cursor.xhot, pointerY - cursor.yhot, cursor.width, cursor.height};
    }

    // Sets the stream up for its configuration on its monitor; throws when it cannot.
    void configure(Stream& s) {
        const std::optional<Area> monitor = monitorArea(s.display);
        if (!monitor) throw std::runtime_error(fmt::format("display {} is not there", s.display));
        const ScreenStreamConfiguration& cfg = s.configuration;
        if (cfg.pixelWidth < 2 || cfg.pixelHeight < 2 || cfg.pixelWidth > 16384 || cfg.pixelHeight > 16384)
            throw std::invalid_argument("bad picture size");
        const Rect& r = cfg.sourceRect;
        const auto edge = [](double v, bool up) { return std::isfinite(v) ? (up ? std::ceil(v) : std::floor(v)) : 0.0; };
        const double x0 = std::max({edge(monitor->x + r.minX(), false), double(monitor->x), 0.0});
        const double y0 = std::max({edge(monitor->y + r.minY(), false), double(monitor->y), 0.0});
        const double x1 = std::min({edge(monitor->x + r.maxX(), true), double(monitor->x + monitor->width), double(rootWidth)});
        const double y1 = std::min({edge(monitor->y + r.maxY(), true), double(monitor->y + monitor->height), double(rootHeight)});
        Area rect{int(x0), int(y0), std::max(0, int(x1 - x0)), std::max(0, int(y1 - y0))};
        const int pw = int(cfg.pixelWidth), ph = int(cfg.pixelHeight);
        if (rect.empty())
            throw std::invalid_argument(fmt::format("the area {}x{} at {},{} lies outside display {}", r.width(),
                                                    r.height(), r.minX(), r.minY(), s.display));
        const bool resized = !s.image || rect.width != s.rect.width || rect.height != s.rect.height;
        if (resized) s.image = sharedImage(rect.width, rect.height);
        if (!s.pool || s.pool->width() != pw || s.pool->height() != ph)
            s.pool = std::make_unique<PixelBufferPool>(pw, ph, AV_PIX_FMT_YUV420P);
        const Area placed = fitted(rect.width, rect.height, pw, ph);
        if (resized || !s.conversion || placed != s.placed)
            s.conversion = std::make_unique<ColourConversion>(rect.width, rect.height, *format.format, placed.width,
                                                              placed.height, AV_PIX_FMT_YUV420P, conversionThreads);
        s.placed = placed;
        s.rect = rect;
    }

    // Frees what the server holds for one stream; the caller then erases it from the map. A failed
    // connection is sent nothing.
    void release(Stream& s) {
        if (!xcb_connection_has_error(c)) {
            if (s.damage) xcb_damage_destroy(c, s.damage);
            if (s.region) xcb_xfixes_destroy_region(c, s.region);
            xcb_flush(c);
        }
        s.image.reset();
    }

    void work() {
        const auto now = Clock::now();
        if (!streams.empty() && now >= nextPointerPoll) pollPointer(now);
        for (auto& [id, s] : streams) {
            if (failure) return;  // its streams end once this returns
            if (!s.dirty && !s.due && s.owed == 0) continue;
            if (s.lastGrab && now < *s.lastGrab + s.configuration.minimumFrameInterval) continue;
            bool changed = s.due || s.owed > 0;
            if (s.dirty) {
                // Fetched and emptied before the copy: what changes during it is damage anew.
                s.dirty = false;
                xcb_damage_subtract(c, s.damage, XCB_NONE, s.region);
                auto parts = answer<xcb_xfixes_fetch_region_reply_t>(xcb_xfixes_fetch_region(c, s.region).sequence);
                if (failure) return;
                if (parts) {
                    const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(parts.get());
                    const int n = xcb_xfixes_fetch_region_rectangles_length(parts.get());
                    for (int i = 0; i < n && !changed; ++i) changed = Area{r[i].x, r[i].y, r[i].width, r[i].height}.intersects(s.rect);
                }
            }
            if (!changed) continue;
            s.due = false;
            if (s.owed > 0) --s.owed;
            s.lastGrab = now;
            grab(s);
        }
    }

    void pollPointer(Clock::time_point now) {
        auto interval = std::chrono::nanoseconds(std::chrono::seconds(1));
        for (auto& [id, s] : streams) interval = std::min(interval, s.configuration.minimumFrameInterval);
        nextPointerPoll = now + std::max(interval, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
        auto pointer = answer<xcb_query_pointer_reply_t>(xcb_query_pointer(c, root).sequence);
        if (!pointer) return;
        if (failure) return;
        if (pointer->root_x == pointerX && pointer->root_y == pointerY) return;
        const Area before = cursorArea();
        pointerX = pointer->root_x;
        pointerY = pointer->root_y;
        const Area after = cursorArea();
        for (auto& [id, s] : streams)
            if (s.configuration.showsCursor && (before.intersects(s.rect) || after.intersects(s.rect))) s.due = true;
    }

    void refreshCursor() {
        if (!cursor.stale) return;
        cursor.stale = false;
        auto image = answer<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image(c).sequence);
        if (!image) return;
        cursor.width = image->width;
        cursor.height = image->height;
        cursor.xhot = image->xhot;
        cursor.yhot = image->yhot;
        const std::uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        cursor.pixels.assign(p, p + std::size_t(image->width) * image->height);
        pointerX = image->x;
        pointerY = image->y;
    }

    // Premultiplied ARGB over the copy's pixels, channel by channel at the screen's depth.
    void drawCursor(Stream& s) {
        const Area at = cursorArea();
        const int x0 = std::max(at.x, s.rect.x), x1 = std::min(at.x + at.width, s.rect.x + s.rect.width);
        const int y0 = std::max(at.y, s.rect.y), y1 = std::min(at.y + at.height, s.rect.y + s.rect.height);
        const int bytes = format.bitsPerPixel / 8;
        const std::uint32_t masks[3] = {format.red, format.green, format.blue};
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* row = s.image->pixels + std::size_t(y - s.rect.y) * std::size_t(s.image->bytesPerRow);
            const std::uint32_t* from = cursor.pixels.data() + std::size_t(y - at.y) * at.width;
            for (int x = x0; x < x1; ++x) {
                const std::uint32_t src = from[x - at.x];
                const std::uint32_t a = src >> 24;
                if (a == 0) continue;
                std::uint8_t* p = row + std::size_t(x - s.rect.x) * std::size_t(bytes);
                std::uint32_t value = 0;
                for (int i = 0; i < bytes; ++i)
                    value |= std::uint32_t(p[i]) << (8 * (format.bigEndian ? bytes - 1 - i : i));
                std::uint32_t out = value & ~(masks[0] | masks[1] | masks[2]);
                for (int channel = 0; channel < 3; ++channel) {
                    const std::uint32_t mask = masks[channel];
                    if (!mask) continue;
                    const int shift = std::countr_zero(mask);
                    const std::uint32_t top = mask >> shift;
                    const std::uint32_t d = (value & mask) >> shift;
                    const std::uint32_t v = (src >> (16 - 8 * channel)) & 0xff;  // red, green, blue
                    const std::uint32_t blended = (v * top + 127) / 255 + (d * (255 - a) + 127) / 255;
                    out |= (std::min(blended, top) << shift) & mask;
                }
                for (int i = 0; i < bytes; ++i)
                    p[i] = std::uint8_t(out >> (8 * (format.bigEndian ? bytes - 1 - i : i)));
            }
        }
    }

    void grab(Stream& s) {
        if (s.rect.empty() || !s.image) return;
        const double time = monotonicSeconds();
        auto reply = answer<xcb_shm_get_image_reply_t>(
            xcb_shm_get_image(c, root, std::int16_t(s.rect.x), std::int16_t(s.rect.y), std::uint16_t(s.rect.width),
                              std::uint16_t(s.rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.image->segment, 0)
                .sequence);
        if (!reply || failure) return;
        if (s.configuration.showsCursor) {
            refreshCursor();
            if (failure) return;
            if (cursorArea().intersects(s.rect)) drawCursor(s);
        }
        PixelBuffer picture = s.pool->make();
        if (!picture.valid()) return;
        AVFrame* out = picture.writableFrame();
        if (s.placed.width != out->width || s.placed.height != out->height) fillBlack(out);
        AVFrame* view = av_frame_alloc();
        if (!view) return;
        const bool ok = av_frame_ref(view, out) >= 0 && [&] {
            view->width = s.placed.width;
            view->height = s.placed.height;
            view->data[0] += std::ptrdiff_t(s.placed.y) * view->linesize[0] + s.placed.x;
            for (int plane = 1; plane < 3; ++plane)
                view->data[plane] += std::ptrdiff_t(s.placed.y / 2) * view->linesize[plane] + s.placed.x / 2;
            return s.conversion->convert(s.image->frame, view) >= 0;
        }();
        av_frame_free(&view);
        if (!ok) return;
        out->color_primaries = AVCOL_PRI_BT709;
        out->color_trc = AVCOL_TRC_BT709;
        out->colorspace = AVCOL_SPC_BT709;
        out->color_range = AVCOL_RANGE_MPEG;
        if (s.output.frame) s.output.frame(ScreenFrame{ScreenFrameStatus::complete, std::move(picture), time});
    }

    // On the thread:

    void displays(const std::function<void(std::exception_ptr, std::vector<std::uint32_t>)>& done) {
        if (!reconnected()) return done(failure, {});
        readMonitors();
        if (failure) return done(failure, {});
        std::vector<std::uint32_t> ids;
        for (const MonitorArea& m : monitors) ids.push_back(m.id);
        done(nullptr, std::move(ids));
    }

    void start(std::uint64_t id, std::uint32_t display, ScreenStreamConfiguration configuration,
               ScreenStreamOutput output, const ScreenCaptureDone& done) {
        if (!reconnected()) return done(failure);
        Stream s;
        s.id = id;
        s.display = display;
        s.configuration = configuration;
        s.output = std::move(output);
        try {
            readMonitors();
            configure(s);
        } catch (...) {
            return done(std::current_exception());
        }
        s.damage = xcb_generate_id(c);
        xcb_damage_create(c, s.damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        s.region = xcb_generate_id(c);
        xcb_xfixes_create_region(c, s.region, 0, nullptr);
        xcb_flush(c);
        s.owed = 2;
        streams.emplace(id, std::move(s));
        done(nullptr);
    }

    void update(std::uint64_t id, ScreenStreamConfiguration configuration, const ScreenCaptureDone& done) {
        if (failure) return done(failure);
        auto it = streams.find(id);
        if (it == streams.end()) return done(std::make_exception_ptr(std::runtime_error("the stream is not running")));
        Stream& s = it->second;
        const ScreenStreamConfiguration before = s.configuration;
        s.configuration = configuration;
        try {
            configure(s);
        } catch (...) {
            s.configuration = before;
            return done(std::current_exception());
        }
        s.owed = 2;
        // Lets the first picture with the new configuration go out in this same turn, whatever the
        // interval.
        s.lastGrab.reset();
        done(nullptr);
    }

    // An unknown id is no error, so stopping twice, or after the display has gone, also succeeds.
    // No picture follows the answer, because pictures are made on this same thread.
    void stop(std::uint64_t id, const ScreenCaptureDone& done) {
        if (auto it = streams.find(id); it != streams.end()) {
            release(it->second);
            streams.erase(it);
        }
        done(nullptr);
    }
};

namespace {

// A handle that holds only an id and its starting values; the running stream lives in the Loop.
// Its methods post jobs and return, with results arriving through the callbacks.
class X11ScreenStream final : public ScreenStream {
public:
    X11ScreenStream(std::shared_ptr<X11ScreenCapture::Loop> loop, std::uint64_t id, std::uint32_t display,
                    ScreenStreamConfiguration configuration, ScreenStreamOutput output)
        : loop_(std::move(loop)), id_(id), display_(display), configuration_(configuration), output_(std::move(output)) {}
    ~X11ScreenStream() override {
        // Captures the loop and the id but not this object, which is gone by the time the job
        // runs. After an earlier stop() it finds nothing to do.
        loop_->post([loop = loop_, id = id_] { loop->stop(id, [](std::exception_ptr) {}); });
    }

    void start(ScreenCaptureDone done) override {
        // Sends copies of the values given at construction, so a configuration passed to update()
        // is not the one used by a later start().
        loop_->post([loop = loop_, id = id_, display = display_, configuration = configuration_, output = output_,
                     done = std::move(done)] { loop->start(id, display, configuration, output, done); });
    }
    void update(ScreenStreamConfiguration configuration, ScreenCaptureDone done) override {
        loop_->post([loop = loop_, id = id_, configuration, done = std::move(done)] {
            loop->update(id, configuration, done);
        });
    }
    void stop(ScreenCaptureDone done) override {
        loop_->post([loop = loop_, id = id_, done = std::move(done)] { loop->stop(id, done); });
    }

private:
    std::shared_ptr<X11ScreenCapture::Loop> loop_;
    const std::uint64_t id_;
    const std::uint32_t display_;
    const ScreenStreamConfiguration configuration_;
    const ScreenStreamOutput output_;
};

}  // namespace

std::shared_ptr<X11ScreenCapture> X11ScreenCapture::open(const X11ScreenCaptureOptions& options) {
    auto loop = std::make_shared<Loop>();
    loop->displayName = options.display;
    loop->conversionThreads = std::max(1, options.conversionThreads);
    loop->roundTripLimit = options.roundTripLimit;
    loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wake < 0 || !loop->connect()) return nullptr;
    loop->thread = std::thread([loop] { loop->run(); });
    return std::shared_ptr<X11ScreenCapture>(new X11ScreenCapture(loop));
}

X11ScreenCapture::~X11ScreenCapture() {
    // Streams still held by callers keep the Loop itself. Their later calls run at once on the
    // calling thread, where start and update get the stored error.
    loop_->close();
}

void X11ScreenCapture::displays(std::function<void(std::exception_ptr, std::vector<std::uint32_t>)> done) {
    loop_->post([loop = loop_, done = std::move(done)] { loop->displays(done); });
}

std::shared_ptr<ScreenStream> X11ScreenCapture::makeStream(std::uint32_t display,
                                                           ScreenStreamConfiguration configuration,
                                                           ScreenStreamOutput output) {
    std::uint64_t id = 0;
    {
        // Called on the caller's thread, so the id is drawn under the lock. Nothing reaches the
        // server before the stream's start().
        std::lock_guard lock(loop_->mutex);
        id = loop_->nextId++;
    }
    return std::make_shared<X11ScreenStream>(loop_, id, display, configuration, std::move(output));
}

}  // namespace orvo::platform
