#pragma once
// "Mute the host" on this system: a muted sink silences its own monitor too, so the host
// cannot mute the output it records. It redirects instead: the streams that play on the
// default output go to a null sink of our own ("app.orvowindow.SystemSound"), which becomes
// the default output (so that new streams that would play there follow) and whose monitor
// the capture records. Streams on other outputs, filters and loopbacks stay where they are.
//
// The ledger in the user defaults names the output the sound was taken from
// ("OrvoMutedOutputUID") and each stream moved from it with its sink ("OrvoMovedStreams");
// it is written before anything changes, so that a crash leaves a record that the next start
// restores. A restore sets the default output back first, so that streams that followed the
// default move with it and keep following it, and then moves only the rest explicitly.
//
// One mute serves every session: each session is a holder, and the redirect stands while
// any holder wants it, so sessions that overlap during a succession keep it. Calls come from
// the sessions' audio queues and the server; each blocks for at most the sound server's call
// limit per call and never throws.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostkit/audio/audio_restore_ledger.h"
#include "hostkit/core/user_defaults.h"
#include "platform/sound_server.h"
#include "protocol/wire/session_records.h"
#include "runtime/executor.h"

namespace orvo {

struct OutputMuteTimings {
    // How long a new default may take to be in force and the streams that follow it to move
    // along (PipeWire's session manager does both a moment after it is asked), and how often
    // to look.
    std::chrono::milliseconds defaultSettle{2000};
    std::chrono::milliseconds defaultPoll{10};
};

class OutputMute final : public AudioRestoreLedger, public std::enable_shared_from_this<OutputMute> {
public:
    static constexpr std::string_view mutedOutputKey = "OrvoMutedOutputUID";
    // A restore that failed while the output existed; retried at the next restore.
    static constexpr std::string_view pendingRestoreKey = "OrvoPendingRestoreUID";
    static constexpr std::string_view movedStreamsKey = "OrvoMovedStreams";

    using Timings = OutputMuteTimings;

    OutputMute(std::shared_ptr<platform::SoundServer> server, std::shared_ptr<UserDefaults> defaults,
               Timings timings = {});

    // Gives every stream back its own output, makes the recorded output the default again
    // when our sink still is, unloads our null sink and forgets the record, whoever holds it.
    void unmute() override;
    // Makes the redirect match `holder`'s settings (playback and mutesHost both on) and the
    // current default output; the redirect stands while any holder wants it.
    void applyMute(const AudioSettings& settings, const void* holder = nullptr);
    // `holder` wants no mute any more (its session ends); the last one out restores.
    void release(const void* holder);
    // Whether the system's sound now goes to our null sink.
    bool redirecting() const;
    // Restores a record left behind whenever the sound server (re)appears while nobody holds
    // the mute: a server that starts after the host (a login race) still gets its streams back.
    void watchServer(Executor executor);

private:
public:
    // One stream the redirect moved, and the sink it came from.
    struct Moved {
        std::uint32_t index = 0;
        std::string name;
        std::string sink;
    };

private:
    // Under mutex_.
    void restore();
    // Sets the default output and waits until it is in force: only a stream moved to the
    // default in force goes on following it, one moved before is pinned to that output.
    void setDefault(const std::string& name);
    // Waits, within the same limit, until the streams that follow the default have left
    // `sink` (the session manager moves them a moment later); the rest are ours to move.
    void settle(const platform::SoundSink& sink);
    bool redirect(const std::string& output);
    // Others' streams on `sink` that may move (or that may not).
    std::vector<platform::SoundSinkInput> othersOn(const platform::SoundSink& sink, bool movable);
    // Notes in the ledger that these streams came from `from`.
    void record(const std::vector<platform::SoundSinkInput>& streams, const platform::SoundSink& from);
    void move(const std::vector<platform::SoundSinkInput>& streams, const std::string& to);
    // Records, then moves the movable streams of others on `from` to `to`.
    void moveStreams(const platform::SoundSink& to, const platform::SoundSink& from);
    // Filters and loopbacks that followed the default onto our sink go back to `output`.
    void keepFilters(const platform::SoundSink& null, const platform::SoundSink& output);
    std::vector<Moved> moved() const;
    void saveMoved(const std::vector<Moved>& streams);

    std::shared_ptr<platform::SoundServer> server_;
    std::shared_ptr<UserDefaults> defaults_;
    Timings timings_;
    mutable std::mutex mutex_;
    std::set<const void*> holders_;
    platform::Subscription watch_;
};

}  // namespace orvo
