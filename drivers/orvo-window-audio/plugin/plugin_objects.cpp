// The plug-in's entry, its driver table, its five objects and their properties, and the
// publishing of the microphone device.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <span>
#include <thread>

#include "plugin_state.h"

namespace orvo_window_audio {

// Answers a host's calls on the driver table for a fixed set of objects: one plug-in, two devices
// and a stream for each. The factory hands out gInterfacePtr, and Initialize supplies the host and
// the clock rate. Both property calls run through GetProperty, which picks a handler by object id
// and lets a Reply write either the size or the data. The microphone device is listed only while
// gMicPresent is set; the IO code asks for that through SetMicPresent, and a separate thread makes
// the change and tells the host. The mutex on this line guards the reference count, the tick rate
// and the IO run state.
std::mutex gStateMutex;
// Bookkeeping for the caller only: reaching 0 frees nothing, as the driver table has static
// storage.
UInt32 gRefCount = 0;
// Null until Initialize. Atomic because the presence thread and hostTime read it without
// gStateMutex.
std::atomic<AudioServerPlugInHostRef> gHost{nullptr};
// Host clock ticks per audio frame, guarded by gStateMutex. It is 0 until Initialize, and
// GetZeroTimeStamp does not advance the clock while it is 0.
Float64 gTicksPerFrame = 0;
// Written only by PresenceQueue::publish on the presence thread; property calls just read it.
std::atomic<bool> gMicPresent{false};

namespace {

// These strings need static storage, because property replies hand out their addresses.
constexpr OrvoString kManufacturer = ORVO_STRING_LITERAL(ORVO_MANUFACTURER);
constexpr OrvoString kMicrophoneName = ORVO_STRING_LITERAL(ORVO_MICROPHONE_NAME);
constexpr OrvoString kFeedName = ORVO_STRING_LITERAL(ORVO_FEED_NAME);
constexpr OrvoString kMicrophoneUID = ORVO_STRING_LITERAL(ORVO_MICROPHONE_UID);
constexpr OrvoString kFeedUID = ORVO_STRING_LITERAL(ORVO_FEED_UID);
constexpr OrvoString kModelUID = ORVO_STRING_LITERAL(ORVO_MODEL_UID);
constexpr OrvoString kEmpty = ORVO_STRING_LITERAL("");

// The presence thread's label: the application identifier + ".presence". A Linux thread
// name holds 15 bytes, so the thread carries the short form.
constexpr char kPresenceThreadName[] = "orvo.presence";

constexpr OrvoUUIDBytes kPlugInType = ORVO_AUDIO_SERVER_PLUGIN_TYPE_UUID;
constexpr OrvoUUIDBytes kDriverInterface = ORVO_AUDIO_SERVER_PLUGIN_DRIVER_INTERFACE_UUID;
constexpr OrvoUUIDBytes kIUnknown = ORVO_IUNKNOWN_UUID;

// Compares all 16 bytes, so equality does not depend on how a UUID is written out.
bool sameUUID(const OrvoUUIDBytes& a, const OrvoUUIDBytes& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// Timebase of the host clock: ticks are nanoseconds.
struct Timebase {
    // With 1/1, Initialize gets 1000000000 / 48000, or about 20833.33 ticks per frame.
    UInt32 numer = 1;
    UInt32 denom = 1;
};

// The sizes must agree with each other: 1 channel of 32 bits makes 4 bytes a frame, and 1 frame a
// packet makes 4 bytes a packet. The IO code handles buffers as plain Float32 arrays, so another
// format would need changes there too.
constexpr AudioStreamBasicDescription kFormat{ORVO_SAMPLE_RATE, kOrvoFormatLinearPCM, kOrvoFormatFlagsFloatPacked, 4, 1, 4,
                                              1, 32, 0};
// The lowest and highest rates are equal, so 48000 is the only rate offered.
constexpr AudioStreamRangedDescription kRangedFormat{kFormat, {ORVO_SAMPLE_RATE, ORVO_SAMPLE_RATE}};
constexpr AudioChannelLayout kMonoLayout{0, 0, 1, {{kOrvoChannelLabelMono, 0, {0, 0, 0}}}};
constexpr AudioServerPlugInCustomPropertyInfo kCustomProperties{kOrvoPropertyStatus, kOrvoPropertyDataTypeString, 0};

// The feed device first; the microphone only while it is published.
constexpr AudioObjectID kDevices[] = {kOrvoObjectFeed, kOrvoObjectMicrophone};

// This table answers HasProperty and IsPropertySettable, while the data comes from the switch in
// plugInProperty. A selector added to one must be added to the other, or the host is told of a
// property it cannot read, or never hears of one it can. The device and stream tables pair with
// their switches in the same way.
constexpr AudioObjectPropertySelector kPlugInProperties[] = {
    kOrvoPropertyBaseClass,        kOrvoPropertyClass,
    kOrvoPropertyOwner,            kOrvoPropertyManufacturer,
    kOrvoPropertyDeviceList,       kOrvoPropertyOwnedObjects,
    kOrvoPropertyTranslateUIDToDevice, kOrvoPropertyResourceBundle,
    kOrvoPropertyCustomPropertyInfoList, kOrvoPropertyStatus,
};
constexpr AudioObjectPropertySelector kDeviceProperties[] = {
    kOrvoPropertyBaseClass,        kOrvoPropertyClass,
    kOrvoPropertyOwner,            kOrvoPropertyName,
    kOrvoPropertyManufacturer,     kOrvoPropertyDeviceUID,
    kOrvoPropertyModelUID,         kOrvoPropertyTransportType,
    kOrvoPropertyRelatedDevices,   kOrvoPropertyClockDomain,
    kOrvoPropertyDeviceIsAlive,    kOrvoPropertyDeviceIsRunning,
    kOrvoPropertyDeviceCanBeDefaultDevice, kOrvoPropertyDeviceCanBeDefaultSystemDevice,
    kOrvoPropertyIsHidden,         kOrvoPropertyStreams,
    kOrvoPropertyOwnedObjects,     kOrvoPropertyControlList,
    kOrvoPropertyNominalSampleRate, kOrvoPropertyAvailableNominalSampleRates,
    kOrvoPropertyZeroTimeStampPeriod,
};
// Known to HasProperty only in the device's own scope.
constexpr AudioObjectPropertySelector kDeviceScopedProperties[] = {
    kOrvoPropertyPreferredChannelsForStereo, kOrvoPropertyLatency,
    kOrvoPropertySafetyOffset,     kOrvoPropertyPreferredChannelLayout,
};
constexpr AudioObjectPropertySelector kStreamProperties[] = {
    kOrvoPropertyBaseClass,        kOrvoPropertyClass,
    kOrvoPropertyOwner,            kOrvoPropertyOwnedObjects,
    kOrvoPropertyStreamIsActive,   kOrvoPropertyStreamDirection,
    kOrvoPropertyTerminalType,     kOrvoPropertyStartingChannel,
    kOrvoPropertyLatency,          kOrvoPropertyPhysicalFormat,
    kOrvoPropertyVirtualFormat,    kOrvoPropertyAvailablePhysicalFormats,
    kOrvoPropertyAvailableVirtualFormats,
};

bool holds(std::span<const AudioObjectPropertySelector> table, AudioObjectPropertySelector selector) {
    return std::find(table.begin(), table.end(), selector) != table.end();
}

bool isDevice(AudioObjectID id) { return id == kOrvoObjectMicrophone || id == kOrvoObjectFeed; }
bool isStream(AudioObjectID id) { return id == kOrvoObjectMicrophoneStream || id == kOrvoObjectFeedStream; }

// The microphone records, so its side is input; the feed is played into, so its side is output.
AudioObjectPropertyScope ownScope(AudioObjectID device) {
    return device == kOrvoObjectMicrophone ? kOrvoScopeInput : kOrvoScopeOutput;
}

// Looks only at the id and the tables, not at gMicPresent, so the microphone and its stream answer
// here even while the device list leaves them out.
bool hasProperty(AudioObjectID id, const AudioObjectPropertyAddress& address) {
    if (id == kOrvoObjectPlugIn) return holds(kPlugInProperties, address.mSelector);
    if (isDevice(id))
        return holds(kDeviceProperties, address.mSelector) ||
               (holds(kDeviceScopedProperties, address.mSelector) && address.mScope == ownScope(id));
    if (isStream(id)) return holds(kStreamProperties, address.mSelector);
    return false;
}

// Where one property call puts its answer: size only, or the data with its size.
struct Reply {
    // When set, outData may be null and dataSize is ignored; only *outDataSize is written.
    bool sizeOnly;
    UInt32 dataSize;
    UInt32* outDataSize;
    void* outData;

    // For an answer of one fixed size. A buffer that is too small fails before anything is
    // written, so *outDataSize keeps its old value as well.
    template <typename T>
    OSStatus value(const T& v) {
        if (!sizeOnly) {
            if (dataSize < sizeof(T)) return kOrvoBadPropertySizeError;
            // Copied as bytes, so outData needs no particular alignment.
            std::memcpy(outData, &v, sizeof(T));
        }
        *outDataSize = sizeof(T);
        return kOrvoNoError;
    }
    // The reply is the address of s, not a copy of it, so s must outlive the call; callers pass
    // the static constants above.
    OSStatus string(const OrvoString& s) { return value<OrvoStringRef>(&s); }
    // As many whole entries as fit; a short buffer is no error.
    OSStatus list(std::span<const AudioObjectID> ids) {
        std::size_t count = ids.size();
        if (!sizeOnly) {
            // The division drops a partial entry: with 4-byte ids, a 6-byte buffer takes one id
            // and reports 4 bytes. A size query skips this and reports the full list.
            count = std::min<std::size_t>(count, dataSize / sizeof(AudioObjectID));
            // An empty span may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (count) std::memcpy(outData, ids.data(), count * sizeof(AudioObjectID));
        }
        *outDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
        return kOrvoNoError;
    }
};

std::span<const AudioObjectID> publishedDevices() {
    // A prefix of kDevices, which is why the microphone has to stay last there: a length of 1
    // leaves just the feed.
    return {kDevices, gMicPresent.load(std::memory_order_relaxed) ? 2u : 1u};
}

// The only handler that gets the qualifier, because translating a UID is the only property here
// with an input.
OSStatus plugInProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                        Reply& reply) {
    switch (address.mSelector) {
    case kOrvoPropertyBaseClass: return reply.value<AudioClassID>(kOrvoClassObject);
    case kOrvoPropertyClass: return reply.value<AudioClassID>(kOrvoClassPlugIn);
    case kOrvoPropertyOwner: return reply.value<AudioObjectID>(0);
    case kOrvoPropertyManufacturer: return reply.string(kManufacturer);
    case kOrvoPropertyDeviceList:
    // Both selectors give the same list, so publish has to announce both when it changes.
    case kOrvoPropertyOwnedObjects: return reply.list(publishedDevices());
    case kOrvoPropertyTranslateUIDToDevice: {
        // The size does not depend on the UID, so a size query is answered before the qualifier is
        // checked.
        if (reply.sizeOnly) return reply.value<AudioObjectID>(0);
        if (qualifierSize != sizeof(OrvoStringRef) || !qualifier) return kOrvoBadPropertySizeError;
        OrvoStringRef uid;
        // The qualifier holds a string reference, not characters; copying it out assumes nothing
        // about its alignment.
        std::memcpy(&uid, qualifier, sizeof uid);
        AudioObjectID device = 0;
        // The microphone's UID resolves only while the device is published, in step with the
        // device list. An unknown or null UID, or the microphone's while it is absent, gives
        // device 0 with a success code.
        if (uid && gMicPresent.load(std::memory_order_relaxed) && OrvoStringEqual(uid, &kMicrophoneUID))
            device = kOrvoObjectMicrophone;
        else if (uid && OrvoStringEqual(uid, &kFeedUID))
            device = kOrvoObjectFeed;
        return reply.value<AudioObjectID>(device);
    }
    case kOrvoPropertyResourceBundle: return reply.string(kEmpty);
    case kOrvoPropertyCustomPropertyInfoList: return reply.value(kCustomProperties);
    case kOrvoPropertyStatus: {
        // A null reference has the same size as a real one, so a size query builds no string.
        if (reply.sizeOnly) return reply.value<OrvoStringRef>(nullptr);
        // Checked before the string is made. Otherwise value() would refuse the short buffer after
        // creation, and nobody would hold the new string.
        if (reply.dataSize < sizeof(OrvoStringRef)) return kOrvoBadPropertySizeError;
        return reply.value<OrvoStringRef>(createStatusString());
    }
    default: return kOrvoUnknownPropertyError;
    }
}

// Both devices share this switch, and mic selects what differs. The scope matters only for the
// default-device and stream-list answers; latency, for one, is answered in any scope even though
// hasProperty admits it in the device's own scope alone.
OSStatus deviceProperty(AudioObjectID device, const AudioObjectPropertyAddress& address, Reply& reply) {
    const bool mic = device == kOrvoObjectMicrophone;
    const AudioObjectID stream = mic ? kOrvoObjectMicrophoneStream : kOrvoObjectFeedStream;
    switch (address.mSelector) {
    case kOrvoPropertyBaseClass: return reply.value<AudioClassID>(kOrvoClassObject);
    case kOrvoPropertyClass: return reply.value<AudioClassID>(kOrvoClassDevice);
    case kOrvoPropertyOwner: return reply.value<AudioObjectID>(kOrvoObjectPlugIn);
    case kOrvoPropertyName: return reply.string(mic ? kMicrophoneName : kFeedName);
    case kOrvoPropertyManufacturer: return reply.string(kManufacturer);
    case kOrvoPropertyDeviceUID: return reply.string(mic ? kMicrophoneUID : kFeedUID);
    case kOrvoPropertyModelUID: return reply.string(kModelUID);
    case kOrvoPropertyTransportType: return reply.value<UInt32>(kOrvoTransportTypeVirtual);
    case kOrvoPropertyRelatedDevices: return reply.value<AudioObjectID>(device);
    case kOrvoPropertyClockDomain: return reply.value<UInt32>(0);
    case kOrvoPropertyDeviceIsAlive: return reply.value<UInt32>(1);
    case kOrvoPropertyDeviceIsRunning: {
        UInt32 running;
        {
            std::lock_guard lock(gStateMutex);
            // The indices must match deviceIndex in the IO code: 0 for the microphone, 1 for the
            // feed.
            running = gIORunning[mic ? 0 : 1] > 0 ? 1 : 0;
        }
        return reply.value<UInt32>(running);
    }
    case kOrvoPropertyDeviceCanBeDefaultDevice:
        // Only the microphone, and only when asked about input, may become a default device; the
        // feed answers 0 in every scope.
        return reply.value<UInt32>(mic && address.mScope == kOrvoScopeInput ? 1 : 0);
    case kOrvoPropertyDeviceCanBeDefaultSystemDevice: return reply.value<UInt32>(0);
    // The feed reports itself hidden, though it stays in the device list.
    case kOrvoPropertyIsHidden: return reply.value<UInt32>(mic ? 0 : 1);
    case kOrvoPropertyLatency:
    case kOrvoPropertySafetyOffset: return reply.value<UInt32>(0);
    case kOrvoPropertyStreams:
    case kOrvoPropertyOwnedObjects: {
        const bool inScope = address.mScope == kOrvoScopeGlobal || address.mScope == ownScope(device);
        // The list is the device's one stream, or empty for the opposite scope: the feed asked
        // about input gets a length of 0. The span points at a local variable, which is sound
        // because list() copies before returning.
        return reply.list({&stream, inScope ? 1u : 0u});
    }
    case kOrvoPropertyControlList: return reply.list({});
    case kOrvoPropertyNominalSampleRate: return reply.value<Float64>(ORVO_SAMPLE_RATE);
    case kOrvoPropertyAvailableNominalSampleRates:
        return reply.value(AudioValueRange{ORVO_SAMPLE_RATE, ORVO_SAMPLE_RATE});
    case kOrvoPropertyZeroTimeStampPeriod: return reply.value<UInt32>(ORVO_ZERO_TIMESTAMP_PERIOD);
    // Left and right both map to channel 1, the only channel there is.
    case kOrvoPropertyPreferredChannelsForStereo: return reply.value(std::array<UInt32, 2>{1, 1});
    case kOrvoPropertyPreferredChannelLayout: return reply.value(kMonoLayout);
    default: return kOrvoUnknownPropertyError;
    }
}

// No answer here depends on running state or scope, so no lock is needed.
OSStatus streamProperty(AudioObjectID stream, const AudioObjectPropertyAddress& address, Reply& reply) {
    const bool input = stream == kOrvoObjectMicrophoneStream;
    switch (address.mSelector) {
    case kOrvoPropertyBaseClass: return reply.value<AudioClassID>(kOrvoClassObject);
    case kOrvoPropertyClass: return reply.value<AudioClassID>(kOrvoClassStream);
    case kOrvoPropertyOwner: return reply.value<AudioObjectID>(input ? kOrvoObjectMicrophone : kOrvoObjectFeed);
    case kOrvoPropertyOwnedObjects: return reply.list({});
    case kOrvoPropertyStreamIsActive: return reply.value<UInt32>(1);
    // 1 marks the stream the host reads from, 0 the one it writes to.
    case kOrvoPropertyStreamDirection: return reply.value<UInt32>(input ? 1 : 0);
    case kOrvoPropertyTerminalType: return reply.value<UInt32>(input ? kOrvoTerminalMicrophone : kOrvoTerminalSpeaker);
    case kOrvoPropertyStartingChannel: return reply.value<UInt32>(1);
    case kOrvoPropertyLatency: return reply.value<UInt32>(0);
    case kOrvoPropertyPhysicalFormat:
    case kOrvoPropertyVirtualFormat: return reply.value(kFormat);
    case kOrvoPropertyAvailablePhysicalFormats:
    case kOrvoPropertyAvailableVirtualFormats: return reply.value(kRangedFormat);
    default: return kOrvoUnknownPropertyError;
    }
}

// The one body behind both property calls.
OSStatus GetProperty(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                     const void* qualifier, UInt32 dataSize, UInt32* outDataSize, void* outData, bool sizeOnly) {
    // outData is required only when data is wanted, since the size call passes null for it.
    if (!address || !outDataSize || (!sizeOnly && !outData)) return kOrvoIllegalOperationError;
    Reply reply{sizeOnly, dataSize, outDataSize, outData};
    if (id == kOrvoObjectPlugIn) return plugInProperty(*address, qualifierSize, qualifier, reply);
    if (isDevice(id)) return deviceProperty(id, *address, reply);
    if (isStream(id)) return streamProperty(id, *address, reply);
    return kOrvoBadObjectError;
}

// One serial thread, made once for the plug-in's life, carries presence changes in the
// order of the IO starts and stops that caused them.
class PresenceQueue {
public:
    // The members are built before the constructor body runs, so the new thread finds them ready.
    // Because the thread is detached and uses this object for good, a PresenceQueue must never be
    // destroyed.
    PresenceQueue() {
        std::thread([this] { run(); }).detach();
    }

