/* The audio-server plug-in interface that OrvoWindowAudio implements and its hosts
 * (the PipeWire bridge, the test host) drive. Plain C, fixed layouts: a host built by
 * another compiler can load the plug-in. */
#ifndef ORVO_WINDOW_AUDIO_AUDIO_SERVER_PLUGIN_H
#define ORVO_WINDOW_AUDIO_AUDIO_SERVER_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
/* C++ and C11 spell the compile-time check differently; with this macro the layout checks below
   hold in both languages. */
#define ORVO_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
#define ORVO_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* One byte in C and C++ alike, so a Boolean has the same size on both sides of the interface. */
typedef uint8_t Boolean;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef float Float32;
typedef double Float64;
/* Signed, although the codes below are built as unsigned four-character values; hosts compare
   against kOrvoNoError rather than looking at the sign. */
typedef SInt32 OSStatus;
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

/* A four-character code: the first character in the most significant byte. */
#define ORVO_FOURCC(a, b, c, d) \
    ((UInt32)(((UInt32)(uint8_t)(a) << 24) | ((UInt32)(uint8_t)(b) << 16) | ((UInt32)(uint8_t)(c) << 8) | (UInt32)(uint8_t)(d)))

/* Status codes. */
enum {
    kOrvoNoError = 0,
    /* Packs to 0x6E6F7065: 'n' is 0x6E and lands in the top byte, 'e' is 0x65 in the lowest. Read
       as a big-endian number, the code spells its own text. */
    kOrvoIllegalOperationError = ORVO_FOURCC('n', 'o', 'p', 'e'),
    kOrvoBadPropertySizeError = ORVO_FOURCC('!', 's', 'i', 'z'),
    kOrvoUnknownPropertyError = ORVO_FOURCC('w', 'h', 'o', '?'),
    kOrvoBadObjectError = ORVO_FOURCC('!', 'o', 'b', 'j'),
    kOrvoUnsupportedOperationError = ORVO_FOURCC('u', 'n', 'o', 'p')
};
/* The cast makes this a negative HRESULT, and by COM convention a negative value means failure. */
#define ORVO_E_NOINTERFACE ((HRESULT)0x80000004u)

/* 16 UUID bytes in their written order. */
typedef struct OrvoUUIDBytes {
    uint8_t bytes[16];
} OrvoUUIDBytes;
/* QueryInterface takes this struct by value, so its size is part of the calling convention. */
ORVO_STATIC_ASSERT(sizeof(OrvoUUIDBytes) == 16, "UUID bytes");

/* 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type a plug-in factory is asked for. */
#define ORVO_AUDIO_SERVER_PLUGIN_TYPE_UUID                                                                      \
    {                                                                                                           \
        { 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB } \
    }
/* EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface. */
#define ORVO_AUDIO_SERVER_PLUGIN_DRIVER_INTERFACE_UUID                                                          \
    {                                                                                                           \
        { 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17 } \
    }
/* 00000000-0000-0000-C000-000000000046: IUnknown. */
#define ORVO_IUNKNOWN_UUID                                                                                      \
    {                                                                                                           \
        { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } \
    }

/* A small reference-counted UTF-8 string. Constant strings (reference count
 * ORVO_STRING_CONSTANT) live as long as the plug-in; created strings are one
 * malloc'ed block that the last release frees. */
typedef struct OrvoString {
    /* Changed through the atomic built-ins in retain and release, because holders on different
       threads may share one string. */
    UInt32 refCount;
    UInt32 length; /* bytes, without the terminating NUL */
    /* For a created string this points just behind the header in the same block; for a literal it
       points at the literal itself. */
    const char* bytes;
} OrvoString;
/* Holders see a const string. Retain and release cast that away for the count alone. */
typedef const OrvoString* OrvoStringRef;
/* Two 4-byte fields and one 8-byte pointer. */
ORVO_STATIC_ASSERT(sizeof(OrvoString) == 16, "string header");
/* Limits the interface to 64-bit builds, where the struct sizes checked in this header hold. */
ORVO_STATIC_ASSERT(sizeof(OrvoStringRef) == 8, "string reference");

