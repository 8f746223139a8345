/* OrvoWindowAudio's own objects and names, as its hosts see them. */
#ifndef ORVO_WINDOW_AUDIO_ORVO_WINDOW_AUDIO_H
#define ORVO_WINDOW_AUDIO_ORVO_WINDOW_AUDIO_H

#include "orvo_window_audio/audio_server_plugin.h"

enum {
    kOrvoObjectPlugIn = 1,
    kOrvoObjectMicrophone = 2,
    kOrvoObjectMicrophoneStream = 3,
    kOrvoObjectFeed = 4,
    kOrvoObjectFeedStream = 5,

    /* The status text: IO counts and ring counters. */
    kOrvoPropertyStatus = ORVO_FOURCC('o', 'd', 'b', 'g')
};

/* Both devices: mono 32-bit float frames at this rate. */
#define ORVO_SAMPLE_RATE 48000
/* Frames per clock period (the devices' "ring" property). */
#define ORVO_ZERO_TIMESTAMP_PERIOD 16384
/* Frames the ring from the feed to the microphone holds. */
#define ORVO_RING_FRAMES 65536

#define ORVO_APPLICATION_ID "app.orvowindow"
#define ORVO_MICROPHONE_UID ORVO_APPLICATION_ID ".Microphone"
#define ORVO_FEED_UID ORVO_APPLICATION_ID ".MicrophoneFeed"
#define ORVO_MODEL_UID ORVO_APPLICATION_ID ".Model"
#define ORVO_MICROPHONE_NAME "Orvo Window Microphone"
#define ORVO_FEED_NAME "Orvo Window Microphone Feed"
#define ORVO_MANUFACTURER "Orvo Window"

#endif
