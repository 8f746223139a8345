/*
 * Runs a PipeWire main loop that turns graph events into calls on the audio plug-in. Stream states
 * and registry links meet in followDevice, which decides when a device's IO starts and stops,
 * while process moves the samples on the data thread. A change of the plug-in's device list
 * arrives on one of its own threads and is passed on as a loop event, after which followPresence
 * makes or destroys the microphone. The loop tells the data thread about a device through two
 * atomics, `running` and `position`.
 */
#include "bridge.h"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvo_window_audio {

namespace {

void logLine(const char* text) { std::fprintf(stderr, "orvo-window-audio-bridge: %s\n", text); }

// The node property that carries the plug-in's status text.
constexpr char kStatusProperty[] = "app.orvowindow.odbg";

// Owns the string reference a property read hands back, so each way out of the reader releases it.
// A null reference is fine, since OrvoStringRelease ignores it.
struct ReceivedString {
    OrvoStringRef ref = nullptr;
    ~ReceivedString() { OrvoStringRelease(ref); }
};

// The graph clock's position in frames at the devices' rate.
Float64 graphSampleTime(const spa_io_position& position) {
    const spa_fraction rate = position.clock.rate;
    // A zero denominator means the clock has no rate yet; the negative result tells process to do
    // no IO.
    if (rate.denom == 0) return -1;
    if (rate.num == 1 && rate.denom == ORVO_SAMPLE_RATE) return Float64(position.clock.position);
    // Rescales a graph running at another rate. With an ORVO_SAMPLE_RATE of 48000, position 441 at
    // rate 1/44100 becomes 480.
    return std::floor(Float64(position.clock.position) * rate.num * ORVO_SAMPLE_RATE / rate.denom);
}

}  // namespace

const pw_stream_events Bridge::kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* device = static_cast<Device*>(data);
        device->bridge->stateChanged(*device, state, error);
    };
    events.io_changed = [](void* data, uint32_t id, void* area, uint32_t size) {
        if (id != SPA_IO_Position) return;
        // PipeWire passes a null area when it takes the position away. Null, or an area too small,
        // is stored as null, and process then does no IO. The release store pairs with the acquire
        // load there.
        auto* position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
        static_cast<Device*>(data)->position.store(position, std::memory_order_release);
    };
    events.process = [](void* data) { process(*static_cast<Device*>(data)); };
    return events;
}();

Bridge::Bridge(const std::string& plugInPath, BridgeTimings timings) : plugIn_(plugInPath), timings_(timings) {
    loop_ = pw_main_loop_new(nullptr);
    if (!loop_) throw std::runtime_error("cannot make the main loop");
    pw_loop* loop = pw_main_loop_get_loop(loop_);
    context_ = pw_context_new(loop, nullptr, 0);
    if (!context_) throw std::runtime_error("cannot make a PipeWire context");
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) throw std::runtime_error(std::string("cannot connect to PipeWire: ") + std::strerror(errno));

    // Static because the listener keeps a pointer to this table rather than a copy.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = [](void* data, uint32_t id, int, int res, const char* message) {
            auto* bridge = static_cast<Bridge*>(data);
            std::fprintf(stderr, "orvo-window-audio-bridge: PipeWire error on %u: %s (%s)\n", id, message,
                         std::strerror(-res));
            // A broken pipe on the core means the connection is gone, so run ends with exit code
            // 1. Other errors are logged and the loop carries on.
            if (id == PW_ID_CORE && res == -EPIPE) {
                bridge->exitCode_ = 1;
                pw_main_loop_quit(bridge->loop_);
            }
        };
        return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        // The registry announces objects of many types; only links are passed on. Links that exist
        // already are announced too once the loop runs.
        events.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) static_cast<Bridge*>(data)->linkAdded(id, props);
        };
        events.global_remove = [](void* data, uint32_t id) { static_cast<Bridge*>(data)->linkRemoved(id); };
        return events;
    }();
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) throw std::runtime_error("cannot watch the PipeWire registry");
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

    // An event source can be signalled from another thread, and its callback runs on the loop.
    // That lets followPresence touch streams and members without a lock.
    presenceEvent_ = pw_loop_add_event(
        loop, [](void* data, uint64_t) { static_cast<Bridge*>(data)->followPresence(); }, this);
    statusTimer_ = pw_loop_add_timer(
        loop, [](void* data, uint64_t) { static_cast<Bridge*>(data)->publishStatus(); }, this);
    // A stop by signal leaves exitCode_ as it is, so run returns 0.
    const int signalNumbers[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i)
        signals_[i] = pw_loop_add_signal(
            loop, signalNumbers[i], [](void* data, int) { pw_main_loop_quit(static_cast<Bridge*>(data)->loop_); }, this);

    host_.table.PropertiesChanged = propertiesChanged;
    host_.table.CurrentHostTime = nullptr;  // the plug-in's own CLOCK_MONOTONIC
    host_.bridge = this;
    // Comes after the table and presenceEvent_ are set up, because the plug-in may report a change
    // from its own thread as soon as it knows the host.
    plugIn_->Initialize(plugIn_.ref(), &host_.table);

    feed_ = makeDevice(kOrvoObjectFeed);
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.statusInterval);
    // A timespec needs its nanoseconds below one second: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec every{static_cast<time_t>(interval.count() / 1'000'000'000), static_cast<long>(interval.count() % 1'000'000'000)};
    // The first value is the delay to the first tick. It equals the period, since a zero there
    // would leave the timer disarmed.
    pw_loop_update_timer(loop, statusTimer_, &every, &every, false);
}