/* Retain and release test for this value first and leave such a string untouched, so it may sit in
   read-only memory. */
#define ORVO_STRING_CONSTANT 0xFFFFFFFFu
/* sizeof counts the terminating NUL, hence the - 1: "abc" gets length 3. The argument has to be a
   literal or a char array; for a pointer, sizeof would give the pointer's own size. */
#define ORVO_STRING_LITERAL(text) \
    { ORVO_STRING_CONSTANT, (UInt32)(sizeof(text) - 1), text }

/* Allocates header, text and terminator together, so five bytes of text take 16 + 5 + 1 = 22. The
   caller receives the one reference and must release it. The result is null when memory runs out. */
static inline OrvoStringRef OrvoStringCreate(const char* bytes, size_t length) {
    OrvoString* s = (OrvoString*)malloc(sizeof(OrvoString) + length + 1);
    if (!s) return NULL;
    /* One past the header is the first byte of the text. */
    char* text = (char*)(s + 1);
    /* With length 0 nothing is read, so `bytes` may then be null. */
    if (length) memcpy(text, bytes, length);
    text[length] = '\0';
    s->refCount = 1;
    s->length = (UInt32)length;
    s->bytes = text;
    return s;
}
/* Returns its argument, so a reference can be taken and stored in one expression; null passes
   through. Relaxed order is enough, because the caller's own reference keeps the string alive
   meanwhile. */
static inline OrvoStringRef OrvoStringRetain(OrvoStringRef s) {
    if (s && s->refCount != ORVO_STRING_CONSTANT) __atomic_fetch_add(&((OrvoString*)s)->refCount, 1, __ATOMIC_RELAXED);
    return s;
}
/* The acquire-release order makes what other threads did with the string happen before the free.
   Only the call that brings the count to 0 frees the block, and the text goes with it. */
static inline void OrvoStringRelease(OrvoStringRef s) {
    if (!s || s->refCount == ORVO_STRING_CONSTANT) return;
    if (__atomic_sub_fetch(&((OrvoString*)s)->refCount, 1, __ATOMIC_ACQ_REL) == 0) free((void*)s);
}
/* Byte-exact comparison, no options. */
static inline Boolean OrvoStringEqual(OrvoStringRef a, OrvoStringRef b) {
    /* Null equals nothing, not even another null. The lengths are compared first, so memcmp stays
       within both texts, and embedded NUL bytes count like any others. */
    return a && b && a->length == b->length && memcmp(a->bytes, b->bytes, a->length) == 0;
}

/* Object classes and property selectors. */
enum {
    kOrvoClassObject = ORVO_FOURCC('a', 'o', 'b', 'j'),
    kOrvoClassPlugIn = ORVO_FOURCC('a', 'p', 'l', 'g'),
    kOrvoClassDevice = ORVO_FOURCC('a', 'd', 'e', 'v'),
    kOrvoClassStream = ORVO_FOURCC('a', 's', 't', 'r'),

