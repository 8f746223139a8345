#include "platform/linux/pulse_sound_server.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace orvo::platform {

namespace {

std::int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Holds the mainloop's lock, unless this is the mainloop's own thread (which holds it already).
class LoopLock {
public:
    // PulseAudio forbids taking this lock on the mainloop's own thread. The choice is stored so
    // that the destructor releases only what was taken here.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), taken_(!pa_threaded_mainloop_in_thread(loop)) {
        if (taken_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (taken_) pa_threaded_mainloop_unlock(loop_);
    }
    // A copy would release the same lock a second time.
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
    bool taken_;
};

// The strings in the info belong to PulseAudio and last only for the callback, so they are copied.
// A null string becomes empty, and an invalid module index leaves ownerModule unset.
SoundSink sinkFrom(const pa_sink_info& i) {
    SoundSink s;
    s.index = i.index;
    s.name = i.name ? i.name : "";
    s.description = i.description ? i.description : "";
    s.monitorSource = i.monitor_source_name ? i.monitor_source_name : "";
    s.muted = i.mute != 0;
    if (i.owner_module != PA_INVALID_INDEX) s.ownerModule = i.owner_module;
    return s;
}

}  // namespace

// What the server object and its streams share. Streams hold it by shared pointer, so the mainloop
// stays alive for a stream that outlives the PulseSoundServer. The state leaves connecting for
// ready or down, and a retry brings it back to connecting.
struct PulseSoundServer::Core {
    enum class State { connecting, ready, down };

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;  // under the loop's lock
    // Null when no reconnection is pending; scheduleRetry relies on this to keep a single timer.
    pa_time_event* retry = nullptr;
    // Unset leaves the choice of server to PulseAudio.
    std::optional<std::string> server;
    Timings timings;
    SubscriberList<SoundEvent> subscribers;

    // Waiters for calls, stream starts and the connection; the mainloop thread takes this
    // after the loop's lock, callers never take the loop's lock while holding it.
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::connecting;
    // A failed attempt to connect counts as well. A call that began at 3 and now sees 4 knows its
    // operation is lost, even if a new connection is already up.
    std::uint64_t generation = 0;  // one more at every loss of the connection

    // Does not wait for the server: an absent one shows later, as unreachable errors from the
    // calls. Only a mainloop that cannot be created throws here.
    Core(std::optional<std::string> s, Timings t) : server(std::move(s)), timings(t) {
        loop = pa_threaded_mainloop_new();
        if (!loop) throw SoundServerError::unreachable();
        {
            LoopLock lock(loop);
            connect();
        }
        pa_threaded_mainloop_start(loop);
    }

    // The timer and the context are released under the loop's lock, which must be given up before
    // the stop: stopping waits for the mainloop thread, and that thread may need the lock to
    // finish.
    ~Core() {
        {
            LoopLock lock(loop);
            if (retry) pa_threaded_mainloop_get_api(loop)->time_free(retry);
            retry = nullptr;
            dropContext();
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Wakes both the callers waiting for a connection and those waiting for an answer; the latter
    // notice a loss by the changed generation.
    void setState(State s, bool lost) {
        std::lock_guard lock(mutex);
        state = s;
        if (lost) ++generation;
        changed.notify_all();
    }

    void dropContext() {
        if (!context) return;
        // The callbacks go first, so that the disconnect does not reach onContextState as a loss
        // and schedule another retry.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // Needs the loop's lock and no current context. It only begins the connection; onContextState
    // reports how it went. A context that fails stays in place until onRetry drops it.
    void connect() {
        setState(State::connecting, false);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Orvo Window");
        if (!context) {
            setState(State::down, true);
            scheduleRetry();
            return;
        }
        pa_context_set_state_callback(context, &Core::onContextState, this);
        pa_context_set_subscribe_callback(context, &Core::onEvent, this);
        // Without autospawn, a missing server is an error to retry and is not started from here.
        if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            setState(State::down, true);
            scheduleRetry();
        }
    }

    void scheduleRetry() {
        // One failure may be reported both by connect and by the state callback; the second report
        // adds no timer.
        if (retry) return;
        timeval when{};
        pa_gettimeofday(&when);
        // The interval is in milliseconds and the timer wants microseconds: 500 becomes 500,000.
        pa_timeval_add(&when, static_cast<pa_usec_t>(timings.reconnectInterval.count()) * PA_USEC_PER_MSEC);
        retry = pa_threaded_mainloop_get_api(loop)->time_new(pa_threaded_mainloop_get_api(loop), &when, &Core::onRetry, this);
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        api->time_free(e);
        // Cleared before connect, which may fail at once and must then be able to set a new timer.
        core->retry = nullptr;
        core->dropContext();
        core->connect();
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
            // A subscription belongs to its context, so it is made again at every connection.
            // Nobody waits for the result; dropping the reference does not cancel the operation.
            if (auto* o = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(o);
            core->setState(State::ready, false);
            core->subscribers.notify(SoundEvent::connected);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            bool wasReady;
            {
                std::lock_guard lock(core->mutex);
                // Read before setState overwrites it. Only the loss of a working connection is
                // announced, so repeated failed attempts send no disconnected events.
                wasReady = core->state == State::ready;
            }
            core->setState(State::down, true);
            if (wasReady) core->subscribers.notify(SoundEvent::disconnected);
            core->scheduleRetry();
            break;
        }
        default:
            break;
        }
    }

    // The object's index and the kind of change are dropped: subscribers learn which group changed
    // and have to query it again.
    static void onEvent(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SINK: core->subscribers.notify(SoundEvent::sinks); break;
        case PA_SUBSCRIPTION_EVENT_SOURCE: core->subscribers.notify(SoundEvent::sources); break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT: core->subscribers.notify(SoundEvent::sinkInputs); break;
        case PA_SUBSCRIPTION_EVENT_SERVER: core->subscribers.notify(SoundEvent::server); break;
        default: break;
        }
    }

