// Makes the plug-in's two devices real PipeWire nodes: the feed as an Audio/Sink that
// writes into the plug-in, and the microphone as an Audio/Source that reads from it,
// present only while the plug-in publishes it.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "orvo_window_audio/plugin_library.h"

namespace orvo_window_audio {

struct BridgeTimings {
    // How often the plug-in's status text is copied onto the feed node.
    std::chrono::milliseconds statusInterval{1000};
};

class Bridge {
public:
    // Connects to PipeWire and makes the feed node; throws std::runtime_error when it cannot.
    Bridge(const std::string& plugInPath, BridgeTimings timings = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Runs until SIGINT or SIGTERM, or until the PipeWire connection fails; returns the
    // exit code.
    int run();

private:
    // One plug-in device as a PipeWire stream.
    struct Device {
        Bridge* bridge = nullptr;
        AudioObjectID device = 0;
        AudioObjectID stream = 0;
        pw_stream* pwStream = nullptr;
        spa_hook listener{};
        // Set between StartIO and StopIO; the process callback does IO only then.
        std::atomic<bool> running{false};
        std::atomic<spa_io_position*> position{nullptr};
        UInt64 cycles = 0;  // touched on the data thread only
    };

    struct HostInterface {
        AudioServerPlugInHostInterface table;
        Bridge* bridge;
    };

    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses);

    std::unique_ptr<Device> makeDevice(AudioObjectID device);
    void destroyDevice(std::unique_ptr<Device>& device);
    void followPresence();
    void publishStatus();
    void stateChanged(Device& device, pw_stream_state state, const char* error);
    static void process(Device& device);
    bool microphonePublished() const;

    static const pw_stream_events kStreamEvents;

    PlugInLibrary plugIn_;
    BridgeTimings timings_;
    HostInterface host_{};
    pw_main_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    spa_source* presenceEvent_ = nullptr;
    spa_source* statusTimer_ = nullptr;
    spa_source* signals_[2] = {nullptr, nullptr};
    std::unique_ptr<Device> feed_;
    std::unique_ptr<Device> microphone_;
    std::string lastStatus_;
    int exitCode_ = 0;
};

}  // namespace orvo_window_audio