    kOrvoPropertyBaseClass = ORVO_FOURCC('b', 'c', 'l', 's'),
    kOrvoPropertyClass = ORVO_FOURCC('c', 'l', 'a', 's'),
    kOrvoPropertyOwner = ORVO_FOURCC('s', 't', 'd', 'v'),
    kOrvoPropertyName = ORVO_FOURCC('l', 'n', 'a', 'm'),
    kOrvoPropertyManufacturer = ORVO_FOURCC('l', 'm', 'a', 'k'),
    kOrvoPropertyOwnedObjects = ORVO_FOURCC('o', 'w', 'n', 'd'),
    kOrvoPropertyCustomPropertyInfoList = ORVO_FOURCC('c', 'u', 's', 't'),
    kOrvoPropertyControlList = ORVO_FOURCC('c', 't', 'r', 'l'),
    /* The data is an array of AudioObjectID, so the returned size divided by 4 is the number of
       devices. */
    kOrvoPropertyDeviceList = ORVO_FOURCC('d', 'e', 'v', '#'),
    kOrvoPropertyTranslateUIDToDevice = ORVO_FOURCC('u', 'i', 'd', 'd'),
    kOrvoPropertyResourceBundle = ORVO_FOURCC('r', 's', 'r', 'c'),
    kOrvoPropertyDeviceUID = ORVO_FOURCC('u', 'i', 'd', ' '),
    kOrvoPropertyModelUID = ORVO_FOURCC('m', 'u', 'i', 'd'),
    kOrvoPropertyTransportType = ORVO_FOURCC('t', 'r', 'a', 'n'),
    kOrvoPropertyRelatedDevices = ORVO_FOURCC('a', 'k', 'i', 'n'),
    kOrvoPropertyClockDomain = ORVO_FOURCC('c', 'l', 'k', 'd'),
    kOrvoPropertyDeviceIsAlive = ORVO_FOURCC('l', 'i', 'v', 'n'),
    kOrvoPropertyDeviceIsRunning = ORVO_FOURCC('g', 'o', 'i', 'n'),
    kOrvoPropertyDeviceCanBeDefaultDevice = ORVO_FOURCC('d', 'f', 'l', 't'),
    kOrvoPropertyDeviceCanBeDefaultSystemDevice = ORVO_FOURCC('s', 'f', 'l', 't'),
    kOrvoPropertyIsHidden = ORVO_FOURCC('h', 'i', 'd', 'n'),
    kOrvoPropertyLatency = ORVO_FOURCC('l', 't', 'n', 'c'),
    kOrvoPropertySafetyOffset = ORVO_FOURCC('s', 'a', 'f', 't'),
    kOrvoPropertyStreams = ORVO_FOURCC('s', 't', 'm', '#'),
    kOrvoPropertyNominalSampleRate = ORVO_FOURCC('n', 's', 'r', 't'),
    kOrvoPropertyAvailableNominalSampleRates = ORVO_FOURCC('n', 's', 'r', '#'),
    kOrvoPropertyZeroTimeStampPeriod = ORVO_FOURCC('r', 'i', 'n', 'g'),
    kOrvoPropertyPreferredChannelsForStereo = ORVO_FOURCC('d', 'c', 'h', '2'),
    kOrvoPropertyPreferredChannelLayout = ORVO_FOURCC('s', 'r', 'n', 'd'),
    kOrvoPropertyStreamIsActive = ORVO_FOURCC('s', 'a', 'c', 't'),
    kOrvoPropertyStreamDirection = ORVO_FOURCC('s', 'd', 'i', 'r'),
    kOrvoPropertyTerminalType = ORVO_FOURCC('t', 'e', 'r', 'm'),
    kOrvoPropertyStartingChannel = ORVO_FOURCC('s', 'c', 'h', 'n'),
    kOrvoPropertyPhysicalFormat = ORVO_FOURCC('p', 'f', 't', ' '),
    kOrvoPropertyVirtualFormat = ORVO_FOURCC('s', 'f', 'm', 't'),
    kOrvoPropertyAvailablePhysicalFormats = ORVO_FOURCC('p', 'f', 't', 'a'),
    kOrvoPropertyAvailableVirtualFormats = ORVO_FOURCC('s', 'f', 'm', 'a'),

    kOrvoTransportTypeVirtual = ORVO_FOURCC('v', 'i', 'r', 't'),
    kOrvoTerminalMicrophone = ORVO_FOURCC('m', 'i', 'c', 'r'),
    kOrvoTerminalSpeaker = ORVO_FOURCC('s', 'p', 'k', 'r'),
    kOrvoFormatLinearPCM = ORVO_FOURCC('l', 'p', 'c', 'm'),
    kOrvoFormatFlagsFloatPacked = 9,
    kOrvoChannelLabelMono = 42,
    kOrvoPropertyDataTypeString = ORVO_FOURCC('c', 'f', 's', 't')
};