    using Deadline = std::chrono::steady_clock::time_point;
    // Taken once per call and used for each of its waits, so connecting and answering share one
    // limit.
    Deadline deadline() const { return std::chrono::steady_clock::now() + timings.callLimit; }

    // The answer is delivered by the mainloop thread, so a wait on that thread could not end
    // before its deadline.
    void checkCaller(std::string_view call) const {
        if (pa_threaded_mainloop_in_thread(loop)) throw SoundServerError::failed(call, PA_ERR_BADSTATE);
    }

    // Waits (without the loop's lock) until the connection is up; returns its generation.
    std::uint64_t waitReady(Deadline until) {
        std::unique_lock lock(mutex);
        // Only connecting is worth waiting for. When the state is down the call fails at once and
        // does not use up its limit.
        changed.wait_until(lock, until, [&] { return state != State::connecting; });
        if (state != State::ready) throw SoundServerError::unreachable();
        return generation;
    }

    // The answer to one operation, kept on the waiting caller's stack. Callbacks fill in value
    // first and then call finish, whose mutex makes the value visible to the waiter.
    template <typename T>
    struct Op {
        Core* core = nullptr;
        T value{};
        bool done = false;
        bool ok = true;
        int error = 0;
        void finish(bool success, int err = 0) {
            std::lock_guard lock(core->mutex);
            ok = success;
            error = err;
            done = true;
            core->changed.notify_all();
        }
    };

    // Starts one operation under the loop's lock and waits for its answer within the limit.
    template <typename T, typename Start>
    T call(std::string_view name, Start start) {
        checkCaller(name);
        const auto until = deadline();
        // Taken before the operation starts, so a connection lost in between is seen as lost and
        // not as a timeout.
        const auto generationAtStart = waitReady(until);
        Op<T> op;
        op.core = this;
        pa_operation* o = nullptr;
        {
            LoopLock lock(loop);
            // Checked again because the connection may have dropped after waitReady released the
            // mutex.
            if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) throw SoundServerError::unreachable();
            o = start(context, &op);
            if (!o) throw SoundServerError::failed(name, pa_context_errno(context));
        }
        bool answered;
        bool lost;
        {
            std::unique_lock lock(mutex);
            // Waits without the loop's lock, which the mainloop thread needs to run the callback.
            changed.wait_until(lock, until, [&] { return op.done || generation != generationAtStart; });
            answered = op.done;
            lost = generation != generationAtStart;
        }
        {
            LoopLock lock(loop);
            // The callback runs under the loop's lock: once we hold it, it has run or never will.
            if (!op.done) pa_operation_cancel(o);
            // Read again because the answer may have come between the two locks; it then counts,
            // even after the deadline.
            answered = op.done;
            pa_operation_unref(o);
        }
        if (!answered) throw lost ? SoundServerError::unreachable() : SoundServerError::timedOut(name);
        if (!op.ok) throw SoundServerError::failed(name, op.error);
        return std::move(op.value);
    }

    // For operations that answer only yes or no. It leaves value at false, so success shows in
    // call returning at all and a refusal in its exception.
    static void onSuccess(pa_context* c, int success, void* userdata) {
        static_cast<Op<bool>*>(userdata)->finish(success != 0, success ? 0 : pa_context_errno(c));
    }
};

