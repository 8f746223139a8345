/*
 * Checks a store that keeps one private key per service and account pair: an absent item loads as
 * nullopt, a saved one comes back unchanged, and a second save is refused. The store tests share
 * one daemon, started before the first and deleted after the last, so each works under its own
 * account name to stay clear of items another test saved. The error type is tested apart, without
 * the daemon.
 */
#include <gtest/gtest.h>

#include "protocol/secure/keychain_identity_store.h"
#include "support/secret_service_daemon.h"

namespace orvo {
namespace {

// One private Secret Service for the whole suite: libsecret binds to the session bus
// once per process.
class KeychainIdentityStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon_ = new test::SecretServiceDaemon(); }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    static test::SecretServiceDaemon* daemon_;
};

test::SecretServiceDaemon* KeychainIdentityStoreTest::daemon_ = nullptr;

TEST_F(KeychainIdentityStoreTest, MissingItemLoadsAsNothing) {
    EXPECT_EQ(KeychainIdentityStore("app.orvowindow.test", "nobody").load(), std::nullopt);
}

TEST_F(KeychainIdentityStoreTest, SavesOnceAndNeverReplaces) {
    const KeychainIdentityStore store("app.orvowindow.test", "host");
    const Bytes key(32, 0x42);
    store.save(key);
    EXPECT_EQ(store.load(), key);
    try {
        store.save(Bytes(32, 0x43));
        // Reached only if save returns; FAIL leaves the test by return, so the catch below cannot
        // swallow it.
        FAIL() << "a second save replaced the item";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), KeychainError::duplicateItem);
        EXPECT_EQ(e.description(), "Keychain error -25299");
    }
    // The refused save must leave the 0x42 bytes in place.
    EXPECT_EQ(store.load(), key);
    // Items are told apart by service and account.
    EXPECT_EQ(KeychainIdentityStore("app.orvowindow.test", "other").load(), std::nullopt);
    EXPECT_EQ(KeychainIdentityStore("app.orvowindow.other", "host").load(), std::nullopt);
}

TEST_F(KeychainIdentityStoreTest, BacksLoadOrCreate) {
    const KeychainIdentityStore store("app.orvowindow.test", "identity");
    const Identity first = Identity::loadOrCreate(store);
    EXPECT_EQ(store.load(), first.privateKey().rawRepresentation());
    // A key generated anew here would have a different public key, so equality shows that the
    // stored one was read.
    EXPECT_EQ(Identity::loadOrCreate(store).publicKey(), first.publicKey());
}

TEST(KeychainError, TextCarriesTheSignedStatus) {
    EXPECT_STREQ(KeychainError(-25300).what(), "Keychain error -25300");
    EXPECT_EQ(KeychainError(7).description(), "Keychain error 7");
    EXPECT_EQ(KeychainError(-1), KeychainError(-1));
}

}  // namespace
}  // namespace orvo