Bridge::~Bridge() {
    // The devices go first: their streams belong to core_, and stopping them still calls the
    // plug-in. The loop's sources follow, then the connection, the context and last the loop they
    // all hang on.
    destroyDevice(microphone_);
    destroyDevice(feed_);
    pw_loop* loop = pw_main_loop_get_loop(loop_);
    for (spa_source* source : {presenceEvent_, statusTimer_, signals_[0], signals_[1]})
        if (source) pw_loop_destroy_source(loop, source);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_main_loop_destroy(loop_);
}

int Bridge::run() {
    logLine("running");
    pw_main_loop_run(loop_);
    return exitCode_;
}

// Called on the plug-in's presence thread: hand over to the loop.
OSStatus Bridge::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                   const AudioObjectPropertyAddress* addresses) {
    // The table is the first member of HostInterface, so a pointer to it is also a pointer to the
    // whole struct. Moving that member would break this cast.
    auto* bridge = reinterpret_cast<const HostInterface*>(host)->bridge;
    if (object != kOrvoObjectPlugIn) return kOrvoNoError;
    for (UInt32 i = 0; i < count; ++i)
        if (addresses[i].mSelector == kOrvoPropertyDeviceList) {
            // One signal is enough however many addresses match, because followPresence reads the
            // whole device list again.
            pw_loop_signal_event(pw_main_loop_get_loop(bridge->loop_), bridge->presenceEvent_);
            break;
        }
    return kOrvoNoError;
}

// Asks the plug-in for its current device list instead of relying on what a notification said. A
// failed read counts as not published.
bool Bridge::microphonePublished() const {
    const AudioObjectPropertyAddress address{kOrvoPropertyDeviceList, kOrvoScopeGlobal, kOrvoElementMain};
    AudioObjectID devices[2] = {0, 0};
    UInt32 size = 0;
    if (plugIn_->GetPropertyData(plugIn_.ref(), kOrvoObjectPlugIn, 0, &address, 0, nullptr, sizeof devices, &size,
                                 devices) != kOrvoNoError)
        return false;
    // The size comes back in bytes, so 8 means two ids and 4 means one. The second bound keeps the
    // loop inside the array.
    for (UInt32 i = 0; i < size / sizeof(AudioObjectID) && i < 2; ++i)
        if (devices[i] == kOrvoObjectMicrophone) return true;
    return false;
}

// Compares the plug-in's answer with whether microphone_ exists, so repeated or merged events
// change nothing once the two agree.
void Bridge::followPresence() {
    const bool published = microphonePublished();
    if (published && !microphone_) {
        microphone_ = makeDevice(kOrvoObjectMicrophone);
        logLine("microphone published");
    } else if (!published && microphone_) {
        destroyDevice(microphone_);
        logLine("microphone withdrawn");
    }
    publishStatus();
}

void Bridge::publishStatus() {
    if (!feed_) return;
    const AudioObjectPropertyAddress address{kOrvoPropertyStatus, kOrvoScopeGlobal, kOrvoElementMain};
    ReceivedString status;
    UInt32 size = 0;
    if (plugIn_->GetPropertyData(plugIn_.ref(), kOrvoObjectPlugIn, 0, &address, 0, nullptr, sizeof status.ref, &size,
                                 &status.ref) != kOrvoNoError ||
        !status.ref)
        return;
    // An unchanged text is not sent again, which spares the graph a property update on every tick.
    if (lastStatus_ == status.ref->bytes) return;
    lastStatus_ = status.ref->bytes;
    const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(kStatusProperty, lastStatus_.c_str())};
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    pw_stream_update_properties(feed_->pwStream, &dict);
}