PulseSoundServer::PulseSoundServer(std::optional<std::string> server, Timings timings)
    : core_(std::make_shared<Core>(std::move(server), timings)) {}

PulseSoundServer::~PulseSoundServer() = default;

bool PulseSoundServer::connected() {
    std::lock_guard lock(core_->mutex);
    return core_->state == Core::State::ready;
}

namespace {

SoundSource sourceFrom(const pa_source_info& i) {
    SoundSource s;
    s.index = i.index;
    s.name = i.name ? i.name : "";
    // Set only for a source that monitors a sink.
    if (i.monitor_of_sink != PA_INVALID_INDEX) s.monitorOfSink = i.monitor_of_sink;
    s.running = i.state == PA_SOURCE_RUNNING;
    return s;
}

bool propertyIs(const pa_proplist* properties, const char* key, std::initializer_list<std::string_view> values) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    if (!value) return false;
    for (auto v : values)
        if (v == value) return true;
    return false;
}

// A module's stream (a loopback, an echo canceller, a remap: no client of its own; clients'
// streams belong to the protocol's module, so the owner tells nothing) or a filter's (a
// loopback without a role of its own is "abstract") belongs where it is; so does one that
// asked never to move, which PipeWire shows as its node's properties.
bool movableStream(const pa_sink_input_info& i) {
    if (i.client == PA_INVALID_INDEX) return false;
    const pa_proplist* p = i.proplist;
    if (propertyIs(p, PA_PROP_MEDIA_ROLE, {"filter", "abstract"})) return false;
    if (propertyIs(p, "node.dont-move", {"true", "1"}) || propertyIs(p, "node.dont-reconnect", {"true", "1"}))
        return false;
    return true;
}

SoundSinkInput sinkInputFrom(const pa_sink_input_info& i) {
    SoundSinkInput s;
    s.index = i.index;
    s.sink = i.sink;
    if (i.client != PA_INVALID_INDEX) s.client = i.client;
    s.name = i.name ? i.name : "";
    s.movable = movableStream(i);
    return s;
}

// Tells onInfo whether to append each entry or to store the single one.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// One entry of an info query's answer (a list, or one by name), until its end.
template <typename Value, typename Info, auto convert>
void onInfo(pa_context* ctx, const Info* info, int eol, void* userdata) {
    auto* op = static_cast<PulseSoundServer::Core::Op<Value>*>(userdata);
    // PulseAudio calls with eol 0 for each entry, then once with a positive eol at the end, or a
    // negative one on error. Two sinks give two entries and then finish(true); an empty list gives
    // only the finish.
    if (eol < 0) return op->finish(false, pa_context_errno(ctx));
    if (eol > 0) return op->finish(true);
    if constexpr (IsVector<Value>::value) {
        op->value.push_back(convert(*info));
    } else {
        op->value = convert(*info);
    }
}

// A query by name that answers "no such entity" finds nothing.
template <typename F>
auto nothingWhenMissing(F query) -> decltype(query()) {
    try {
        return query();
    } catch (const SoundServerError& e) {
        // Only this code becomes an empty result. Timeouts, a lost connection and other refusals
        // are thrown on, so an empty result means the server did answer.
        if (e.kind() == SoundServerError::Case::failed && e.code() == PA_ERR_NOENTITY) return std::nullopt;
        throw;
    }
}

}  // namespace

std::vector<SoundSink> PulseSoundServer::sinks() {
    using Value = std::vector<SoundSink>;
    return core_->call<Value>("the sink list", [](pa_context* c, Core::Op<Value>* op) {
        return pa_context_get_sink_info_list(c, &onInfo<Value, pa_sink_info, sinkFrom>, op);
    });
}