    // Only queues the change and returns, so starting or stopping IO does not wait for the host to
    // handle the notification.
    void push(bool present) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(present);
        }
        wake_.notify_one();
    }

private:
    [[noreturn]] void run() {
        // The result is ignored: a failure would only leave the thread without its label.
        pthread_setname_np(pthread_self(), kPresenceThreadName);
        for (;;) {
            bool present;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers a push made before the wait began as well as a spurious
                // wake-up.
                wake_.wait(lock, [this] { return !pending_.empty(); });
                present = pending_.front();
                pending_.pop_front();
            }
            // Called with mutex_ released, so a slow host does not block push().
            publish(present);
        }
    }

    // Does nothing without a host or when the state is already as asked. Two queued true values in
    // a row therefore cause one notification, and a change taken up before Initialize is dropped,
    // not kept for later.
    static void publish(bool present) {
        AudioServerPlugInHostRef host = gHost.load();
        if (!host || gMicPresent.load(std::memory_order_relaxed) == present) return;
        // Stored before the host is told, so a host that reads the device list from inside the
        // callback already gets the new one.
        gMicPresent.store(present, std::memory_order_relaxed);
        const AudioObjectPropertyAddress changed[] = {
            {kOrvoPropertyDeviceList, kOrvoScopeGlobal, kOrvoElementMain},
            {kOrvoPropertyOwnedObjects, kOrvoScopeGlobal, kOrvoElementMain},
        };
        // The 2 is the number of entries in changed and must follow it.
        host->PropertiesChanged(host, kOrvoObjectPlugIn, 2, changed);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<bool> pending_;
};

