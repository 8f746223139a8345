#include "protocol/secure/identity.h"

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
    static const char hex[] = "0123456789abcdef";
    const Sha256Digest digest = sha256(bytes);
    std::string out;
    out.reserve(19);
    for (int i = 0; i < 8; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(' ');
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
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
    store.save(raw);
    return Identity(std::move(key));
}

// MARK: file store

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err = errno) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

// Creates every missing folder on the way to dir, each 0700; existing ones are fine.
void createFolders(const fs::path& dir) {
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail("not a folder", dir, ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail("cannot inspect folder", dir);
    if (dir.has_parent_path() && dir.parent_path() != dir) createFolders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", dir);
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

// A temporary file beside the target, 0600 from creation, written and flushed to
// disk, renamed over the target, then the folder flushed so the rename lasts.
void FileIdentityStore::save(ByteView key) const {
    const fs::path dir = url_.has_parent_path() ? url_.parent_path() : fs::path(".");
    createFolders(dir);
    std::string temp = (dir / ("." + url_.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) fail("cannot create temporary file", temp);
    auto removeTemp = [&](const std::string& what) {
        int err = errno;
        ::unlink(temp.c_str());
        fail(what, temp, err);
    };
    if (::fchmod(fd.get(), 0600) != 0) removeTemp("cannot set permissions");
    std::size_t done = 0;
    while (done < key.size()) {
        ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            removeTemp("cannot write identity key");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) removeTemp("cannot flush identity key");
    if (::close(fd.release()) != 0) removeTemp("cannot close identity key");
    if (::rename(temp.c_str(), url_.c_str()) != 0) removeTemp("cannot replace identity key");
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) fail("cannot flush folder", dir);
}

}  // namespace orvo
