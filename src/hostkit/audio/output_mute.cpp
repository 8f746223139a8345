#include "hostkit/audio/output_mute.h"

#include <algorithm>
#include <thread>

#include "common/log/log.h"
#include "hostkit/audio/audio_devices.h"
#include "hostkit/audio/audio_names.h"
#include "protocol/wire/json.h"

namespace orvo {
template <>
struct json::Fields<OutputMute::Moved> {
    static constexpr auto list = std::tuple{json::field("index", &OutputMute::Moved::index),
                                            json::field("name", &OutputMute::Moved::name),
                                            json::field("sink", &OutputMute::Moved::sink)};
};
}  // namespace orvo

namespace orvo {

namespace {
const std::string systemSound(AudioNames::systemSound);

// These two are never recorded as an output to return to: the sound would end up in a sink nobody
// hears.
bool ours(std::string_view sink) { return sink == AudioNames::systemSound || sink == AudioNames::microphoneFeed; }
}  // namespace

OutputMute::OutputMute(std::shared_ptr<platform::SoundServer> server, std::shared_ptr<UserDefaults> defaults,
                       Timings timings)
    : server_(std::move(server)), defaults_(std::move(defaults)), timings_(timings) {}

void OutputMute::setDefault(const std::string& name) {
    server_->setDefaultSink(name);
    const auto until = std::chrono::steady_clock::now() + timings_.defaultSettle;
    while (server_->defaultSink() != name && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(timings_.defaultPoll);
}

bool OutputMute::redirecting() const { return defaults_->string(mutedOutputKey).has_value(); }

std::vector<OutputMute::Moved> OutputMute::moved() const {
    try {
        if (const auto text = defaults_->string(movedStreamsKey)) return json::decode<std::vector<Moved>>(*text);
    } catch (const std::exception&) {
        // An unreadable list names no stream: the default output still brings them back.
    }
    return {};
}

void OutputMute::saveMoved(const std::vector<Moved>& streams) {
    defaults_->set(movedStreamsKey, json::encode(streams));
}

std::vector<platform::SoundSinkInput> OutputMute::othersOn(const platform::SoundSink& sink, bool movable) {
    const auto own = server_->ownClient();
    std::vector<platform::SoundSinkInput> found;
    for (auto& input : server_->sinkInputs())
        if (input.sink == sink.index && input.movable == movable && !(own && input.client == own))
            found.push_back(std::move(input));
    return found;
}

void OutputMute::record(const std::vector<platform::SoundSinkInput>& streams, const platform::SoundSink& from) {
    if (streams.empty()) return;
    auto list = moved();
    for (const auto& input : streams) {
        std::erase_if(list, [&](const Moved& m) { return m.index == input.index; });
        list.push_back({input.index, input.name, from.name});
    }
    saveMoved(list);
}

void OutputMute::move(const std::vector<platform::SoundSinkInput>& streams, const std::string& to) {
    for (const auto& input : streams) {
        try {
            server_->moveSinkInput(input.index, to);
        } catch (const platform::SoundServerError& e) {
            // A stream that may not move (or just ended) stays where it is.
            if (e.kind() != platform::SoundServerError::Case::failed) throw;
        }
    }
}

void OutputMute::moveStreams(const platform::SoundSink& to, const platform::SoundSink& from) {
    const auto streams = othersOn(from, true);
    // The ledger first: a crash after a move still knows where the stream belongs.
    record(streams, from);
    move(streams, to.name);
}

void OutputMute::settle(const platform::SoundSink& sink) {
    const auto until = std::chrono::steady_clock::now() + timings_.defaultSettle;
    while (!othersOn(sink, true).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(timings_.defaultPoll);
}

void OutputMute::keepFilters(const platform::SoundSink& null, const platform::SoundSink& output) {
    move(othersOn(null, false), output.name);
}

void OutputMute::unmute() {
    std::lock_guard lock(mutex_);
    holders_.clear();
    restore();
}

void OutputMute::release(const void* holder) {
    std::lock_guard lock(mutex_);
    holders_.erase(holder);
    if (holders_.empty()) restore();
}

void OutputMute::restore() {
    std::optional<std::string> recorded;
    try {
        recorded = defaults_->string(mutedOutputKey);
        if (!recorded) recorded = defaults_->string(pendingRestoreKey);
    } catch (const std::exception&) {
    }
    const auto streams = moved();
    bool failedWhileThere = false;
    try {
        const auto null = server_->sink(systemSound);
        std::optional<platform::SoundSink> target;
        if (recorded && !ours(*recorded)) target = server_->sink(*recorded);
        try {
            // The default first: streams that followed it go back with it and go on
            // following it; a stream moved explicitly would be pinned to that output.
            const auto current = server_->defaultSink();
            // Where streams that followed the default belong: the default as it now stands
            // when someone chose another one meanwhile, else the recorded output.
            std::optional<std::string> home = target ? std::optional(target->name) : std::nullopt;
            if (target && (!current || *current == systemSound)) {
                setDefault(target->name);
            } else if (current && !ours(*current)) {
                home = current;
            }
            if (null) {
                const auto own = server_->ownClient();
                const auto sinks = server_->sinks();
                for (const auto& input : server_->sinkInputs()) {
                    if (input.sink != null->index || (own && input.client == own)) continue;
                    // A stream taken from another output than the one it now goes back to
                    // is moved there. The rest are never moved by hand, not even to the
                    // default: PipeWire's session manager would remember that as the
                    // program's own choice. They follow the default, or go to it when our
                    // sink is unloaded, and so go on following it.
                    const auto entry = std::find_if(streams.begin(), streams.end(), [&](const Moved& m) {
                        return m.index == input.index && m.name == input.name;
                    });
                    if (entry == streams.end() || entry->sink == home || ours(entry->sink) ||
                        std::none_of(sinks.begin(), sinks.end(), [&](auto& s) { return s.name == entry->sink; }))
                        continue;
                    try {
                        server_->moveSinkInput(input.index, entry->sink);
                    } catch (const platform::SoundServerError& e) {
                        if (e.kind() != platform::SoundServerError::Case::failed) throw;
                    }
                }
            }
        } catch (const platform::SoundServerError&) {
            failedWhileThere = target.has_value();
        }
        if (null && null->ownerModule) server_->unloadModule(*null->ownerModule);
    } catch (const platform::SoundServerError&) {
        // Whether the output is still there is unknown: try again at the next restore.
        failedWhileThere = recorded.has_value();
    }
    try {
        if (failedWhileThere) {
            defaults_->set(pendingRestoreKey, *recorded);
        } else {
            defaults_->remove(pendingRestoreKey);
            defaults_->remove(movedStreamsKey);
        }
        defaults_->remove(mutedOutputKey);
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", defaults_->file().string(), e.what());
    }
}

bool OutputMute::redirect(const std::string& output) {
    try {
        defaults_->set(mutedOutputKey, output);
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", defaults_->file().string(), e.what());
        return false;
    }
    try {
        auto null = server_->sink(systemSound);
        if (!null) {
            server_->loadNullSink(systemSound, std::string(AudioNames::systemSoundDescription));
            null = server_->sink(systemSound);
        }
        const auto from = server_->sink(output);
        if (!null || !from) throw platform::SoundServerError::failed("loading a null sink", 5);
        // The streams that followed the default go along with it; those placed on the output
        // itself are moved. A move to the default output leaves a stream following it.
        // Each stream that leaves with the default is in the ledger before it goes.
        record(othersOn(*from, true), *from);
        setDefault(systemSound);
        settle(*from);
        moveStreams(*null, *from);
        keepFilters(*null, *from);
        return true;
    } catch (const platform::SoundServerError&) {
        restore();  // undo what was done; the key goes with it
        return false;
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", defaults_->file().string(), e.what());
        restore();
        return false;
    }
}

void OutputMute::applyMute(const AudioSettings& settings, const void* holder) {
    std::lock_guard lock(mutex_);
    if (settings.playback && settings.mutesHost) {
        holders_.insert(holder);
    } else {
        holders_.erase(holder);
    }
    const bool wanted = !holders_.empty();
    std::optional<std::string> recorded;
    try {
        recorded = defaults_->string(mutedOutputKey);
    } catch (const std::exception&) {
    }
    const auto current = AudioDevices::defaultOutput(*server_);

    if (recorded) {
        if (!wanted) return restore();
        if (current == systemSound) {
            // The redirect stands; streams that started on the old output since come along.
            try {
                const auto null = server_->sink(systemSound);
                const auto old = server_->sink(*recorded);
                if (null && old) {
                    moveStreams(*null, *old);
                    keepFilters(*null, *old);
                }
            } catch (const std::exception&) {
            }
            return;
        }
        if (!current || ours(*current)) return restore();
        // The user chose another output while we held the sound: it is the one to give it
        // back to now, and the sound stays with us.
        redirect(*current);
        return;
    }

    if (!wanted || !current || ours(*current)) return;
    const auto muted = AudioDevices::isMuted(*server_, *current);
    if (!muted || *muted) return;  // the user's own mute is never taken over
    redirect(*current);
}

void OutputMute::watchServer(Executor executor) {
    std::weak_ptr<OutputMute> weak = weak_from_this();
    auto queue = makeSerialQueue(executor);
    watch_ = server_->subscribe(queue, [weak](platform::SoundEvent event) {
        if (event != platform::SoundEvent::connected) return;
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        bool left = false;
        try {
            left = self->defaults_->string(mutedOutputKey) || self->defaults_->string(pendingRestoreKey);
        } catch (const std::exception&) {
        }
        if (left && self->holders_.empty()) self->restore();
    });
}

}  // namespace orvo
