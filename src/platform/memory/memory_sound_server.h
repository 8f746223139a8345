#pragma once
// A sound server in memory for tests: sinks, sources, other programs' streams and modules
// that the test sets up, record streams the test feeds, playback streams the test pulls,
// and calls that fail on request. Thread-safe; stream callbacks run on the test's thread.
#include <map>
#include <mutex>
#include <set>

#include "platform/sound_server.h"

namespace orvo::platform {

class MemorySoundServer final : public SoundServer {
public:
    std::vector<SoundSink> sinks() override;
    std::optional<SoundSink> sink(std::string_view name) override;
    std::optional<SoundSource> source(std::string_view name) override;
    std::vector<SoundSinkInput> sinkInputs() override;
    std::optional<std::string> defaultSink() override;
    std::optional<std::uint32_t> ownClient() override;

    void setDefaultSink(const std::string& name) override;
    void setSinkMute(const std::string& name, bool muted) override;
    void moveSinkInput(std::uint32_t index, const std::string& sink) override;
    std::uint32_t loadNullSink(const std::string& name, const std::string& description) override;
    void unloadModule(std::uint32_t module) override;

    Subscription subscribe(asio::any_io_executor executor, std::function<void(SoundEvent)> handler) override;

    std::unique_ptr<SoundStream> record(const RecordOptions& options, RecordCallbacks callbacks) override;
    std::unique_ptr<SoundStream> playback(const PlaybackOptions& options, PlaybackCallbacks callbacks) override;

    // Steering. A sink gets a monitor source "<name>.monitor".
    std::uint32_t addSink(const std::string& name, bool muted = false);
    void removeSink(const std::string& name);  // ends streams on it, moves others to the default
    // A source of its own (not a monitor); it runs while a record stream is open on it.
    std::uint32_t addSource(const std::string& name);
    void removeSource(const std::string& name);  // ends the streams on it
    // As the servers do: a stream that starts on the default output, or is moved to it,
    // follows the default; one placed elsewhere stays there. An unmovable one never moves.
    std::uint32_t addSinkInput(const std::string& name, const std::string& sink, std::optional<std::uint32_t> client = {},
                               bool movable = true);
    void setDefault(std::optional<std::string> name);  // as another program would
    bool followsDefault(std::uint32_t input) const;
    // Calls named as in the log ("setSinkMute", "moveSinkInput", ...) fail with `code` from now on.
    void failCalls(const std::string& call, int code = 1);
    void clearFailures();
    // Runs before each change is made, with its log text, on the caller's thread.
    void setBeforeChange(std::function<void(const std::string&)> hook);
    // Runs on the caller's thread before a stream of ours opens ("record <device>",
    // "playback <device>") and as it closes ("close <device>").
    void setStreamHook(std::function<void(const std::string&)> hook);
    // Whether someone subscribed to the changes and has not ended it.
    bool subscribed() const;
    void setReachable(bool reachable);

    // What changed, in order: "setSinkMute speakers 1", "setDefaultSink x", "loadNullSink x",
    // "unloadModule 3", "moveSinkInput 5 x".
    std::vector<std::string> calls() const;
    std::optional<std::string> sinkOfInput(std::uint32_t index) const;

    // The open record streams on a source: feed one fragment to each, or end them.
    bool feed(const std::string& source, std::span<const float> interleaved, int channels, std::int64_t arrivalNanos);
    void endStreams(const std::string& device, const std::string& reason);
    // Pulls `out` from the open playback stream on `sink`; false when there is none.
    bool pull(const std::string& sink, std::span<float> out);
    std::size_t openStreams() const;

private:
    struct Stream;
    void check(const std::string& call) const;  // under mutex_
    void changing(const std::string& text);      // under mutex_
    void notify(SoundEvent e);
    void streamEvent(const std::string& text);  // not under mutex_
    bool recordedFrom(const std::string& source) const;  // under mutex_
    void followDefault();                                 // under mutex_
    std::unique_ptr<SoundStream> open(std::shared_ptr<Stream> stream);

    mutable std::mutex mutex_;
    std::uint32_t nextIndex_ = 0;  // index 0 is a real device
    std::map<std::uint32_t, SoundSink> sinks_;
    std::map<std::uint32_t, SoundSinkInput> inputs_;
    std::set<std::uint32_t> pinned_;  // streams placed on a sink that is not the default
    std::map<std::uint32_t, std::string> sources_;  // sources that monitor no sink
    std::map<std::uint32_t, std::uint32_t> modules_;  // module -> its sink
    std::optional<std::string> default_;
    std::map<std::string, int> failing_;
    std::function<void(const std::string&)> beforeChange_;
    std::function<void(const std::string&)> streamHook_;
    bool reachable_ = true;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<Stream>> streams_;
    SubscriberList<SoundEvent> subscribers_;
};

}  // namespace orvo::platform