std::optional<SoundSink> PulseSoundServer::sink(std::string_view name) {
    using Value = std::optional<SoundSink>;
    // A string_view need not end in a null character, which the C interface requires. The lambdas
    // may refer to the copy because call runs them before it returns.
    const std::string n(name);
    return nothingWhenMissing([&] {
        return core_->call<Value>("a sink", [&](pa_context* c, Core::Op<Value>* op) {
            return pa_context_get_sink_info_by_name(c, n.c_str(), &onInfo<Value, pa_sink_info, sinkFrom>, op);
        });
    });
}

std::optional<SoundSource> PulseSoundServer::source(std::string_view name) {
    using Value = std::optional<SoundSource>;
    const std::string n(name);
    return nothingWhenMissing([&] {
        return core_->call<Value>("a source", [&](pa_context* c, Core::Op<Value>* op) {
            return pa_context_get_source_info_by_name(c, n.c_str(), &onInfo<Value, pa_source_info, sourceFrom>, op);
        });
    });
}

std::vector<SoundSinkInput> PulseSoundServer::sinkInputs() {
    using Value = std::vector<SoundSinkInput>;
    return core_->call<Value>("the stream list", [](pa_context* c, Core::Op<Value>* op) {
        return pa_context_get_sink_input_info_list(c, &onInfo<Value, pa_sink_input_info, sinkInputFrom>, op);
    });
}

std::optional<std::string> PulseSoundServer::defaultSink() {
    using Op = Core::Op<std::string>;
    auto name = core_->call<std::string>("the server information", [](pa_context* c, Op* op) {
        return pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* ud) {
                auto* o = static_cast<Op*>(ud);
                if (i && i->default_sink_name) o->value = i->default_sink_name;
                o->finish(i != nullptr, i ? 0 : PA_ERR_UNKNOWN);
            },
            op);
    });
    // A server without a default gives an empty name. The other text is PulseAudio's alias for the
    // default, not the name of a sink.
    if (name.empty() || name == "@DEFAULT_SINK@") return std::nullopt;
    return name;
}

// Asks the local context without a round trip or a wait, so it also works on the mainloop thread.
// The index belongs to the current connection and must be asked for again after a reconnection.
std::optional<std::uint32_t> PulseSoundServer::ownClient() {
    LoopLock lock(core_->loop);
    if (!core_->context || pa_context_get_state(core_->context) != PA_CONTEXT_READY) return std::nullopt;
    const auto index = pa_context_get_index(core_->context);
    if (index == PA_INVALID_INDEX) return std::nullopt;
    return index;
}

void PulseSoundServer::setDefaultSink(const std::string& name) {
    core_->call<bool>("setting the default sink", [&](pa_context* c, Core::Op<bool>* op) {
        return pa_context_set_default_sink(c, name.c_str(), &Core::onSuccess, op);
    });
}

void PulseSoundServer::setSinkMute(const std::string& name, bool muted) {
    core_->call<bool>("muting a sink", [&](pa_context* c, Core::Op<bool>* op) {
        return pa_context_set_sink_mute_by_name(c, name.c_str(), muted ? 1 : 0, &Core::onSuccess, op);
    });
}

void PulseSoundServer::moveSinkInput(std::uint32_t index, const std::string& sink) {
    core_->call<bool>("moving a stream", [&](pa_context* c, Core::Op<bool>* op) {
        return pa_context_move_sink_input_by_name(c, index, sink.c_str(), &Core::onSuccess, op);
    });
}

// Returns the module's index, which unloadModule takes; it is not the sink's index.
std::uint32_t PulseSoundServer::loadNullSink(const std::string& name, const std::string& description) {
    using Op = Core::Op<std::uint32_t>;
    // Both texts are the program's own constants, never a peer's.
    const auto arguments = fmt::format("sink_name={} sink_properties='device.description=\"{}\"'", name, description);
    return core_->call<std::uint32_t>("loading a null sink", [&](pa_context* c, Op* op) {
        return pa_context_load_module(
            c, "module-null-sink", arguments.c_str(),
            [](pa_context* ctx, std::uint32_t index, void* ud) {
                auto* o = static_cast<Op*>(ud);
                o->value = index;
                o->finish(index != PA_INVALID_INDEX, index != PA_INVALID_INDEX ? 0 : pa_context_errno(ctx));
            },
            op);
    });
}

