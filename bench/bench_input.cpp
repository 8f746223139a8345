// The tablet's input on a real X server (an Xvfb of the benchmark's own), against bare XTEST
// in the same run: key-to-client latency p50/p99 through the injector against one fake press
// sent straight to the server, and typing speed in characters per second against bare
// press/release pairs of the same keys. The client is a window of its own with the focus.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostkit/input/input_injector_desktop.h"
#include "hostkit/input/key_map.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/xtest_input_sink.h"
#include "bench_stats.h"
#include "support/x11_client.h"
#include "support/xvfb_fixture.h"

namespace {

using namespace orvo;
using bench::percentile;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t keycodeA = 38;  // evdev KEY_A + 8
constexpr int charactersPerBatch = 64;


// The client: a focused window that counts the keys it receives.
class Client {
public:
    explicit Client(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                               XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        test::waitUntilMapped(c_, "the client's window");
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~Client() { xcb_disconnect(c_); }
    // Waits for this many events of the type (press or release).
    void await(std::uint8_t type, int count) {
        while (count > 0) {
            xcb_generic_event_t* e = xcb_wait_for_event(c_);
            if (!e) throw std::runtime_error("the client lost its connection");
            if ((e->response_type & 0x7f) == type) --count;
            std::free(e);
        }
    }
    // Waits for one event of the type on this key, passing over every other.
    void awaitKey(std::uint8_t type, std::uint8_t keycode) {
        while (true) {
            xcb_generic_event_t* e = xcb_wait_for_event(c_);
            if (!e) throw std::runtime_error("the client lost its connection");
            const bool hit = (e->response_type & 0x7f) == type &&
                             reinterpret_cast<xcb_key_press_event_t*>(e)->detail == keycode;
            std::free(e);
            if (hit) return;
        }
    }

private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
};

struct Rig {
    test::XvfbServer server{"1280x800x24"};
    Client client{server.display()};
    xcb_connection_t* bare = xcb_connect(server.display().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(bare)).data->root;
    std::shared_ptr<platform::X11Connection> x11 = platform::X11Connection::open(server.display());
    std::shared_ptr<platform::XTestInputSink> sink =
        std::make_shared<platform::XTestInputSink>(x11, std::make_shared<platform::X11DisplayList>(x11));
    WorkerPool pool{2};
    std::shared_ptr<DesktopInputInjector> injector =
        std::make_shared<DesktopInputInjector>(makeSerialQueue(pool.executor()), sink);