/* Property addresses. */
typedef struct AudioObjectPropertyAddress {
    /* The three fields together name one property. The bridge reads the device list as
       kOrvoPropertyDeviceList with global scope and the main element. */
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;
ORVO_STATIC_ASSERT(sizeof(AudioObjectPropertyAddress) == 12, "property address");

enum {
    kOrvoScopeGlobal = ORVO_FOURCC('g', 'l', 'o', 'b'),
    kOrvoScopeInput = ORVO_FOURCC('i', 'n', 'p', 't'),
    kOrvoScopeOutput = ORVO_FOURCC('o', 'u', 't', 'p'),
    kOrvoElementMain = 0
};

typedef struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
} AudioValueRange;
ORVO_STATIC_ASSERT(sizeof(AudioValueRange) == 16, "value range");

/* The fields depend on one another. For packed linear PCM a packet is one frame, and the bytes per
   frame are channels times bits divided by 8: mono Float32 has 1 * 32 / 8 = 4. */
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;
/* 8 bytes for the rate and eight 4-byte fields. mReserved spells out the space that alignment
   would otherwise leave as hidden padding. */
ORVO_STATIC_ASSERT(sizeof(AudioStreamBasicDescription) == 40, "stream description");

typedef struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;
/* 40 bytes of format followed by 16 of range. */
ORVO_STATIC_ASSERT(sizeof(AudioStreamRangedDescription) == 56, "ranged description");

typedef struct AudioChannelDescription {
    UInt32 mChannelLabel;
    UInt32 mChannelFlags;
    Float32 mCoordinates[3];
} AudioChannelDescription;
ORVO_STATIC_ASSERT(sizeof(AudioChannelDescription) == 20, "channel description");

/* A layout with exactly one channel description. */
typedef struct AudioChannelLayout {
    UInt32 mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    /* The array length is part of the struct, so a second channel would change the size and fail
       the check below. */
    AudioChannelDescription mChannelDescriptions[1];
} AudioChannelLayout;
/* Three 4-byte fields, then one 20-byte description. */
ORVO_STATIC_ASSERT(sizeof(AudioChannelLayout) == 32, "channel layout");

typedef struct AudioServerPlugInCustomPropertyInfo {
    AudioObjectPropertySelector mSelector;
    UInt32 mPropertyDataType;
    UInt32 mQualifierDataType;
} AudioServerPlugInCustomPropertyInfo;
ORVO_STATIC_ASSERT(sizeof(AudioServerPlugInCustomPropertyInfo) == 12, "custom property entry");

/* One point of a device's time line. */
typedef struct OrvoAudioTimeStamp {
    /* Counted in frames. A Float64 holds whole numbers exactly up to 2^53, so frame positions do
       not drift from rounding. */
    Float64 mSampleTime;
    UInt64 mHostTime;
    /* The bridge passes 1 here for the time it fills in. */
    Float64 mRateScalar;
    UInt32 mFlags;
    UInt32 mReserved;
} OrvoAudioTimeStamp;
/* Three 8-byte fields and two 4-byte ones; mReserved keeps the tail explicit. */
ORVO_STATIC_ASSERT(sizeof(OrvoAudioTimeStamp) == 32, "time stamp");

typedef struct AudioServerPlugInIOCycleInfo {
    /* The bridge keeps one counter per device and raises it for each buffer it dequeues, also when
       no IO follows, so a driver may see gaps. */
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    /* Fills the gap that puts mInputTime on an 8-byte boundary, at offset 16. */
    UInt32 mReserved;
    OrvoAudioTimeStamp mInputTime;  /* sample time of the first frame a read fills */
    OrvoAudioTimeStamp mOutputTime; /* sample time of the first frame a write carries */
} AudioServerPlugInIOCycleInfo;
ORVO_STATIC_ASSERT(sizeof(AudioServerPlugInIOCycleInfo) == 80, "IO cycle info");

