#pragma once
// Why an update was not taken. Each case says what the user or the log needs to know;
// nothing downloaded is ever run or unpacked after one of these.
#include <string>

#include "common/error.h"

namespace orvo {

class UpdateError : public Error {
public:
    enum class Case {
        badFeed,          // the feed is not a document this updater reads
        notHttps,         // an address that is not https://
        fetchFailed,      // the network or the server failed
        tooLarge,         // more bytes than announced (or than the bound)
        wrongSize,        // fewer bytes than announced
        wrongHash,        // SHA-256 differs from the feed's
        badSignature,     // the feed's statement is not signed by our key
        unsafeArchive,    // absolute paths, "..", links leaving the tree, special files
        badArchive,       // the archive cannot be read or has no program
        installFailed,    // the file system refused a step
    };

    UpdateError(Case c, std::string detail);

    Case kind() const { return case_; }
    const std::string& detail() const { return detail_; }
    bool operator==(const UpdateError& other) const { return case_ == other.case_ && detail_ == other.detail_; }

private:
    Case case_;
    std::string detail_;
};

const char* name(UpdateError::Case c);

}  // namespace orvo