std::unique_ptr<Bridge::Device> Bridge::makeDevice(AudioObjectID id) {
    const bool mic = id == kOrvoObjectMicrophone;
    auto device = std::make_unique<Device>();
    device->bridge = this;
    device->device = id;
    device->stream = mic ? kOrvoObjectMicrophoneStream : kOrvoObjectFeedStream;
    // One node group: both nodes follow the same driver, so their sample times are one clock.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, mic ? "Audio/Source" : "Audio/Sink", PW_KEY_NODE_NAME,
        mic ? ORVO_MICROPHONE_UID : ORVO_FEED_UID, PW_KEY_NODE_DESCRIPTION, mic ? ORVO_MICROPHONE_NAME : ORVO_FEED_NAME,
        PW_KEY_NODE_GROUP, ORVO_APPLICATION_ID, PW_KEY_AUDIO_CHANNELS, "1", "audio.position", "MONO",
        PW_KEY_AUDIO_RATE, "48000", nullptr);
    // The feed is never the default output of choice: only the host plays into it.
    if (!mic) pw_properties_set(props, PW_KEY_PRIORITY_SESSION, "0");
    // The stream takes ownership of props, so nothing here frees them.
    device->pwStream = pw_stream_new(core_, mic ? ORVO_MICROPHONE_NAME : ORVO_FEED_NAME, props);
    if (!device->pwStream) throw std::runtime_error("cannot make a PipeWire stream");
    // The callbacks get this raw pointer. The Device lives on the heap, so its address stays the
    // same when the unique_ptr is moved into feed_ or microphone_.
    pw_stream_add_listener(device->pwStream, &device->listener, &kStreamEvents, device.get());

    uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    // Offering a single mono float format lets process treat one Float32 as one frame.
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = ORVO_SAMPLE_RATE;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // MAP_BUFFERS makes the sample memory reachable through data.data; RT_PROCESS runs the process
    // callback on the data thread instead of the main loop.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    // Directions are seen from the node: the microphone puts samples out into the graph, the feed
    // takes them in. The parameters are copied, so the stack buffer may go afterwards.
    if (pw_stream_connect(device->pwStream, mic ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags, params,
                          1) < 0)
        throw std::runtime_error("cannot connect a PipeWire stream");
    return device;
}

void Bridge::destroyDevice(std::unique_ptr<Device>& device) {
    if (!device) return;
    // Destroying the stream waits for its data thread, so no process call outlives this.
    pw_stream_destroy(device->pwStream);
    // The exchange returns the old flag, so StopIO is called here only if no state callback has
    // stopped the device already.
    if (device->running.exchange(false)) plugIn_->StopIO(plugIn_.ref(), device->device, 0);
    // Clears the caller's own pointer, which followPresence and the link handlers test for null.
    device.reset();
}

void Bridge::stateChanged(Device& device, pw_stream_state state, const char* error) {
    device.streaming = state == PW_STREAM_STATE_STREAMING;
    followDevice(device);
    if (state == PW_STREAM_STATE_ERROR)
        std::fprintf(stderr, "orvo-window-audio-bridge: stream of device %u failed: %s\n", device.device,
                     error ? error : "");
}

// Brings IO in line with the stream state and the links; calling it again without a change does
// nothing. The flag goes up after StartIO has returned and down before StopIO is called, since
// process takes it as leave to do IO.
void Bridge::followDevice(Device& device) {
    const bool run = device.streaming && linked(device);
    if (run && !device.running.load()) {
        plugIn_->StartIO(plugIn_.ref(), device.device, 0);
        device.running.store(true);
    } else if (!run && device.running.exchange(false)) {
        plugIn_->StopIO(plugIn_.ref(), device.device, 0);
    }
}

// The feed must be the input end of a link, the microphone the output end. A link from node 40 to
// node 52 counts for the feed if its node is 52, for the microphone if its node is 40.
bool Bridge::linked(const Device& device) const {
    const uint32_t node = pw_stream_get_node_id(device.pwStream);
    // The node has no id until the server has bound it, and so cannot match a link.
    if (node == SPA_ID_INVALID) return false;
    const bool feed = device.device == kOrvoObjectFeed;
    for (const auto& [id, ends] : links_)
        if ((feed ? ends.second : ends.first) == node) return true;
    return false;
}

