#pragma once
// The sound server over libpulse: one threaded mainloop and one context, made anew after
// the server went away (every reconnect interval until it returns).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sound_server.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;

namespace orvo::platform {

class PulseSoundServer final : public SoundServer {
public:
    // `server` as libpulse takes it ("unix:/run/.../native"); nothing for the default (the
    // PULSE_SERVER environment variable, else the user's server). Never autospawns. Returns
    // at once; calls made before the connection is up wait for it within the call limit.
    explicit PulseSoundServer(std::optional<std::string> server = std::nullopt, Timings timings = {});
    ~PulseSoundServer() override;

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

    // Whether the context is connected now.
    bool connected();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace orvo::platform