// --- driver table slots ---

HRESULT OrvoWindow_QueryInterface(void* driver, OrvoUUIDBytes uuid, void** outInterface) {
    // Only a successful query takes a reference; a wrong driver, a null output pointer or an
    // unknown UUID returns before the count is touched.
    if (!isDriver(driver) || !outInterface) return kOrvoBadObjectError;
    if (!sameUUID(uuid, kIUnknown) && !sameUUID(uuid, kDriverInterface)) return ORVO_E_NOINTERFACE;
    {
        std::lock_guard lock(gStateMutex);
        ++gRefCount;
    }
    *outInterface = &gInterfacePtr;
    return kOrvoNoError;
}

ULONG OrvoWindow_AddRef(void* driver) {
    if (!isDriver(driver)) return 0;
    std::lock_guard lock(gStateMutex);
    return ++gRefCount;
}

// Stops at 0, so an extra release does not wrap the unsigned count.
ULONG OrvoWindow_Release(void* driver) {
    if (!isDriver(driver)) return 0;
    std::lock_guard lock(gStateMutex);
    if (gRefCount > 0) --gRefCount;
    return gRefCount;
}

OSStatus OrvoWindow_Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
    const Timebase timebase;
    {
        std::lock_guard lock(gStateMutex);
        // Set under the lock because GetZeroTimeStamp reads it there, possibly on another thread.
        gTicksPerFrame = (Float64(timebase.denom) * 1'000'000'000.0 / Float64(timebase.numer)) / ORVO_SAMPLE_RATE;
    }
    // From here on hostTime uses the host's clock if the host offers one, and publish can send
    // notifications.
    gHost.store(host);
    return kOrvoNoError;
}

