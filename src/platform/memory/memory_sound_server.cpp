/*
 * Models a sound server in memory: sinks, sources, playing inputs and open streams live in maps
 * and lists under mutex_. Calls that stand for server requests go through check() first, which
 * throws the failures a test has set; the test's own calls, such as addSink() and setDefault(),
 * skip it. Requests that change the server also pass through changing(), which records them for
 * calls(). Subscribers and stream callbacks are reached after the lock is released, so they can
 * call back in. Audio moves only when a test calls feed() or pull().
 */
#include "platform/memory/memory_sound_server.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvo::platform {

namespace {
constexpr int noEntity = 5;  // the server's "no such entity"
constexpr int notSupported = 19;  // the server's "not supported", as for a stream that may not move
}

// Held both by streams_ and by the close action of the handle given out, so a callback in progress
// keeps its data even when the handle is destroyed meanwhile.
struct MemorySoundServer::Stream {
    bool recording = false;
    std::string device;
    RecordCallbacks record;
    PlaybackCallbacks play;
    // Turns false when the device ends or the handle closes. An ended stream stays in streams_
    // until its handle is destroyed, but gets no more audio and no second ended callback.
    bool open = true;
};

namespace {
// The handle a caller owns: destroying it is what closes the stream, through the action that
// open() supplies.
class MemoryStream final : public SoundStream {
public:
    explicit MemoryStream(std::function<void()> close) : close_(std::move(close)) {}
    ~MemoryStream() override { close_(); }
    std::chrono::nanoseconds latency() override { return std::chrono::milliseconds(20); }

private:
    std::function<void()> close_;
};
}  // namespace

// Needs mutex_ held. An unreachable server wins over a failure set for the single call, and a set
// failure repeats on each such call until clearFailures().
void MemorySoundServer::check(const std::string& call) const {
    if (!reachable_) throw SoundServerError::unreachable();
    if (auto it = failing_.find(call); it != failing_.end()) throw SoundServerError::failed(call, it->second);
}

// Runs with mutex_ held, so the hook must not call a method here that locks it. The hook comes
// before the recording: if it throws, the text does not appear in calls().
void MemorySoundServer::changing(const std::string& text) {
    if (beforeChange_) beforeChange_(text);
    calls_.push_back(text);
}

void MemorySoundServer::clearFailures() {
    std::lock_guard lock(mutex_);
    failing_.clear();
}

void MemorySoundServer::setBeforeChange(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    beforeChange_ = std::move(hook);
}

void MemorySoundServer::notify(SoundEvent e) { subscribers_.notify(e); }

void MemorySoundServer::setStreamHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    streamHook_ = std::move(hook);
}

// Copies the hook and calls it unlocked, unlike the one in changing(), so a stream hook may query
// or change the server.
void MemorySoundServer::streamEvent(const std::string& text) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = streamHook_;
    }
    if (hook) hook(text);
}

bool MemorySoundServer::subscribed() const { return !subscribers_.empty(); }

// Takes no lock itself; source() calls it with mutex_ held. Ended streams do not count as
// recording.
bool MemorySoundServer::recordedFrom(const std::string& source) const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [&](auto& s) { return s->open && s->recording && s->device == source; });
}

std::vector<SoundSink> MemorySoundServer::sinks() {
    std::lock_guard lock(mutex_);
    check("sinks");
    std::vector<SoundSink> out;
    for (auto& [_, s] : sinks_) out.push_back(s);
    return out;
}

std::optional<SoundSink> MemorySoundServer::sink(std::string_view name) {
    std::lock_guard lock(mutex_);
    check("sink");
    for (auto& [_, s] : sinks_)
        if (s.name == name) return s;
    return std::nullopt;
}

std::optional<SoundSource> MemorySoundServer::source(std::string_view name) {
    std::lock_guard lock(mutex_);
    check("source");
    for (auto& [_, s] : sinks_)
        if (s.monitorSource == name) return SoundSource{s.index + 1000, s.monitorSource, s.index, recordedFrom(s.monitorSource)};
    for (auto& [index, s] : sources_)
        if (s == name) return SoundSource{index, s, std::nullopt, recordedFrom(s)};
    return std::nullopt;
}

