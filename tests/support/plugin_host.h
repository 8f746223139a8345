#pragma once
// Plays the audio server's part for OrvoWindowAudio: loads a private copy of the built
// plug-in (so every host meets a freshly loaded plug-in), offers it a host interface
// whose clock the test sets, and records the plug-in's PropertiesChanged calls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvo_window_audio/plugin_library.h"

namespace orvo::test {

class PluginHost {
public:
    struct Change {
        AudioObjectID object = 0;
        std::vector<AudioObjectPropertyAddress> addresses;
        std::vector<AudioObjectID> devices;  // "dev#" as the host read it back during the call
        std::thread::id thread;
        std::string threadName;
    };
    struct ZeroTimeStamp {
        Float64 sampleTime = 0;
        UInt64 hostTime = 0;
        UInt64 seed = 0;
    };

    // The plug-in and the bridge in the build tree.
    static std::filesystem::path libraryPath();
    static std::filesystem::path bridgePath();

    // Loads the plug-in; with `initialize`, hands it this host at once.
    explicit PluginHost(bool initialize = true);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    const orvo_window_audio::PlugInLibrary& plugIn() const { return *library_; }
    AudioServerPlugInDriverRef driver() const { return library_->ref(); }
    const AudioServerPlugInDriverInterface* operator->() const { return library_->operator->(); }
    void initialize();

    // The host clock the plug-in reads (nanoseconds).
    void setHostTime(UInt64 ticks);
    UInt64 hostTime() const;

    // Property calls in data mode (outSize receives the size written).
    OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& address, void* data, UInt32 dataSize,
                 UInt32* outSize, const void* qualifier = nullptr, UInt32 qualifierSize = 0) const;
    OSStatus size(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* outSize) const;
    // "dev#" of the plug-in.
    std::vector<AudioObjectID> devices() const;
    // "odbg" of the plug-in.
    std::string status() const;

    OSStatus startIO(AudioObjectID device) const;
    OSStatus stopIO(AudioObjectID device) const;
    ZeroTimeStamp zeroTimeStamp() const;
    // One write-mix cycle on the feed's stream and one read-input cycle on the microphone's.
    void write(Float64 sampleTime, std::span<const Float32> frames) const;
    void read(Float64 sampleTime, std::span<Float32> frames) const;

    // While held, PropertiesChanged calls wait in the host until released.
    void holdChanges(bool hold);
    // The first `count` calls, waiting for them within the limit (fewer when they do not come).
    std::vector<Change> waitForChanges(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct State;
    std::filesystem::path dir_;
    std::unique_ptr<orvo_window_audio::PlugInLibrary> library_;
    State* state_;  // once handed to the plug-in, it is never freed
    bool initialized_ = false;
};

}  // namespace orvo::test