// The objects are fixed constants, so devices can be neither created nor destroyed on request.
OSStatus OrvoWindow_CreateDevice(AudioServerPlugInDriverRef, const void*, const AudioServerPlugInClientInfo*, AudioObjectID*) {
    return kOrvoUnsupportedOperationError;
}
OSStatus OrvoWindow_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kOrvoUnsupportedOperationError; }
// Clients are accepted but not recorded; running state comes from the StartIO and StopIO counts
// alone.
OSStatus OrvoWindow_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return kOrvoNoError;
}
OSStatus OrvoWindow_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return kOrvoNoError;
}
// Nothing to apply: format, rate and streams are constants, and the device list changes through
// PropertiesChanged instead.
OSStatus OrvoWindow_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
    return kOrvoNoError;
}
OSStatus OrvoWindow_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
    return kOrvoNoError;
}

Boolean OrvoWindow_HasProperty(AudioServerPlugInDriverRef, AudioObjectID id, SInt32, const AudioObjectPropertyAddress* address) {
    // A null address counts as an unknown property, and the pointer is tested before it is
    // dereferenced.
    return address && hasProperty(id, *address);
}

OSStatus OrvoWindow_IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID id, SInt32,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
    if (!address || !outIsSettable) return kOrvoIllegalOperationError;
    // An unknown object id ends here too, because hasProperty returns false for it.
    if (!hasProperty(id, *address)) return kOrvoUnknownPropertyError;
    *outIsSettable = false;
    return kOrvoNoError;
}