void Bridge::linkAdded(uint32_t id, const spa_dict* props) {
    const char* output = props ? spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE) : nullptr;
    const char* input = props ? spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE) : nullptr;
    if (!output || !input) return;
    // Links that fit neither device now are kept as well, since a node may get its id, or the
    // microphone may appear, later. The ids arrive as decimal text.
    links_[id] = {uint32_t(std::strtoul(output, nullptr, 10)), uint32_t(std::strtoul(input, nullptr, 10))};
    for (Device* device : {feed_.get(), microphone_.get()})
        if (device) followDevice(*device);
}

void Bridge::linkRemoved(uint32_t id) {
    // Removals are reported by id alone, for objects of any type, so an id not in the map is
    // ignored.
    if (links_.erase(id) == 0) return;
    for (Device* device : {feed_.get(), microphone_.get()})
        if (device) followDevice(*device);
}

// The data thread: one write into the plug-in per feed cycle, one read per microphone
// cycle. The microphone reads the cycle before the current one, which the feed has
// written whatever order the two nodes run in.
void Bridge::process(Device& device) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(device.pwStream);
    if (!buffer) return;
    spa_data& data = buffer->buffer->datas[0];
    const spa_io_position* position = device.position.load(std::memory_order_acquire);
    // Without running IO, a graph clock and mapped memory the plug-in is not called, but the
    // buffer still goes back below.
    const bool io = device.running.load(std::memory_order_relaxed) && position && data.data;
    const Bridge& bridge = *device.bridge;
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = ++device.cycles;
    if (device.device == kOrvoObjectMicrophone) {
        // Starts from what the buffer can hold and lowers it to what is wanted: 8192 bytes hold
        // 2048 frames, and a request for 1024 gives 1024. A request of 0 means none was given, and
        // the cycle's length serves instead.
        UInt32 frames = data.maxsize / sizeof(Float32);
        if (buffer->requested) frames = std::min<UInt32>(frames, buffer->requested);
        else if (position) frames = std::min<UInt32>(frames, position->clock.duration);
        auto* samples = static_cast<Float32*>(data.data);
        const Float64 now = io ? graphSampleTime(*position) : -1;
        if (io && now >= 0) {
            cycle.mNominalIOBufferFrameSize = frames;
            // At position 4800 with 480 frames this reads 4320 to 4799, the span the feed wrote in
            // the cycle before.
            cycle.mInputTime.mSampleTime = now - frames;
            cycle.mInputTime.mRateScalar = 1;
            bridge.plugIn_->DoIOOperation(bridge.plugIn_.ref(), device.device, device.stream, 0,
                                          kOrvoIOOperationReadInput, frames, &cycle, samples, nullptr);
        } else if (samples) {
            // Writes silence, or the buffer would play whatever an earlier cycle left in it.
            std::fill(samples, samples + frames, 0.0f);
        }
        data.chunk->offset = 0;
        data.chunk->stride = sizeof(Float32);
        data.chunk->size = samples ? frames * sizeof(Float32) : 0;
    } else if (io) {
        // Offset and size come from the other side of the link, so both are held within the mapped
        // memory. With maxsize 4096, offset 1024 and size 4096, 3072 bytes remain, which is 768
        // frames.
        const UInt32 offset = std::min(data.chunk->offset, data.maxsize);
        const UInt32 frames = std::min(data.chunk->size, data.maxsize - offset) / sizeof(Float32);
        const Float64 now = graphSampleTime(*position);
        if (frames && now >= 0) {
            cycle.mNominalIOBufferFrameSize = frames;
            cycle.mOutputTime.mSampleTime = now;
            cycle.mOutputTime.mRateScalar = 1;
            bridge.plugIn_->DoIOOperation(bridge.plugIn_.ref(), device.device, device.stream, 0,
                                          kOrvoIOOperationWriteMix, frames, &cycle,
                                          static_cast<uint8_t*>(data.data) + offset, nullptr);
        }
    }
    // Every buffer taken must be queued again, with or without IO, or the stream would run out of
    // them.
    pw_stream_queue_buffer(device.pwStream, buffer);
}

}  // namespace orvo_window_audio
