/*
 * Plays the audio server's part for the plug-in, so that tests can drive it through its own
 * interface. Each PluginHost loads a private copy of the library and hands it a table of callbacks
 * embedded in State; the plug-in reports changes and reads the time through that table. Tests call
 * in through get(), startIO(), write() and the like, while waitForChanges() collects what the
 * plug-in reported. initialize() has to succeed before the plug-in knows its host, either from the
 * constructor or called later by the test.
 */
#include "support/plugin_host.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/paths.h"

namespace orvo::test {

namespace {

constexpr AudioObjectPropertyAddress kDeviceList{kOrvoPropertyDeviceList, kOrvoScopeGlobal, kOrvoElementMain};

}  // namespace

struct PluginHost::State {
    AudioServerPlugInHostInterface table{};  // first: the plug-in's host reference points here
    const orvo_window_audio::PlugInLibrary* library = nullptr;
    // Stands still until setHostTime() moves it, so tests decide what time the plug-in sees. It is
    // atomic because the plug-in may read it from a thread of its own.
    std::atomic<UInt64> now{1'000'000'000'000};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool held = false;
    std::vector<Change> changes;

    // Turns the address of `table` back into the State around it, which holds only while `table`
    // is the first member.
    static State& of(AudioServerPlugInHostRef host) {
        return *reinterpret_cast<State*>(const_cast<AudioServerPlugInHostInterface*>(host));
    }

    // Runs on whichever thread the plug-in calls from and records that thread's id and name with
    // the change. While changes are held, that thread is kept waiting in here.
    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses) {
        State& state = of(host);
        Change change;
        change.object = object;
        change.addresses.assign(addresses, addresses + count);
        change.thread = std::this_thread::get_id();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        change.threadName = name;
        // As an audio server does, read the list again while the call is on.
        AudioObjectID devices[4] = {};
        // The plug-in reports bytes, not entries: 8 bytes are two 4-byte ids. If the query fails,
        // the change keeps an empty list.
        UInt32 size = 0;
        const auto& plugIn = *state.library;
        if (plugIn->GetPropertyData(plugIn.ref(), kOrvoObjectPlugIn, 0, &kDeviceList, 0, nullptr, sizeof devices,
                                    &size, devices) == kOrvoNoError)
            change.devices.assign(devices, devices + size / sizeof(AudioObjectID));
        // Locked only after the query, so the plug-in is not called with the mutex taken. A held
        // change therefore shows the device list as it was when the call came in, not when it was
        // released.
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return !state.held; });
        state.changes.push_back(std::move(change));
        state.changed.notify_all();
        return kOrvoNoError;
    }

    static UInt64 currentHostTime(AudioServerPlugInHostRef host) { return of(host).now.load(); }
};

std::filesystem::path PluginHost::libraryPath() { return binaryDir() / "drivers/orvo-window-audio/OrvoWindowAudio.so"; }

std::filesystem::path PluginHost::bridgePath() {
    return binaryDir() / "drivers/orvo-window-audio/orvo-window-audio-bridge";
}

PluginHost::PluginHost(bool initialize) : dir_(freshTempDir("plugin")), state_(new State) {
    // A copy under a name of its own is a new load with fresh file-level state.
    const auto copy = dir_ / "OrvoWindowAudio.so";
    std::filesystem::copy_file(libraryPath(), copy);
    library_ = std::make_unique<orvo_window_audio::PlugInLibrary>(copy.string());
    // The table's other entries stay null; these two are all this host provides.
    state_->table.PropertiesChanged = State::propertiesChanged;
    state_->table.CurrentHostTime = State::currentHostTime;
    state_->library = library_.get();
    // With false, a test can prepare its state first and call initialize() itself.
    if (initialize) this->initialize();
}

PluginHost::~PluginHost() {
    // Comes first so that a plug-in thread waiting in propertiesChanged can go on.
    holdChanges(false);
    // After initialize() the State is kept too, not just the library, since the plug-in may still
    // call through `table`.
    if (initialized_) {
        // The plug-in keeps its host reference as long as it is loaded, which is for good.
        (void)library_.release();
    } else {
        delete state_;
    }
    std::error_code ec;
    // On Linux a loaded library stays mapped after its file is deleted, so the copy can go even
    // when the library stays.
    std::filesystem::remove_all(dir_, ec);
}

void PluginHost::initialize() {
    if ((*this)->Initialize(driver(), &state_->table) != kOrvoNoError) throw std::runtime_error("Initialize failed");
    initialized_ = true;
}