typedef struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    SInt32 mProcessID;
    Boolean mIsNativeEndian;
    /* Brings the fields before it to 16 bytes, so the pointer that follows is aligned without
       hidden padding. */
    uint8_t mReserved[7];
    OrvoStringRef mBundleID;
} AudioServerPlugInClientInfo;
ORVO_STATIC_ASSERT(sizeof(AudioServerPlugInClientInfo) == 24, "client info");

enum {
    /* Passed as operationID to DoIOOperation: reading fills the main buffer from the device,
       writing hands the main buffer to it. */
    kOrvoIOOperationReadInput = ORVO_FOURCC('r', 'e', 'a', 'd'),
    kOrvoIOOperationWriteMix = ORVO_FOURCC('r', 'i', 't', 'e')
};

/* What the host offers the plug-in. */
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
/* A plug-in has to pass back the very pointer it was given, not the address of a copy: the bridge
   finds its own state from where the table lies in memory. */
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
struct AudioServerPlugInHostInterface {
    /* The objects' properties changed; called from any thread of the plug-in. */
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                                  const AudioObjectPropertyAddress* addresses);
    /* The host clock in ticks (timebase 1/1: nanoseconds). Null: CLOCK_MONOTONIC. */
    UInt64 (*CurrentHostTime)(AudioServerPlugInHostRef host);
};
ORVO_STATIC_ASSERT(sizeof(AudioServerPlugInHostInterface) == 16, "host interface");

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
/* A pointer to a pointer to the table, as in COM. A call goes through it and passes it along:
   (*driver)->StartIO(driver, device, client). */
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/* The driver table; slot 0 is reserved and null. */
struct AudioServerPlugInDriverInterface {
    void* _reserved;
    /* By COM convention a successful query adds a reference, which a later Release has to match. */
    HRESULT (*QueryInterface)(void* driver, OrvoUUIDBytes uuid, void** outInterface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    /* The bridge calls this before any property or IO call, and the host table it passes lives as
       long as the bridge itself. */
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, const void* description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                 UInt64 changeAction, void* changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                                   const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
    /* Lets a host learn how large a buffer to bring before it calls GetPropertyData. */
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                                    const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                    const void* qualifierData, UInt32* outDataSize);
    /* dataSize is the room in outData, outDataSize the bytes actually filled in. For a string
       property the data is an OrvoStringRef, which the bridge releases after use. */
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientProcessID,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 dataSize, const void* data);
    /* The bridge pairs this with StopIO for each device and does IO between the two. It passes 0
       as clientID. */
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                 Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                  UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
    /* The bridge calls DoIOOperation without this or EndIOOperation around it, so a driver cannot
       count on either for its setup. */
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                 UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    /* The operation decides which time applies: a read goes by mInputTime, a write by mOutputTime.
       The bridge calls this on PipeWire's data thread, so an implementation that blocks would hold
       up the audio graph. It passes null as the secondary buffer. */
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                              UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};
/* 23 slots of 8 bytes make 184. Adding or removing an entry stops the build here, since a host
   built against the old table would call the wrong slots. */
ORVO_STATIC_ASSERT(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*), "driver table");
/* Pins StartIO to slot 16, byte 128. Two other entries trading places would pass both checks, so
   their order has to be kept by hand. */
ORVO_STATIC_ASSERT(offsetof(AudioServerPlugInDriverInterface, StartIO) == 16 * sizeof(void*), "driver table order");

/* The factory a host looks up in the plug-in. `allocator` is unused; the result is the
 * driver reference, or null for any other type. */
typedef void* (*OrvoPlugInFactoryFunction)(void* allocator, const OrvoUUIDBytes* requestedTypeUUID);
/* The name is looked up as text, so the plug-in must export the factory with C linkage and exactly
   this spelling. */
#define ORVO_WINDOW_AUDIO_FACTORY_NAME "OrvoWindowAudio_Create"

#ifdef __cplusplus
}
#endif

#endif