void PulseSoundServer::unloadModule(std::uint32_t module) {
    core_->call<bool>("unloading a module", [&](pa_context* c, Core::Op<bool>* op) {
        return pa_context_unload_module(c, module, &Core::onSuccess, op);
    });
}

Subscription PulseSoundServer::subscribe(asio::any_io_executor executor, std::function<void(SoundEvent)> handler) {
    // The list lives in the Core and not in the context, so a subscription carries on across
    // reconnections.
    return core_->subscribers.add(std::move(executor), std::move(handler));
}

// ---- streams

namespace {

// One record or playback stream, with stream_ used only under the loop's lock. It is not restored
// after a lost connection: it ends, tells its ended callback, and the owner has to open another.
class PulseStream final : public SoundStream {
public:
    PulseStream(std::shared_ptr<PulseSoundServer::Core> core, int channels) : core_(std::move(core)), channels_(channels) {}

    ~PulseStream() override {
        // With the lock held none of this stream's callbacks can be running on the mainloop
        // thread, and close keeps further ones from starting.
        LoopLock lock(core_->loop);
        close();
    }

    std::chrono::nanoseconds latency() override {
        LoopLock lock(core_->loop);
        pa_usec_t usec = 0;
        int negative = 0;
        // Zero stands for a closed stream, for timing that is not known yet, and for a negative
        // latency.
        if (!stream_ || pa_stream_get_latency(stream_, &usec, &negative) < 0 || negative) return {};
        return std::chrono::microseconds(usec);
    }

    // Under the loop's lock.
    void close() {
        // May be called again after a failed start, when the destructor runs.
        if (!stream_) return;
        // Cleared before the disconnect, so that closing on purpose does not reach the ended
        // callback.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Blocks until the server accepts the stream or the limit passes. Every failure throws, and a
    // stream that was already created is closed first.
    void start(bool recording, const std::string& device, int fragmentFrames, const std::string& name, bool movable) {
        const std::string_view call = recording ? "starting a record stream" : "starting a playback stream";
        core_->checkCaller(call);
        const auto until = core_->deadline();
        core_->waitReady(until);
        {
            LoopLock lock(core_->loop);
            auto* context = core_->context;
            if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) throw SoundServerError::unreachable();
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, static_cast<std::uint8_t>(channels_)};
            stream_ = pa_stream_new(context, name.c_str(), &spec, nullptr);
            if (!stream_) throw SoundServerError::failed(call, pa_context_errno(context));
            pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
            // Frames to bytes, at four bytes a sample: 480 frames of 2 channels are 3840 bytes,
            // which is 10 ms at 48000 Hz.
            const auto bytes = static_cast<std::uint32_t>(fragmentFrames * channels_ * 4);
            pa_buffer_attr attr{};
            // The value -1 leaves a field to the server. Only one size is requested: tlength, the
            // buffer to keep filled, for playback, and fragsize, the amount per delivery, for
            // recording.
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = recording ? static_cast<std::uint32_t>(-1) : bytes;
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = recording ? bytes : static_cast<std::uint32_t>(-1);
            // The server is asked to adjust the device's latency to the requested size. The two
            // timing flags keep a local estimate up to date, so latency() answers without a round
            // trip. A stream that is not movable stays on its device.
            const auto flags = static_cast<pa_stream_flags_t>((movable ? 0 : PA_STREAM_DONT_MOVE) | PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
            int status;
            if (recording) {
                pa_stream_set_read_callback(stream_, &PulseStream::onRead, this);
                // An empty device name lets the server pick its default.
                status = pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags);
            } else {
                pa_stream_set_write_callback(stream_, &PulseStream::onWrite, this);
                status = pa_stream_connect_playback(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags, nullptr, nullptr);
            }
            if (status < 0) {
                // Read before close, whose own calls may change the context's error.
                const int error = pa_context_errno(context);
                close();
                throw SoundServerError::failed(call, error);
            }
        }
        {
            std::unique_lock lock(core_->mutex);
            // The loop's lock is free during this wait, because the mainloop thread needs it to
            // run onState.
            core_->changed.wait_until(lock, until, [&] { return phase_ != Phase::starting; });
        }
        LoopLock lock(core_->loop);
        // Looked at again under the loop's lock: a stream that became ready just after the
        // deadline is kept, and no callback can change the phase from here on.
        if (phase_ == Phase::running) return;
        const bool timedOut = phase_ == Phase::starting;
        // A retry may have dropped the context by now, so it can be null.
        const int error = core_->context ? pa_context_errno(core_->context) : PA_ERR_CONNECTIONTERMINATED;
        close();
        if (timedOut) throw SoundServerError::timedOut(call);
        // A stream can end with no error recorded; the exception then carries the unknown code and
        // not zero, which means success.
        throw SoundServerError::failed(call, error ? error : PA_ERR_UNKNOWN);
    }

