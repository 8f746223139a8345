#pragma once
// "Mute the host" on this system: a muted sink silences its own monitor too, so the host
// cannot mute the output it records. It redirects instead: the system's playback streams go
// to a null sink of our own ("app.orvowindow.SystemSound"), which becomes the default output
// and whose monitor the capture records. The user default "OrvoMutedOutputUID" names the
// output the sound was taken from; it is written before anything changes, so that a crash
// leaves a record that the next start restores.
//
// applyMute() runs on the session's audio queue; unmute() also from the server at start and
// shutdown. Both block for at most the sound server's call limit per call and never throw.
#include <memory>
#include <optional>
#include <string>

#include "hostkit/audio/audio_restore_ledger.h"
#include "hostkit/core/user_defaults.h"
#include "platform/sound_server.h"
#include "protocol/wire/session_records.h"

namespace orvo {

class OutputMute final : public AudioRestoreLedger {
public:
    static constexpr std::string_view mutedOutputKey = "OrvoMutedOutputUID";
    // A restore that failed while the output existed; retried at the next restore.
    static constexpr std::string_view pendingRestoreKey = "OrvoPendingRestoreUID";

    OutputMute(std::shared_ptr<platform::SoundServer> server, std::shared_ptr<UserDefaults> defaults);

    // Puts the streams back on the recorded output, makes it the default again when our sink
    // still is, unloads our null sink and forgets the record.
    void unmute() override;
    // Makes the redirect match the settings (playback and mutesHost both on) and the current
    // default output.
    void applyMute(const AudioSettings& settings);
    // Whether the system's sound now goes to our null sink.
    bool redirecting() const;

private:
    // Moves every playback stream but our own from any sink except `to` and the feed to `to`.
    void moveStreams(const platform::SoundSink& to, std::optional<std::uint32_t> from);
    bool redirect(const std::string& output);

    std::shared_ptr<platform::SoundServer> server_;
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace orvo
