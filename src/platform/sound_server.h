#pragma once
// The sound server: its sinks (outputs), sources (inputs and sink monitors), playback
// streams of other programs, modules, and record and playback streams of our own. Backed by
// libpulse (PulseAudio, or PipeWire's pulse server) and by an in-memory server for tests.
//
// Every call may block for at most the server's call limit and must not be made from the
// server's own thread (stream callbacks run there). Devices are found by name; a server
// index of 0 is a valid device.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/error.h"
#include "platform/subscription.h"

namespace orvo::platform {

class SoundServerError : public Error {
public:
    enum class Case { unreachable, timedOut, failed };

    static SoundServerError unreachable();
    static SoundServerError timedOut(std::string_view call);
    // `code` is the server's own error number.
    static SoundServerError failed(std::string_view call, int code);

    Case kind() const { return case_; }
    // The server's own error number (connection refused for unreachable, timeout for timedOut).
    int code() const { return code_; }

    friend bool operator==(const SoundServerError& a, const SoundServerError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_;
    }

private:
    SoundServerError(Case c, int code, std::string message);
    Case case_;
    int code_;
};

struct SoundSink {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorSource;  // the source that records what the sink plays
    bool muted = false;
    std::optional<std::uint32_t> ownerModule;
    friend bool operator==(const SoundSink&, const SoundSink&) = default;
};

struct SoundSource {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::uint32_t> monitorOfSink;
    bool running = false;  // some program records from it
    friend bool operator==(const SoundSource&, const SoundSource&) = default;
};

// A playback stream of some client.
struct SoundSinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::optional<std::uint32_t> client;
    std::string name;
    // False for streams that belong where they are: a module's (loopback, echo cancelling),
    // a filter's, and those their program asked never to move.
    bool movable = true;
    friend bool operator==(const SoundSinkInput&, const SoundSinkInput&) = default;
};

enum class SoundEvent { sinks, sources, sinkInputs, server, connected, disconnected };

// Samples are 48 kHz 32-bit float, interleaved.
struct RecordOptions {
    std::string source;  // empty: the default source
    int channels = 2;
    int fragmentFrames = 960;
    std::string name = "Orvo Window";
};

struct PlaybackOptions {
    std::string sink;  // empty: the default sink
    int channels = 1;
    int targetFrames = 960;
    std::string name = "Orvo Window";
    // Ours never move; a stream standing in for another program's may.
    bool movable = false;
};

struct RecordCallbacks {
    // On the server's thread: one fragment and the monotonic time it arrived (ns).
    std::function<void(std::span<const float> interleaved, int channels, std::int64_t arrivalNanos)> samples;
    // On the server's thread: the server ended the stream (its device went away, the server
    // stopped).
    std::function<void(const std::string& reason)> ended;
};

struct PlaybackCallbacks {
    // On the server's thread, real-time: fill all of `out`. Must not allocate, log or wait.
    std::function<void(std::span<float> out)> render;
    std::function<void(const std::string& reason)> ended;
};

// A stream of our own. Destroying it disconnects it; no callback runs afterwards. Streams
// never move to another device: when theirs goes away, they end.
class SoundStream {
public:
    virtual ~SoundStream() = default;
    // The sound queued in the server ahead of what is heard (playback) or not yet read
    // (record), as far as the server knows.
    virtual std::chrono::nanoseconds latency() = 0;
};

class SoundServer {
public:
    struct Timings {
        std::chrono::milliseconds callLimit{5000};
        std::chrono::milliseconds reconnectInterval{1000};
    };

    virtual ~SoundServer() = default;

    // Lookups throw SoundServerError when the server cannot be asked; missing is nothing.
    virtual std::vector<SoundSink> sinks() = 0;
    virtual std::optional<SoundSink> sink(std::string_view name) = 0;
    virtual std::optional<SoundSource> source(std::string_view name) = 0;
    virtual std::vector<SoundSinkInput> sinkInputs() = 0;
    // The default sink's name; nothing when unset ("" or "@DEFAULT_SINK@").
    virtual std::optional<std::string> defaultSink() = 0;
    // Our own client's index, when connected.
    virtual std::optional<std::uint32_t> ownClient() = 0;

    // Changes throw SoundServerError when refused or unanswered.
    virtual void setDefaultSink(const std::string& name) = 0;
    virtual void setSinkMute(const std::string& name, bool muted) = 0;
    virtual void moveSinkInput(std::uint32_t index, const std::string& sink) = 0;
    // A null sink named `name`; returns its module.
    virtual std::uint32_t loadNullSink(const std::string& name, const std::string& description) = 0;
    virtual void unloadModule(std::uint32_t module) = 0;

    // Changes of devices, streams and the server, and each loss and return of the server;
    // the handler runs on `executor`.
    virtual Subscription subscribe(asio::any_io_executor executor, std::function<void(SoundEvent)> handler) = 0;

    // Throw SoundServerError when the device is missing or the stream cannot start in time.
    virtual std::unique_ptr<SoundStream> record(const RecordOptions& options, RecordCallbacks callbacks) = 0;
    virtual std::unique_ptr<SoundStream> playback(const PlaybackOptions& options, PlaybackCallbacks callbacks) = 0;
};

}  // namespace orvo::platform