OSStatus OrvoWindow_GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID id, SInt32,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                             UInt32* outDataSize) {
    // Takes the same path as the data call, so both agree on which properties exist. The 0 and the
    // null pointer are never used in this mode.
    return GetProperty(id, address, qualifierSize, qualifier, 0, outDataSize, nullptr, true);
}

OSStatus OrvoWindow_GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID id, SInt32,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 dataSize, UInt32* outDataSize, void* outData) {
    return GetProperty(id, address, qualifierSize, qualifier, dataSize, outDataSize, outData, false);
}

// Matches IsPropertySettable, which reports every known property as read-only.
OSStatus OrvoWindow_SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, SInt32, const AudioObjectPropertyAddress*, UInt32,
                         const void*, UInt32, const void*) {
    return kOrvoUnsupportedOperationError;
}

}  // namespace

// StartIO and GetZeroTimeStamp call this while holding gStateMutex, which is not recursive, so it
// must not lock that mutex. Anchor and current time both come from here and are thus compared on
// the same clock once the host is set.
UInt64 hostTime() {
    if (AudioServerPlugInHostRef host = gHost.load(); host && host->CurrentHostTime) return host->CurrentHostTime(host);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds, the unit Initialize assumes: 2 s and 5 ns give 2000000005.
    return UInt64(now.tv_sec) * 1'000'000'000u + UInt64(now.tv_nsec);
}

