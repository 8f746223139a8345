// Makes the plug-in's two devices real PipeWire nodes: the feed as an Audio/Sink that
// writes into the plug-in, and the microphone as an Audio/Source that reads from it,
// present only while the plug-in publishes it.
//
// Both nodes are one node group, so one driver runs them on one graph clock. A group
// runs as a whole, so a device's IO runs while its stream is streaming and it has a
// link: something plays into the feed, something records from the microphone.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <atomic>
#include <chrono>
#include <map>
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
        bool streaming = false;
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
    // Starts or stops the device's IO as its stream and links say.
    void followDevice(Device& device);
    bool linked(const Device& device) const;
    void linkAdded(uint32_t id, const spa_dict* props);
    void linkRemoved(uint32_t id);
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
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    // Every link in the graph: its output node and input node.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> links_;
    spa_source* presenceEvent_ = nullptr;
    spa_source* statusTimer_ = nullptr;
    spa_source* signals_[2] = {nullptr, nullptr};
    std::unique_ptr<Device> feed_;
    std::unique_ptr<Device> microphone_;
    std::string lastStatus_;
    int exitCode_ = 0;
};

}  // namespace orvo_window_audio