    // Only one of the two sets is filled. They run on the mainloop thread, where the server
    // object's blocking calls throw, and a slow one holds up every stream and answer.
    RecordCallbacks record;
    PlaybackCallbacks play;

private:
    enum class Phase { starting, running, ended };

    // Called from onState, where the loop's lock is already held, so the mutex taken here
    // completes the pair.
    void setPhase(Phase p) {
        std::lock_guard lock(core_->mutex);
        phase_ = p;
        core_->changed.notify_all();
    }

    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY: self->setPhase(Phase::running); break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            // A stream that ends before it was running is reported by the exception from start, so
            // its ended callback stays silent.
            const bool wasRunning = self->phase_ == Phase::running;
            self->setPhase(Phase::ended);
            if (!wasRunning) break;
            const int error = pa_context_errno(pa_stream_get_context(s));
            const std::string reason = error ? pa_strerror(error) : "the stream was ended";
            if (self->record.ended) self->record.ended(reason);
            if (self->play.ended) self->play.ended(reason);
            break;
        }
        default: break;
        }
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // Taken once, so all fragments drained by one call carry the same time.
        const auto now = monotonicNanos();
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // Zero bytes means the buffer is empty, and nothing may be dropped then. An error in
            // the readable size also enters the loop, and the failing peek ends it.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            // Null data with a size is a hole in the recording: no samples are passed on, but it
            // is dropped below so that the loop moves on.
            if (data && self->record.samples) {
                self->record.samples(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)),
                                     self->channels_, now);
            }
            pa_stream_drop(s);
        }
    }

    static void onWrite(pa_stream* s, std::size_t requested, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(self->channels_);
        while (requested >= frameBytes) {
            void* data = nullptr;
            // PulseAudio may grant less than was asked, so the loop goes round until less than a
            // frame is still wanted.
            std::size_t bytes = requested;
            if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) break;
            // Only whole frames are written. With 2 channels a frame is 8 bytes, so a grant of
            // 4100 is cut to 4096.
            bytes -= bytes % frameBytes;
            if (bytes == 0) {
                // A buffer that was begun must be either written or cancelled.
                pa_stream_cancel_write(s);
                break;
            }
            std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
            if (self->play.render) {
                self->play.render(out);
            } else {
                // Silence keeps the stream supplied when there is nothing to render.
                std::fill(out.begin(), out.end(), 0.0f);
            }
            if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
            requested -= bytes;
        }
    }

    // Keeps the mainloop alive until the destructor has closed the stream.
    std::shared_ptr<PulseSoundServer::Core> core_;
    int channels_;
    pa_stream* stream_ = nullptr;
    Phase phase_ = Phase::starting;  // written under both locks, read under either
};

}  // namespace

std::unique_ptr<SoundStream> PulseSoundServer::record(const RecordOptions& options, RecordCallbacks callbacks) {
    auto stream = std::make_unique<PulseStream>(core_, options.channels);
    // Set before start, since samples may arrive on the mainloop thread before start returns.
    stream->record = std::move(callbacks);
    // A recording is never movable, so the server does not shift it to another source.
    stream->start(true, options.source, options.fragmentFrames, options.name, false);
    return stream;
}

std::unique_ptr<SoundStream> PulseSoundServer::playback(const PlaybackOptions& options, PlaybackCallbacks callbacks) {
    auto stream = std::make_unique<PulseStream>(core_, options.channels);
    stream->play = std::move(callbacks);
    // If this throws, the unique pointer destroys the stream and the caller gets only the
    // exception.
    stream->start(false, options.sink, options.targetFrames, options.name, options.movable);
    return stream;
}

}  // namespace orvo::platform
