#pragma once
// Undoes an output mute that an earlier run of the program left behind.
namespace orvo {

class AudioRestoreLedger {
public:
    virtual ~AudioRestoreLedger() = default;
    // Any thread; unmutes the output the ledger names, then forgets it.
    virtual void unmute() = 0;
};

// Nothing to restore while the program mutes nothing.
class EmptyAudioRestoreLedger final : public AudioRestoreLedger {
public:
    void unmute() override {}
};

}  // namespace orvo
