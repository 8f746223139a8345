/*
 * Checks fingerprint texts and pairing codes against fixed values, then key loading against a
 * store in memory and against real files. The store in memory can be told to hold a key, hold
 * nothing or throw, so each way through loadOrCreate is reached without a disk. The file tests
 * take the same path through FileIdentityStore in temporary folders, and read modes and bytes back
 * with their own helpers rather than through the store.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "protocol/secure/identity.h"
#include "protocol/secure/pairing.h"
#include "secure_test_helpers.h"
#include "support/paths.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::failureOf;
using test::fromHex;

// MARK: fingerprints and pairing code

TEST(Identity, FingerprintTexts) {
    struct Row {
        Bytes input;
        const char* fingerprint;
        const char* compact;
    };
    // The expected texts are the first 8 bytes of the input's SHA-256 in hex: the hash of "abc"
    // starts ba7816bf8f01cfea, grouped by four digits in one form and unbroken in the other.
    const Row rows[] = {
        {bytesOf("abc"), "ba78 16bf 8f01 cfea", "ba7816bf8f01cfea"},
        {Bytes(), "e3b0 c442 98fc 1c14", "e3b0c44298fc1c14"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fingerprint);
        EXPECT_EQ(Identity::fingerprint(row.input), row.fingerprint);
        EXPECT_EQ(Identity::compactFingerprint(row.input), row.compact);
    }
    // A fresh key has no known fingerprint, so only its shape is checked, and that it is taken
    // over the raw public key.
    const Identity identity(X25519PrivateKey::generate());
    EXPECT_TRUE(std::regex_match(identity.fingerprint(), std::regex("[0-9a-f]{4}( [0-9a-f]{4}){3}")));
    EXPECT_EQ(identity.fingerprint(), Identity::fingerprint(identity.privateKey().publicKey().raw()));
    EXPECT_EQ(identity.publicKey().size(), 32u);
}

TEST(Pairing, CodeIsSixDigitsWithABlankAndLeadingZeros) {
    struct Row {
        Bytes hash;
        const char* code;
    };
    // The middle row gives the number 36393, which must be padded to six digits before the blank
    // goes in. The last shows that an empty hash still yields a code.
    const Row rows[] = {
        {Bytes(32, 0), "510 952"},
        {Bytes(32, 2), "036 393"},  // a remainder below 100,000
        {Bytes(), "393 524"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(Pairing::code(row.hash), row.code);
    }
}

TEST(Pairing, BothEndsOfAHandshakeShowTheSameCode) {
    auto first = test::completedHandshake();
    auto second = test::completedHandshake();
    EXPECT_EQ(Pairing::code(first.initiator.handshakeHash()), Pairing::code(first.responder.handshakeHash()));
    // Compares hashes, not codes: two different hashes can share one of the million possible
    // codes, which would fail the test by chance.
    EXPECT_NE(first.initiator.handshakeHash(), second.initiator.handshakeHash());
}

// MARK: load or create

// A store in memory, to drive loadOrCreate through each outcome.
struct MemoryStore : IdentityStore {
    // Mutable because the interface declares save const, yet it has to record the key here.
    mutable std::optional<Bytes> stored;
    bool failLoad = false;
    bool failSave = false;
    mutable int saves = 0;
    std::optional<Bytes> load() const override {
        if (failLoad) throw std::runtime_error("load failed");
        return stored;
    }
    void save(ByteView key) const override {
        // Throws before the count and the assignment, so a failed save leaves both as they were.
        if (failSave) throw std::runtime_error("save failed");
        ++saves;
        stored = Bytes(key.begin(), key.end());
    }
};

TEST(Identity, LoadOrCreateOutcomes) {
    const Bytes known = fromHex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
    struct Row {
        const char* name;
        std::function<void(MemoryStore&)> prepare;
        std::string failure;  // "" when it returns a key
    };
    const Row rows[] = {
        {"stored key is used", [&](MemoryStore& s) { s.stored = known; }, ""},
        {"nothing stored makes and saves a key", [](MemoryStore&) {}, ""},
        {"31 stored bytes", [&](MemoryStore& s) { s.stored = Bytes(known.begin(), known.end() - 1); }, "Crypto.invalidKey"},
        {"33 stored bytes", [&](MemoryStore& s) { s.stored = known; s.stored->push_back(0); }, "Crypto.invalidKey"},
        {"load error", [](MemoryStore& s) { s.failLoad = true; }, "load failed"},
        {"save error", [](MemoryStore& s) { s.failSave = true; }, "save failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryStore store;
        row.prepare(store);
        // Taken after prepare, so it holds what loadOrCreate finds: a key, bytes of a wrong size,
        // or nothing.
        const auto before = store.stored;
        std::optional<Identity> identity;
        std::string failure;
        try {
            identity = Identity::loadOrCreate(store);
            failure = "";
        } catch (const CryptoError& e) {
            // The prefix keeps a rejected key apart from the store's own errors, whose texts are
            // compared as they are.
            failure = "Crypto." + describe(e.kind());
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, row.failure);
        // A failing row has no identity, so it must not reach the dereferences below.
        if (!row.failure.empty()) {
            EXPECT_EQ(store.stored, before);  // nothing overwritten
            continue;
        }
        ASSERT_TRUE(store.stored);
        EXPECT_EQ(identity->privateKey().rawRepresentation(), *store.stored);
        EXPECT_EQ(store.saves, before ? 0 : 1);  // a stored key is never saved again
    }
}

// MARK: file store

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

Bytes contentsOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FileIdentityStore, CreatesFoldersAndAPrivateKeyFileOnce) {
    const test::TempDir root("identity");
    const fs::path url = root / "Orvo Window Host" / "nested" / "identity.key";
    // The mask belongs to the whole process, so it is put back right after the call.
    const mode_t oldMask = ::umask(0);  // the modes must not depend on the caller's mask
    const Identity first = Identity::loadOrCreate(FileIdentityStore(url));
    ::umask(oldMask);

    EXPECT_EQ(contentsOf(url), first.privateKey().rawRepresentation());
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(modeOf(url.parent_path()), 0700u);
    EXPECT_EQ(modeOf(url.parent_path().parent_path()), 0700u);
    // Only the key file is left behind: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), fs::directory_iterator()), 1);

    // A new store object on the same path, so an equal key can only have come from the file.
    const Identity second = Identity::loadOrCreate(FileIdentityStore(url));
    EXPECT_EQ(second.publicKey(), first.publicKey());
}

TEST(FileIdentityStore, KeepsAnExistingFolderAndReplacesTheFileWhole) {
    const test::TempDir root("identity");
    // Differs from the 0700 given to created folders, so a changed mode would show.
    fs::permissions(root, fs::perms(0755));
    const FileIdentityStore store(root / "identity.key");
    store.save(Bytes(32, 1));
    store.save(Bytes(32, 2));
    EXPECT_EQ(*store.load(), Bytes(32, 2));
    EXPECT_EQ(modeOf(root), 0755u);
}

TEST(FileIdentityStore, KeyFileOfWrongSizeThrowsAndStaysUnchanged) {
    const test::TempDir root("identity");
    for (std::size_t size : {31u, 33u}) {
        SCOPED_TRACE(size);
        const fs::path url = root / ("identity-" + std::to_string(size) + ".key");
        // Two hex digits make one byte: size 31 gives 62 digits and 31 bytes of 0xaa.
        const Bytes original = test::fromHex(std::string(2 * size, 'a'));
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before it is loaded.
        std::ofstream(url, std::ios::binary).write(reinterpret_cast<const char*>(original.data()), size);
        EXPECT_EQ(failureOf([&] { Identity::loadOrCreate(FileIdentityStore(url)); }), "Crypto.invalidKey");
        EXPECT_EQ(contentsOf(url), original);
    }
}

TEST(FileIdentityStore, FileSystemFailuresThrow) {
    const test::TempDir root("identity");
    // A missing file counts as nothing stored, while a folder at that path is an error.
    EXPECT_EQ(FileIdentityStore(root / "missing.key").load(), std::nullopt);
    fs::create_directory(root / "a-folder");
    EXPECT_THROW(FileIdentityStore(root / "a-folder").load(), fs::filesystem_error);
    // A regular file where a parent folder is needed, so the key's folder cannot be created.
    std::ofstream(root / "a-file") << "x";
    EXPECT_THROW(FileIdentityStore(root / "a-file" / "identity.key").save(Bytes(32)), fs::filesystem_error);
    EXPECT_THROW(Identity::loadOrCreate(FileIdentityStore(root / "a-file" / "identity.key")), fs::filesystem_error);
}

}  // namespace
}  // namespace orvo