std::vector<SoundSinkInput> MemorySoundServer::sinkInputs() {
    std::lock_guard lock(mutex_);
    check("sinkInputs");
    std::vector<SoundSinkInput> out;
    for (auto& [_, i] : inputs_) out.push_back(i);
    return out;
}

std::optional<std::string> MemorySoundServer::defaultSink() {
    std::lock_guard lock(mutex_);
    check("defaultSink");
    // An empty name and the placeholder name both count as no default, so a test can set either
    // with setDefault() and callers see nullopt.
    if (!default_ || default_->empty() || *default_ == "@DEFAULT_SINK@") return std::nullopt;
    return default_;
}

// Fixed, so a test can add a sink input with client 900 to have it look like one of the program's
// own.
std::optional<std::uint32_t> MemorySoundServer::ownClient() { return 900; }

void MemorySoundServer::setDefaultSink(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        check("setDefaultSink");
        if (std::none_of(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == name; }))
            throw SoundServerError::failed("setDefaultSink", noEntity);
        default_ = name;
        changing("setDefaultSink " + name);
        // Inputs that follow the default move in the same locked step, so no other call sees the
        // new default with inputs still on the old sink.
        followDefault();
    }
    notify(SoundEvent::server);
}

void MemorySoundServer::setSinkMute(const std::string& name, bool muted) {
    {
        std::lock_guard lock(mutex_);
        check("setSinkMute");
        auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == name; });
        if (it == sinks_.end()) throw SoundServerError::failed("setSinkMute", noEntity);
        it->second.muted = muted;
        changing(fmt::format("setSinkMute {} {}", name, muted ? 1 : 0));
    }
    notify(SoundEvent::sinks);
}

void MemorySoundServer::moveSinkInput(std::uint32_t index, const std::string& sink) {
    {
        std::lock_guard lock(mutex_);
        check("moveSinkInput");
        auto input = inputs_.find(index);
        auto target = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == sink; });
        if (input == inputs_.end() || target == sinks_.end()) throw SoundServerError::failed("moveSinkInput", noEntity);
        if (!input->second.movable) throw SoundServerError::failed("moveSinkInput", notSupported);
        input->second.sink = target->first;
        // Moving an input to the current default frees it to follow later changes; moving it
        // elsewhere pins it. With default A, an input moved to B stays on B when the default
        // becomes C, while one moved to A goes along to C.
        if (default_ == sink) {
            pinned_.erase(index);
        } else {
            pinned_.insert(index);
        }
        changing(fmt::format("moveSinkInput {} {}", index, sink));
    }
    notify(SoundEvent::sinkInputs);
}

// Takes two indices in a row, the module's first: if the next is 10, the module is 10 and the sink
// 11. The module's is returned, as that is what unloadModule() expects. The default sink is left
// as it was.
std::uint32_t MemorySoundServer::loadNullSink(const std::string& name, const std::string& description) {
    std::uint32_t module;
    {
        std::lock_guard lock(mutex_);
        check("loadNullSink");
        module = nextIndex_++;
        const auto index = nextIndex_++;
        sinks_[index] = SoundSink{index, name, description, name + ".monitor", false, module};
        modules_[module] = index;
        changing("loadNullSink " + name);
    }
    notify(SoundEvent::sinks);
    return module;
}

void MemorySoundServer::unloadModule(std::uint32_t module) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        check("unloadModule");
        auto it = modules_.find(module);
        if (it == modules_.end()) throw SoundServerError::failed("unloadModule", noEntity);
        // The name is taken while locked and the sink removed after the lock ends, because
        // removeSink() locks mutex_ itself and also ends the streams and notifies.
        name = sinks_[it->second].name;
        changing(fmt::format("unloadModule {}", module));
        modules_.erase(it);
    }
    removeSink(name);
}

std::uint32_t MemorySoundServer::addSink(const std::string& name, bool muted) {
    std::uint32_t index;
    {
        std::lock_guard lock(mutex_);
        index = nextIndex_++;
        sinks_[index] = SoundSink{index, name, name, name + ".monitor", muted, std::nullopt};
    }
    notify(SoundEvent::sinks);
    return index;
}