    void barePair(std::uint8_t keycode) {
        xcb_test_fake_input(bare, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(bare, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(bare);
    }
    ~Rig() { xcb_disconnect(bare); }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One key press through the injector, and one sent bare, each until the client has it.
void BM_KeyToClientLatency(benchmark::State& state) {
    Rig& r = rig();
    std::vector<double> injected, bare;
    for (auto _ : state) {
        auto start = Clock::now();
        r.injector->handle(InputEvent::key(4, true, {}));
        r.client.await(XCB_KEY_PRESS, 1);
        injected.push_back(micros(Clock::now() - start));
        r.injector->handle(InputEvent::key(4, false, {}));
        r.client.await(XCB_KEY_RELEASE, 1);

        start = Clock::now();
        xcb_test_fake_input(r.bare, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, r.root, 0, 0, 0);
        xcb_flush(r.bare);
        r.client.await(XCB_KEY_PRESS, 1);
        bare.push_back(micros(Clock::now() - start));
        xcb_test_fake_input(r.bare, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, r.root, 0, 0, 0);
        xcb_flush(r.bare);
        r.client.await(XCB_KEY_RELEASE, 1);
    }
    state.counters["p50_us"] = percentile(injected, 0.5);
    state.counters["p99_us"] = percentile(injected, 0.99);
    state.counters["bare_p50_us"] = percentile(bare, 0.5);
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["p50_vs_bare"] = percentile(injected, 0.5) / percentile(bare, 0.5);
    state.counters["p99_vs_bare"] = percentile(injected, 0.99) / percentile(bare, 0.99);
}
BENCHMARK(BM_KeyToClientLatency)->Iterations(2000)->UseRealTime();

// The same key latency while another session types a long text of characters without keys
// (it pauses for spare keys all along), against bare XTEST in the same spell.
void BM_KeyWhileAnotherSessionTypes(benchmark::State& state) {
    Rig& r = rig();
    auto typist = std::make_shared<DesktopInputInjector>(makeSerialQueue(r.pool.executor()), r.sink);
    std::string text;
    for (char32_t c = 0x4e00; c < 0x4e00 + 2000; ++c) {
        text += static_cast<char>(0xe0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (c & 0x3f));
    }
    typist->handle(InputEvent::text(text));
    std::vector<double> injected, bare;
    for (auto _ : state) {
        auto start = Clock::now();
        r.injector->handle(InputEvent::key(4, true, {}));
        r.client.awaitKey(XCB_KEY_PRESS, keycodeA);
        injected.push_back(micros(Clock::now() - start));
        r.injector->handle(InputEvent::key(4, false, {}));
        r.client.awaitKey(XCB_KEY_RELEASE, keycodeA);

        start = Clock::now();
        xcb_test_fake_input(r.bare, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, r.root, 0, 0, 0);
        xcb_flush(r.bare);
        r.client.awaitKey(XCB_KEY_PRESS, keycodeA);
        bare.push_back(micros(Clock::now() - start));
        xcb_test_fake_input(r.bare, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, r.root, 0, 0, 0);
        xcb_flush(r.bare);
        r.client.awaitKey(XCB_KEY_RELEASE, keycodeA);
    }
    typist->releaseAll();
    state.counters["p50_us"] = percentile(injected, 0.5);
    state.counters["p99_us"] = percentile(injected, 0.99);
    state.counters["p50_vs_bare"] = percentile(injected, 0.5) / percentile(bare, 0.5);
    state.counters["p99_vs_bare"] = percentile(injected, 0.99) / percentile(bare, 0.99);
}
BENCHMARK(BM_KeyWhileAnotherSessionTypes)->Iterations(200)->UseRealTime();

// A text of letters through the injector, and the same letters' keys as bare press/release
// pairs, each until the client has every release.
void typing(benchmark::State& state, const std::string& text, int characters) {
    Rig& r = rig();
    Clock::duration injected{}, bare{};
    for (auto _ : state) {
        auto start = Clock::now();
        r.injector->handle(InputEvent::text(text));
        r.client.await(XCB_KEY_RELEASE, characters);
        injected += Clock::now() - start;

        start = Clock::now();
        for (int i = 0; i < characters; ++i) r.barePair(static_cast<std::uint8_t>(keycodeA + (i % 8)));
        r.client.await(XCB_KEY_RELEASE, characters);
        bare += Clock::now() - start;
    }
    const double count = static_cast<double>(state.iterations()) * characters;
    const double perSecond = count / std::chrono::duration<double>(injected).count();
    const double barePerSecond = count / std::chrono::duration<double>(bare).count();
    state.counters["chars_per_s"] = perSecond;
    state.counters["bare_chars_per_s"] = barePerSecond;
    state.counters["vs_bare"] = perSecond / barePerSecond;
}

void BM_TypingLetters(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < charactersPerBatch; ++i) text += static_cast<char>('a' + i % 26);
    typing(state, text, charactersPerBatch);
}
BENCHMARK(BM_TypingLetters)->Iterations(200)->UseRealTime();

void BM_TypingOnSpareKeys(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < charactersPerBatch; ++i) text += "漢字";
    typing(state, text, 2 * charactersPerBatch);
}
BENCHMARK(BM_TypingOnSpareKeys)->Iterations(50)->UseRealTime();

// More distinct characters without keys than there are spare keys: the typing waits before
// it remaps a key it has just typed.
void BM_TypingManyCharactersOnSpareKeys(benchmark::State& state) {
    const std::string text = "一二三四五六七八九十百千万上下左右中大小山川日月火水木金土天人口手足目耳心";
    typing(state, text, static_cast<int>(KeyMap::textKeysyms(text).size()));
}
BENCHMARK(BM_TypingManyCharactersOnSpareKeys)->Iterations(10)->UseRealTime();

}  // namespace