void SetMicPresent(bool present) {
    // Made on the first call, and C++ guarantees a single initialisation even when calls race. The
    // pointer is never deleted, so static destruction at exit cannot pull the queue from under its
    // thread.
    static PresenceQueue* const queue = new PresenceQueue();  // lives as long as the plug-in
    queue->push(present);
}

// The entries are matched to the interface's fields by position alone, so their order must follow
// its declaration. Several neighbours share a signature, and swapping those would still compile.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    OrvoWindow_QueryInterface,
    OrvoWindow_AddRef,
    OrvoWindow_Release,
    OrvoWindow_Initialize,
    OrvoWindow_CreateDevice,
    OrvoWindow_DestroyDevice,
    OrvoWindow_AddDeviceClient,
    OrvoWindow_RemoveDeviceClient,
    OrvoWindow_PerformDeviceConfigurationChange,
    OrvoWindow_AbortDeviceConfigurationChange,
    OrvoWindow_HasProperty,
    OrvoWindow_IsPropertySettable,
    OrvoWindow_GetPropertyDataSize,
    OrvoWindow_GetPropertyData,
    OrvoWindow_SetPropertyData,
    OrvoWindow_StartIO,
    OrvoWindow_StopIO,
    OrvoWindow_GetZeroTimeStamp,
    OrvoWindow_WillDoIOOperation,
    OrvoWindow_BeginIOOperation,
    OrvoWindow_DoIOOperation,
    OrvoWindow_EndIOOperation,
};
// A driver reference is the address of this pointer, so callers dereference twice to reach the
// table. QueryInterface and the factory give out the same address, and there is one driver per
// process.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

}  // namespace orvo_window_audio

// Makes nothing new: each call with the right type UUID returns the same static driver, and a null
// or different type gives null. The C linkage keeps the name unmangled, so a host can find it with
// dlsym.
extern "C" __attribute__((visibility("default"))) void* OrvoWindowAudio_Create(void*, const OrvoUUIDBytes* requestedType) {
    using namespace orvo_window_audio;
    if (!requestedType || !sameUUID(*requestedType, kPlugInType)) return nullptr;
    return &gInterfacePtr;
}
