/*
 * Loads the host's private key from a store or creates and saves one, derives short fingerprints
 * from public key bytes, and implements the store that uses a single file. Creation hinges on load
 * telling an absent key apart from an unreadable one: only absence leads to a new key, while an
 * error ends the call. Copies of the raw key made on the way are wiped once they have been used.
 */
#include "protocol/secure/identity.h"

#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "protocol/secure/digest.h"

namespace orvo {

namespace fs = std::filesystem;

// MARK: fingerprints

std::string Identity::fingerprint(ByteView bytes) {
    const Sha256Digest digest = sha256(bytes);
    // The first 8 bytes in four groups of four digits.
    std::string out = hex(ByteView(digest.data(), 8));
    // Blanks go in from the right, at 12, 8 and 4, so that an insertion does not shift the
    // positions still to come: "ba7816bf8f01cfea" becomes "ba78 16bf 8f01 cfea".
    for (std::size_t at = 12; at > 0; at -= 4) out.insert(at, 1, ' ');
    return out;
}

std::string Identity::compactFingerprint(ByteView bytes) {
    std::string text = fingerprint(bytes);
    std::erase(text, ' ');
    return text;
}

namespace {

// Wipes a copy of secret key bytes when it goes out of scope.
struct WipeOnExit {
    // A reference, so the guard must be declared after the bytes it wipes; it is then destroyed
    // before them, also when an exception passes through.
    Bytes& bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Identity Identity::loadOrCreate(const IdentityStore& store) {
    if (std::optional<Bytes> stored = store.load()) {
        WipeOnExit wipe{*stored};
        return Identity(X25519PrivateKey::fromRaw(*stored));
    }
    X25519PrivateKey key = X25519PrivateKey::generate();
    Bytes raw = key.rawRepresentation();
    WipeOnExit wipe{raw};
    // If saving throws, the new key is dropped, so no identity is used that the next start could
    // not load.
    store.save(raw);
    return Identity(std::move(key));
}

// MARK: file store

namespace {

// The default argument reads errno at the point of the call, so nothing that may change errno
// should come between the failed system call and this one.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err = errno) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::optional<Bytes> FileIdentityStore::load() const {
    Fd fd(::open(url_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file counts as no key. Treating, say, a permission error the same way
        // would make loadOrCreate generate a new identity.
        if (errno == ENOENT) return std::nullopt;
        fail("cannot open identity key", url_);
    }
    Bytes data;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            OPENSSL_cleanse(data.data(), data.size());
            fail("cannot read identity key", url_);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return data;
}

// Replaced atomically and durably: a reader or a crash finds the old key or the new one whole.
void FileIdentityStore::save(ByteView key) const {
    try {
        writeFileAtomically(url_, key);
    } catch (const std::system_error& e) {
        throw fs::filesystem_error(e.what(), url_, e.code());
    }
}

}  // namespace orvo
