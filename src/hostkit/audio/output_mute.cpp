/*
 * Silences the computer by making a null sink the default output and moving the playing streams
 * onto it, and gives the sound back later. applyMute compares the settings with the recorded
 * output and the current default, then calls redirect or unmute. The record lives in the user
 * defaults, not in memory, so a later run can still restore the output. For example, muting on
 * "speakers" records "speakers"; if the user then picks "headset", that is recorded instead, and
 * unmuting returns the sound there.
 */
#include "hostkit/audio/output_mute.h"

#include "common/log/log.h"
#include "hostkit/audio/audio_devices.h"
#include "hostkit/audio/audio_names.h"

namespace orvo {

namespace {
const std::string systemSound(AudioNames::systemSound);

// These two are never recorded as an output to return to: the sound would end up in a sink nobody
// hears.
bool ours(std::string_view sink) { return sink == AudioNames::systemSound || sink == AudioNames::microphoneFeed; }
}  // namespace

OutputMute::OutputMute(std::shared_ptr<platform::SoundServer> server, std::shared_ptr<UserDefaults> defaults)
    : server_(std::move(server)), defaults_(std::move(defaults)) {}

bool OutputMute::redirecting() const { return defaults_->string(mutedOutputKey).has_value(); }

// Without a source sink, streams are taken from every sink. This program's own streams and those
// on the microphone feed stay put, as moving the feed would break the virtual microphone.
void OutputMute::moveStreams(const platform::SoundSink& to, std::optional<std::uint32_t> from) {
    const auto own = server_->ownClient();
    const auto feed = server_->sink(AudioNames::microphoneFeed);
    for (const auto& input : server_->sinkInputs()) {
        if (input.sink == to.index || (own && input.client == own)) continue;
        if (feed && input.sink == feed->index) continue;
        if (from && input.sink != *from) continue;
        try {
            server_->moveSinkInput(input.index, to.name);
        } catch (const platform::SoundServerError& e) {
            // A stream that may not move (or just ended) stays where it is.
            if (e.kind() != platform::SoundServerError::Case::failed) throw;
        }
    }
}

void OutputMute::unmute() {
    std::optional<std::string> recorded;
    try {
        recorded = defaults_->string(mutedOutputKey);
        // Falls back to an output whose earlier restore failed. With neither key, nothing is
        // moved, but a leftover null sink is still unloaded.
        if (!recorded) recorded = defaults_->string(pendingRestoreKey);
    } catch (const std::exception&) {
    }
    bool failedWhileThere = false;
    try {
        const auto null = server_->sink(systemSound);
        std::optional<platform::SoundSink> target;
        if (recorded && !ours(*recorded)) target = server_->sink(*recorded);
        if (target) {
            try {
                if (null) moveStreams(*target, null->index);
                const auto current = server_->defaultSink();
                // The default is changed only while it is missing or still the null sink, so an
                // output the user has since chosen stays.
                if (!current || *current == systemSound) server_->setDefaultSink(target->name);
            } catch (const platform::SoundServerError&) {
                failedWhileThere = true;
            }
        }
        // Unloaded last, once the streams have been moved off it.
        if (null && null->ownerModule) server_->unloadModule(*null->ownerModule);
    } catch (const platform::SoundServerError&) {
        // Whether the output is still there is unknown: try again at the next restore.
        failedWhileThere = recorded.has_value();
    }
    try {
        if (failedWhileThere) {
            // Written before the other key is removed: if saving throws here, the muted record
            // remains and the output's name isn't lost. An output that no longer exists leaves no
            // pending restore.
            defaults_->set(pendingRestoreKey, *recorded);
        } else {
            defaults_->remove(pendingRestoreKey);
        }
        defaults_->remove(mutedOutputKey);
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", defaults_->file().string(), e.what());
    }
}

bool OutputMute::redirect(const std::string& output) {
    try {
        // Recorded before the server is touched, so a program that ends midway leaves the name to
        // restore; if it can't be saved, nothing is redirected.
        defaults_->set(mutedOutputKey, output);
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", defaults_->file().string(), e.what());
        return false;
    }
    try {
        auto null = server_->sink(systemSound);
        if (!null) {
            server_->loadNullSink(systemSound, std::string(AudioNames::systemSoundDescription));
            // Looked up again for the index that moveStreams compares with.
            null = server_->sink(systemSound);
        }
        if (!null) throw platform::SoundServerError::failed("loading a null sink", 5);
        // Default first, so streams that start during the move already go to the null sink.
        server_->setDefaultSink(systemSound);
        moveStreams(*null, std::nullopt);
        return true;
    } catch (const platform::SoundServerError&) {
        unmute();  // undo what was done; the key goes with it
        return false;
    }
}

void OutputMute::applyMute(const AudioSettings& settings) {
    const bool wanted = settings.playback && settings.mutesHost;
    std::optional<std::string> recorded;
    try {
        recorded = defaults_->string(mutedOutputKey);
    } catch (const std::exception&) {
    }
    const auto current = AudioDevices::defaultOutput(*server_);

    if (recorded) {
        if (!wanted) return unmute();
        if (current == systemSound) {
            // The redirect stands; streams that started on the old output since come along.
            try {
                if (auto null = server_->sink(systemSound); null) {
                    // Only streams on the recorded output follow; those on other outputs stay
                    // there.
                    if (auto old = server_->sink(*recorded); old) moveStreams(*null, old->index);
                }
            } catch (const platform::SoundServerError&) {
            }
            return;
        }
        // With no default, or the microphone feed as default, there is no output to record, so the
        // redirect ends.
        if (!current || ours(*current)) return unmute();
        // The user chose another output while we held the sound: it is the one to give it
        // back to now, and the sound stays with us.
        redirect(*current);
        return;
    }

    if (!wanted || !current || ours(*current)) return;
    const auto muted = AudioDevices::isMuted(*server_, *current);
    // An unknown mute state counts like a muted one: nothing is changed.
    if (!muted || *muted) return;  // the user's own mute is never taken over
    redirect(*current);
}

}  // namespace orvo