void PluginHost::setHostTime(UInt64 ticks) { state_->now.store(ticks); }

UInt64 PluginHost::hostTime() const { return state_->now.load(); }

// Passes the plug-in's status on unchecked, so tests can look at refusals as well; devices() and
// status() throw instead.
OSStatus PluginHost::get(AudioObjectID object, const AudioObjectPropertyAddress& address, void* data,
                         UInt32 dataSize, UInt32* outSize, const void* qualifier, UInt32 qualifierSize) const {
    return (*this)->GetPropertyData(driver(), object, 0, &address, qualifierSize, qualifier, dataSize, outSize, data);
}

OSStatus PluginHost::size(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* outSize) const {
    return (*this)->GetPropertyDataSize(driver(), object, 0, &address, 0, nullptr, outSize);
}

std::vector<AudioObjectID> PluginHost::devices() const {
    // Room for four ids; `size` comes back in bytes and gives the number really filled in.
    AudioObjectID devices[4] = {};
    UInt32 size = 0;
    if (get(kOrvoObjectPlugIn, kDeviceList, devices, sizeof devices, &size) != kOrvoNoError)
        throw std::runtime_error("dev# failed");
    return {devices, devices + size / sizeof(AudioObjectID)};
}

std::string PluginHost::status() const {
    OrvoStringRef text = nullptr;
    UInt32 size = 0;
    const AudioObjectPropertyAddress address{kOrvoPropertyStatus, kOrvoScopeGlobal, kOrvoElementMain};
    if (get(kOrvoObjectPlugIn, address, &text, sizeof text, &size) != kOrvoNoError || !text)
        throw std::runtime_error("odbg failed");
    // The text is copied by its length, then the reference that the plug-in handed over is
    // released.
    std::string result(text->bytes, text->length);
    OrvoStringRelease(text);
    return result;
}

OSStatus PluginHost::startIO(AudioObjectID device) const { return (*this)->StartIO(driver(), device, 0); }

OSStatus PluginHost::stopIO(AudioObjectID device) const { return (*this)->StopIO(driver(), device, 0); }

PluginHost::ZeroTimeStamp PluginHost::zeroTimeStamp() const {
    ZeroTimeStamp stamp;
    if ((*this)->GetZeroTimeStamp(driver(), kOrvoObjectFeed, 0, &stamp.sampleTime, &stamp.hostTime, &stamp.seed) !=
        kOrvoNoError)
        throw std::runtime_error("GetZeroTimeStamp failed");
    return stamp;
}

void PluginHost::write(Float64 sampleTime, std::span<const Float32> frames) const {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mNominalIOBufferFrameSize = static_cast<UInt32>(frames.size());
    // Writing places its frames by the output time, read() by the input time. The span's size is
    // passed as the frame count, so each element is one frame.
    cycle.mOutputTime.mSampleTime = sampleTime;
    (*this)->DoIOOperation(driver(), kOrvoObjectFeed, kOrvoObjectFeedStream, 0, kOrvoIOOperationWriteMix,
                           static_cast<UInt32>(frames.size()), &cycle, const_cast<Float32*>(frames.data()), nullptr);
}

void PluginHost::read(Float64 sampleTime, std::span<Float32> frames) const {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mNominalIOBufferFrameSize = static_cast<UInt32>(frames.size());
    cycle.mInputTime.mSampleTime = sampleTime;
    (*this)->DoIOOperation(driver(), kOrvoObjectMicrophone, kOrvoObjectMicrophoneStream, 0, kOrvoIOOperationReadInput,
                           static_cast<UInt32>(frames.size()), &cycle, frames.data(), nullptr);
}

void PluginHost::holdChanges(bool hold) {
    {
        // Changed under the mutex, so a thread between testing `held` and going to sleep cannot
        // miss the wake-up.
        std::lock_guard lock(state_->mutex);
        state_->held = hold;
    }
    state_->changed.notify_all();
}

std::vector<PluginHost::Change> PluginHost::waitForChanges(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Running out of time is no error: the caller gets what there is and checks the size.
    state_->changed.wait_for(lock, limit, [&] { return state_->changes.size() >= count; });
    // Counts from the first change ever recorded and removes nothing. With two recorded, asking
    // for three returns two after the limit; asking again once a third has come returns all three.
    return {state_->changes.begin(), state_->changes.begin() + std::min(count, state_->changes.size())};
}

}  // namespace orvo::test