// Removes the sink and settles what depended on it: the default passes to the first sink left,
// inputs move to the default, and streams on the sink or its monitor end. An unknown name does
// nothing and notifies nobody.
void MemorySoundServer::removeSink(const std::string& name) {
    std::vector<std::shared_ptr<Stream>> ended;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == name; });
        if (it == sinks_.end()) return;
        const auto index = it->first;
        const auto monitor = it->second.monitorSource;
        sinks_.erase(it);
        // Must come before the inputs are moved, as they go to the default chosen here.
        if (default_ == name) default_ = sinks_.empty() ? std::nullopt : std::optional(sinks_.begin()->second.name);
        for (auto& [_, input] : inputs_) {
            if (input.sink != index) continue;
            auto fallback = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == default_; });
            if (fallback != sinks_.end()) input.sink = fallback->first;
        }
        // Only inputs that found no fallback still carry the removed index, as when the last sink
        // goes or the default names no existing sink; they vanish with it.
        std::erase_if(inputs_, [&](auto& i) { return i.second.sink == index; });
        for (auto& s : streams_)
            if (s->open && (s->device == name || s->device == monitor)) {
                s->open = false;
                ended.push_back(s);
            }
    }
    // Each stream has just one side's callbacks filled in, so both are tested before the call.
    for (auto& s : ended) {
        if (s->record.ended) s->record.ended("the device went away");
        if (s->play.ended) s->play.ended("the device went away");
    }
    notify(SoundEvent::sinks);
}

std::uint32_t MemorySoundServer::addSource(const std::string& name) {
    std::uint32_t index;
    {
        std::lock_guard lock(mutex_);
        index = nextIndex_++;
        sources_[index] = name;
    }
    notify(SoundEvent::sources);
    return index;
}

void MemorySoundServer::removeSource(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sources_, [&](auto& s) { return s.second == name; });
    }
    endStreams(name, "the device went away");
    notify(SoundEvent::sources);
}

std::uint32_t MemorySoundServer::addSinkInput(const std::string& name, const std::string& sink,
                                              std::optional<std::uint32_t> client, bool movable) {
    std::uint32_t index;
    {
        std::lock_guard lock(mutex_);
        auto target = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == sink; });
        index = nextIndex_++;
        // An unknown sink name gives sink 0 instead of an error.
        inputs_[index] = SoundSinkInput{index, target == sinks_.end() ? 0u : target->first, client, name, movable};
        // An input that starts anywhere but on the default counts as having chosen its sink, so
        // followDefault() leaves it there.
        if (default_ != sink) pinned_.insert(index);
    }
    notify(SoundEvent::sinkInputs);
    return index;
}

// Accepts names that no sink has, unlike setDefaultSink(); inputs then stay where they are. It is
// not recorded in calls().
void MemorySoundServer::setDefault(std::optional<std::string> name) {
    {
        std::lock_guard lock(mutex_);
        default_ = std::move(name);
        followDefault();
    }
    notify(SoundEvent::server);
}

void MemorySoundServer::failCalls(const std::string& call, int code) {
    std::lock_guard lock(mutex_);
    failing_[call] = code;
}

void MemorySoundServer::setReachable(bool reachable) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
}

std::vector<std::string> MemorySoundServer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::string> MemorySoundServer::sinkOfInput(std::uint32_t index) const {
    std::lock_guard lock(mutex_);
    auto it = inputs_.find(index);
    if (it == inputs_.end()) return std::nullopt;
    auto s = sinks_.find(it->second.sink);
    if (s == sinks_.end()) return std::nullopt;
    return s->second.name;
}

Subscription MemorySoundServer::subscribe(asio::any_io_executor executor, std::function<void(SoundEvent)> handler) {
    return subscribers_.add(std::move(executor), std::move(handler));
}

std::unique_ptr<SoundStream> MemorySoundServer::open(std::shared_ptr<Stream> stream) {
    // Before the stream is listed, so if the hook throws, the open fails and leaves nothing
    // behind.
    streamEvent((stream->recording ? "record " : "playback ") + stream->device);
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
    }
    // Opening or closing a recording changes whether source() reports the device as recorded,
    // hence the event; playback changes no source.
    if (stream->recording) notify(SoundEvent::sources);
    // The action keeps a plain pointer to this server, which must therefore outlive the handle.
    return std::make_unique<MemoryStream>([this, stream] {
        streamEvent("close " + stream->device);
        {
            std::lock_guard l(mutex_);
            stream->open = false;
            std::erase(streams_, stream);
        }
        if (stream->recording) notify(SoundEvent::sources);
    });
}

// The source may be a sink's monitor or one made by addSource(); other names fail. The lock ends
// before open(), which locks again and runs the stream hook.
std::unique_ptr<SoundStream> MemorySoundServer::record(const RecordOptions& options, RecordCallbacks callbacks) {
    auto stream = std::make_shared<Stream>();
    {
        std::lock_guard lock(mutex_);
        check("record");
        const bool monitor =
            std::any_of(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.monitorSource == options.source; });
        const bool own = std::any_of(sources_.begin(), sources_.end(), [&](auto& s) { return s.second == options.source; });
        if (!monitor && !own) throw SoundServerError::failed("record", noEntity);
    }
    stream->recording = true;
    stream->device = options.source;
    stream->record = std::move(callbacks);
    return open(std::move(stream));
}

std::unique_ptr<SoundStream> MemorySoundServer::playback(const PlaybackOptions& options, PlaybackCallbacks callbacks) {
    auto stream = std::make_shared<Stream>();
    {
        std::lock_guard lock(mutex_);
        check("playback");
        if (std::none_of(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == options.sink; }))
            throw SoundServerError::failed("playback", noEntity);
    }
    stream->device = options.sink;
    stream->play = std::move(callbacks);
    return open(std::move(stream));
}

// Hands the samples to each open recording of the source on the calling thread, and returns false
// when there is none. The samples callback is called untested, so a recording needs one.
bool MemorySoundServer::feed(const std::string& source, std::span<const float> interleaved, int channels,
                             std::int64_t arrivalNanos) {
    std::vector<std::shared_ptr<Stream>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_)
            if (s->open && s->recording && s->device == source) targets.push_back(s);
    }
    for (auto& s : targets) s->record.samples(interleaved, channels, arrivalNanos);
    return !targets.empty();
}

// Streams are marked closed under the lock and told afterwards, so two calls that overlap cannot
// both report the end of one stream.
void MemorySoundServer::endStreams(const std::string& device, const std::string& reason) {
    std::vector<std::shared_ptr<Stream>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_)
            if (s->open && s->device == device) {
                s->open = false;
                targets.push_back(s);
            }
    }
    for (auto& s : targets) {
        if (s->record.ended) s->record.ended(reason);
        if (s->play.ended) s->play.ended(reason);
    }
}

bool MemorySoundServer::pull(const std::string& sink, std::span<float> out) {
    std::shared_ptr<Stream> target;
    {
        std::lock_guard lock(mutex_);
        // The search runs on to the end, so with several playbacks on one sink the latest opened
        // renders alone; nothing is mixed.
        for (auto& s : streams_)
            if (s->open && !s->recording && s->device == sink) target = s;
    }
    if (!target) return false;
    target->play.render(out);
    return true;
}

// Counts streams whose handles still exist, including those already ended by their device.
std::size_t MemorySoundServer::openStreams() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

// Needs mutex_ held. When the default is unset or names no sink, the inputs keep their sinks.
void MemorySoundServer::followDefault() {
    auto target = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.second.name == default_; });
    if (target == sinks_.end()) return;
    for (auto& [index, input] : inputs_) {
        // A stream on its own chosen sink stays; so do unmovable ones.
        if (pinned_.contains(index) || !input.movable) continue;
        input.sink = target->first;
    }
}

bool MemorySoundServer::followsDefault(std::uint32_t input) const {
    std::lock_guard lock(mutex_);
    return inputs_.contains(input) && !pinned_.contains(input) && inputs_.at(input).movable;
}

}  // namespace orvo::platform
