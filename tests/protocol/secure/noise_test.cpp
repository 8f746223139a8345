/*
 * Tests the Noise XX handshake from both ends, then the cipher and symmetric states it is built
 * on. A handshake runs as three messages written in turn by initiator, responder and initiator,
 * each moving both ends' step() from 0 towards 3, after which finish() yields one cipher state per
 * direction. Vectors with fixed keys pin the exact bytes, while the failure tests use random keys
 * and check which error appears and often that the step or counter did not move. Counters advance
 * per successful operation, so the order of encrypt and decrypt calls matters throughout.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "protocol/secure/crypto_error.h"
#include "protocol/secure/noise.h"
#include "secure_test_helpers.h"
#include "support/paths.h"

namespace orvo {
namespace {

using test::bytesOf;
using test::failureOf;
using test::fromHex;
using test::toHex;
using Role = NoiseHandshake::Role;

// MARK: published vectors

const nlohmann::json& publishedVectors() {
    // Parsed once, on first use, and shared by the parameterized runs. If the lambda throws, the
    // static stays uninitialized and the next call tries again.
    static const nlohmann::json vectors = [] {
        std::ifstream in(test::testdataDir() / "noise" / "xx-25519-aesgcm-sha256.json");
        if (!in) throw std::runtime_error("Noise vectors missing");
        return nlohmann::json::parse(in).at("vectors");
    }();
    return vectors;
}

class PublishedVector : public ::testing::TestWithParam<std::size_t> {};

NoiseHandshake vectorEnd(const nlohmann::json& v, Role role) {
    const std::string side = role == Role::initiator ? "init_" : "resp_";
    // Captured by value below, because the handshake calls the generator after this function has
    // returned. Supplying a fixed ephemeral instead of a random one is what makes the ciphertext
    // reproducible.
    Bytes ephemeral = fromHex(v.at(side + "ephemeral").get<std::string>());
    return NoiseHandshake(role, X25519PrivateKey::fromRaw(fromHex(v.at(side + "static").get<std::string>())),
                          fromHex(v.at(side + "prologue").get<std::string>()),
                          [ephemeral] { return X25519PrivateKey::fromRaw(ephemeral); });
}

TEST_P(PublishedVector, HandshakeAndTransportMatchByteForByte) {
    const nlohmann::json& v = publishedVectors().at(GetParam());
    NoiseHandshake initiator = vectorEnd(v, Role::initiator);
    NoiseHandshake responder = vectorEnd(v, Role::responder);
    const auto& messages = v.at("messages");
    // Three handshake messages plus at least one transport message; with fewer, the transport loop
    // below would check nothing.
    ASSERT_GE(messages.size(), 4u);

    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("handshake message " + std::to_string(i));
        // Messages 0 and 2 come from the initiator, message 1 from the responder.
        NoiseHandshake& writer = i % 2 == 0 ? initiator : responder;
        NoiseHandshake& reader = i % 2 == 0 ? responder : initiator;
        const Bytes payload = fromHex(messages[i].at("payload").get<std::string>());
        const Bytes written = writer.writeMessage(payload);
        EXPECT_EQ(toHex(written), messages[i].at("ciphertext").get<std::string>());
        EXPECT_EQ(reader.readMessage(written), payload);
    }

    ASSERT_TRUE(initiator.isComplete());
    ASSERT_TRUE(responder.isComplete());
    auto publicOf = [&](const char* key) {
        return X25519PrivateKey::fromRaw(fromHex(v.at(key).get<std::string>())).publicKey();
    };
    EXPECT_EQ(initiator.remoteStatic(), publicOf("resp_static"));
    EXPECT_EQ(responder.remoteStatic(), publicOf("init_static"));
    EXPECT_EQ(initiator.handshakeHash(), responder.handshakeHash());
    // The hash is optional in a vector; without it, the two ends are still compared with each
    // other above.
    if (v.contains("handshake_hash")) {
        EXPECT_EQ(toHex(initiator.handshakeHash()), v.at("handshake_hash").get<std::string>());
    }

    NoiseHandshake::Split i = initiator.finish();
    NoiseHandshake::Split r = responder.finish();
    for (std::size_t m = 3; m < messages.size(); ++m) {
        SCOPED_TRACE("transport message " + std::to_string(m));
        // The alternation carries on from the handshake: message 3 is odd and so comes from the
        // responder, message 4 from the initiator. Each direction keeps its own counter, so the
        // messages of one direction must run in file order.
        NoiseCipherState& send = m % 2 == 0 ? i.send : r.send;
        NoiseCipherState& receive = m % 2 == 0 ? r.receive : i.receive;
        const Bytes payload = fromHex(messages[m].at("payload").get<std::string>());
        const Bytes sealed = send.encrypt({}, payload);
        EXPECT_EQ(toHex(sealed), messages[m].at("ciphertext").get<std::string>());
        EXPECT_EQ(receive.decrypt({}, sealed), payload);
    }
}

// These are indexes into the vector array. at() throws for an index past its end, so the file
// needs at least three entries.
INSTANTIATE_TEST_SUITE_P(Noise, PublishedVector, ::testing::Values(0u, 1u, 2u));

// MARK: this system's parameters

TEST(NoiseHandshake, EmptyPayloadsGiveFixedSizesAndMatchingStates) {
    auto pair = test::completedHandshake();
    // Message 1 is the bare 32-byte ephemeral key. Message 2 is an ephemeral (32), an encrypted
    // static key (32 + 16 tag) and the tag of the empty payload (16), 96 in all. Message 3 drops
    // the ephemeral: 48 + 16 = 64.
    EXPECT_EQ(pair.m1.size(), 32u);
    EXPECT_EQ(pair.m2.size(), 96u);
    EXPECT_EQ(pair.m3.size(), 64u);
    EXPECT_EQ(pair.initiator.handshakeHash(), pair.responder.handshakeHash());
    EXPECT_EQ(pair.initiator.remoteStatic(), pair.responderStatic.publicKey());
    EXPECT_EQ(pair.responder.remoteStatic(), pair.initiatorStatic.publicKey());

    auto i = pair.initiator.finish();
    auto r = pair.responder.finish();
    for (auto* c : {&i.send, &i.receive, &r.send, &r.receive}) EXPECT_EQ(c->nonce(), 0u);
    EXPECT_EQ(r.receive.decrypt({}, i.send.encrypt({}, bytesOf("to host"))), bytesOf("to host"));
    EXPECT_EQ(i.receive.decrypt({}, r.send.encrypt({}, bytesOf("to tablet"))), bytesOf("to tablet"));
    // The two directions use different keys.
    NoiseHandshake::Split again = pair.initiator.finish();
    // Both states of the new split stand at counter 0 and the associated data is the same, so only
    // a difference in keys can make this fail.
    EXPECT_THROW(again.receive.decrypt({}, again.send.encrypt({}, bytesOf("x"))), Noise::Failure);
}

TEST(NoiseHandshake, FinishRepeatsTheSameStates) {
    auto pair = test::completedHandshake();
    auto first = pair.initiator.finish();
    auto second = pair.initiator.finish();
    // AES-GCM is deterministic: equal ciphertexts for equal input mean that both splits hold the
    // same key and start at the same counter. finish() therefore neither uses up the handshake nor
    // advances its step.
    EXPECT_EQ(first.send.encrypt({}, bytesOf("same")), second.send.encrypt({}, bytesOf("same")));
    EXPECT_EQ(pair.initiator.step(), 3);
}

TEST(NoiseHandshake, PayloadInFirstMessageTravelsInTheClear) {
    NoiseHandshake initiator(Role::initiator, X25519PrivateKey::generate(), OrvoWire::prologue());
    NoiseHandshake responder(Role::responder, X25519PrivateKey::generate(), OrvoWire::prologue());
    const Bytes m1 = initiator.writeMessage(bytesOf("hello"));
    // 32 bytes of ephemeral key plus the 5 of "hello". No key has been agreed yet, so no tag is
    // added.
    ASSERT_EQ(m1.size(), 37u);
    EXPECT_EQ(Bytes(m1.end() - 5, m1.end()), bytesOf("hello"));
    EXPECT_EQ(responder.readMessage(m1), bytesOf("hello"));
    // The inner write runs first and its result is read by the other end; swapping these two lines
    // would break the turn order.
    initiator.readMessage(responder.writeMessage({}));
    responder.readMessage(initiator.writeMessage({}));
    EXPECT_EQ(initiator.handshakeHash(), responder.handshakeHash());
}

// MARK: failures

struct Ends {
    // Both ends start at step 0 with fresh random static keys and the same prologue, so a test's
    // own change is the only reason for them to disagree.
    NoiseHandshake initiator{Role::initiator, X25519PrivateKey::generate(), OrvoWire::prologue()};
    NoiseHandshake responder{Role::responder, X25519PrivateKey::generate(), OrvoWire::prologue()};
    // Message 2 of a fresh exchange, with the initiator waiting to read it.
    Bytes secondMessage() {
        // Uses up the first turn of both ends, so it can run only once on an Ends, and before any
        // other call on it.
        responder.readMessage(initiator.writeMessage({}));
        return responder.writeMessage({});
    }
};

TEST(NoiseHandshake, PrologueMismatchFailsAtTheResponderStaticKey) {
    NoiseHandshake initiator(Role::initiator, X25519PrivateKey::generate(), bytesOf("OrvoWindow/1"));
    NoiseHandshake responder(Role::responder, X25519PrivateKey::generate(), bytesOf("OrvoWindow/2"));
    responder.readMessage(initiator.writeMessage({}));
    // Message 1 carries no tag, so the differing prologues pass unnoticed there. They are mixed
    // into the handshake hash, which authenticates the encrypted static key in message 2, the
    // first place where the mismatch can show.
    const Bytes m2 = responder.writeMessage({});
    EXPECT_EQ(failureOf([&] { initiator.readMessage(m2); }), "Noise.decryptionFailed");
    EXPECT_EQ(initiator.step(), 1);
}

TEST(NoiseHandshake, ShortMessagesFailAtEachBoundary) {
    // All lengths short of the 32-byte ephemeral key; the refused read leaves the responder at
    // step 0, still waiting for message 1.
    for (std::size_t n = 0; n < 32; ++n) {
        SCOPED_TRACE("message 1 of " + std::to_string(n) + " bytes");
        Ends ends;
        EXPECT_EQ(failureOf([&] { ends.responder.readMessage(Bytes(n, 9)); }), "Noise.malformedMessage");
        EXPECT_EQ(ends.responder.step(), 0);
    }
    // From 32 on, the ephemeral key is complete, and the cut falls inside the encrypted static key
    // (bytes 32 to 79) or the payload tag (80 to 95).
    for (std::size_t n = 32; n < 96; ++n) {
        SCOPED_TRACE("message 2 of " + std::to_string(n) + " bytes");
        Ends ends;
        Bytes m2 = ends.secondMessage();
        m2.resize(n);
        EXPECT_EQ(failureOf([&] { ends.initiator.readMessage(m2); }), "Noise.malformedMessage");
    }
    // The edges of message 3: nothing at all, one byte short of the encrypted static key (47),
    // that key without the payload tag (48), and one byte short of the whole (63).
    for (std::size_t n : {0u, 47u, 48u, 63u}) {
        SCOPED_TRACE("message 3 of " + std::to_string(n) + " bytes");
        Ends ends;
        ends.initiator.readMessage(ends.secondMessage());
        Bytes m3 = ends.initiator.writeMessage({});
        m3.resize(n);
        EXPECT_EQ(failureOf([&] { ends.responder.readMessage(m3); }), "Noise.malformedMessage");
    }
}

TEST(NoiseHandshake, EveryAlteredByteOfMessageTwoFailsAuthentication) {
    // Bytes 0 to 31 are the ephemeral key, which has no tag of its own. Changing it alters the key
    // agreement and the hash, so the failure surfaces when the static key is opened.
    for (std::size_t at = 0; at < 96; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        Ends ends;
        Bytes m2 = ends.secondMessage();
        m2[at] ^= 0x01;
        EXPECT_EQ(failureOf([&] { ends.initiator.readMessage(m2); }), "Noise.decryptionFailed");
        EXPECT_EQ(ends.initiator.step(), 1);
    }
}

TEST(NoiseHandshake, OutOfTurnCallsFailWithWrongState) {
    struct Row {
        const char* name;
        // Each row gets a completed pair at step 3 and fresh ends at step 0, and uses just one of
        // the two.
        std::function<std::string(test::HandshakePair&, Ends&)> call;
    };
    const Row rows[] = {
        {"initiator writes twice",
         [](auto&, Ends& e) {
             // This write is legal and moves the initiator to step 1, where it has to read.
             e.initiator.writeMessage({});
             return failureOf([&] { e.initiator.writeMessage({}); });
         }},
        {"responder writes at step 0", [](auto&, Ends& e) { return failureOf([&] { e.responder.writeMessage({}); }); }},
        {"initiator reads at step 0", [](auto&, Ends& e) { return failureOf([&] { e.initiator.readMessage(Bytes(96)); }); }},
        {"responder reads twice",
         [](auto&, Ends& e) {
             e.responder.readMessage(e.initiator.writeMessage({}));
             return failureOf([&] { e.responder.readMessage(Bytes(32)); });
         }},
        {"initiator writes at step 3", [](auto& p, Ends&) { return failureOf([&] { p.initiator.writeMessage({}); }); }},
        {"responder writes at step 3", [](auto& p, Ends&) { return failureOf([&] { p.responder.writeMessage({}); }); }},
        {"initiator reads at step 3", [](auto& p, Ends&) { return failureOf([&] { p.initiator.readMessage(p.m2); }); }},
        {"responder reads at step 3", [](auto& p, Ends&) { return failureOf([&] { p.responder.readMessage(p.m3); }); }},
        {"finish at step 2",
         [](auto&, Ends& e) {
             // Reading message 2 brings the initiator to step 2, with message 3 still to be
             // written.
             e.initiator.readMessage(e.secondMessage());
             return failureOf([&] { e.initiator.finish(); });
         }},
        {"finish at step 0", [](auto&, Ends& e) { return failureOf([&] { e.responder.finish(); }); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto pair = test::completedHandshake();
        Ends ends;
        EXPECT_EQ(row.call(pair, ends), "Noise.wrongState");
        // A refused call must not move the step; for rows that work on ends, the pair is simply
        // untouched.
        EXPECT_EQ(pair.initiator.step(), 3);
        EXPECT_EQ(pair.responder.step(), 3);
    }
}

TEST(NoiseHandshake, LowOrderEphemeralFailsTheKeyAgreement) {
    // The point 0 and the point of order 8 with u = 1: X25519 with them gives all zeros.
    for (const Bytes& point : {Bytes(32, 0), [] { Bytes b(32, 0); b[0] = 1; return b; }()}) {
        SCOPED_TRACE(toHex(point));
        Ends atResponder;
        // Reading message 1 takes in the ephemeral key without any key agreement, so the bad point
        // is accepted here and fails only when message 2 is written.
        atResponder.responder.readMessage(point);
        EXPECT_EQ(failureOf([&] { atResponder.responder.writeMessage({}); }), "Crypto.keyAgreementFailed");
        EXPECT_EQ(atResponder.responder.step(), 1);

        Ends atInitiator;
        Bytes m2 = atInitiator.secondMessage();
        // Replaces the ephemeral key at the front of message 2; the initiator does its key
        // agreement while reading, so this time the read fails.
        std::copy(point.begin(), point.end(), m2.begin());
        EXPECT_EQ(failureOf([&] { atInitiator.initiator.readMessage(m2); }), "Crypto.keyAgreementFailed");
    }
}

// MARK: cipher state

TEST(NoiseCipherState, WithoutKeyPassesThrough) {
    NoiseCipherState state;
    EXPECT_FALSE(state.hasKey());
    EXPECT_EQ(state.encrypt(bytesOf("ad"), bytesOf("plain")), bytesOf("plain"));
    // Five bytes are fewer than a 16-byte tag, yet they pass: the length check applies only once a
    // key is set.
    EXPECT_EQ(state.decrypt(bytesOf("ad"), bytesOf("short")), bytesOf("short"));
    EXPECT_EQ(state.decrypt({}, {}), Bytes());
    EXPECT_EQ(state.nonce(), 0u);
}

TEST(NoiseCipherState, CounterRunsUpToTheLastUsableNonce) {
    const Bytes key(32, 7);
    // Noise reserves the counter value 2^64 - 1, which leaves UINT64_MAX - 1 as the last one
    // usable for a message.
    NoiseCipherState sender(key, UINT64_MAX - 1);
    NoiseCipherState receiver(key, UINT64_MAX - 1);
    const Bytes sealed = sender.encrypt({}, bytesOf("last"));
    EXPECT_EQ(sender.nonce(), UINT64_MAX);
    EXPECT_EQ(receiver.decrypt({}, sealed), bytesOf("last"));
    // At the reserved value, both directions refuse and the counter stays put. Wrapping to 0 would
    // reuse nonces under the same key.
    EXPECT_EQ(failureOf([&] { sender.encrypt({}, bytesOf("one more")); }), "Noise.nonceExhausted");
    EXPECT_EQ(failureOf([&] { receiver.decrypt({}, sealed); }), "Noise.nonceExhausted");
    EXPECT_EQ(sender.nonce(), UINT64_MAX);
    EXPECT_EQ(receiver.nonce(), UINT64_MAX);
}

TEST(NoiseCipherState, DecryptChecksLengthTagAndAssociatedData) {
    const Bytes key(32, 3);
    NoiseCipherState sender(key);
    const Bytes empty = sender.encrypt(bytesOf("h"), {});
    ASSERT_EQ(empty.size(), 16u);
    const Bytes record = sender.encrypt(bytesOf("h"), bytesOf("body"));

    NoiseCipherState receiver(key);
    // One byte less than a tag, so it is refused for its length before authentication comes into
    // question.
    EXPECT_EQ(failureOf([&] { receiver.decrypt(bytesOf("h"), Bytes(15)); }), "Noise.malformedMessage");
    EXPECT_EQ(failureOf([&] { receiver.decrypt(bytesOf("other"), empty); }), "Noise.decryptionFailed");
    // Neither failure used up a nonce. Had the counter moved, the genuine record on the next line,
    // sealed at counter 0, would no longer open.
    EXPECT_EQ(receiver.nonce(), 0u);
    EXPECT_EQ(receiver.decrypt(bytesOf("h"), empty), Bytes());
    // The record is 20 bytes, 4 of ciphertext and 16 of tag. The counter has to stay at 1 through
    // all 20 failures for the intact record to open afterwards.
    for (std::size_t at = 0; at < record.size(); ++at) {
        SCOPED_TRACE("altered byte " + std::to_string(at));
        Bytes tampered = record;
        tampered[at] ^= 0x80;
        EXPECT_EQ(failureOf([&] { receiver.decrypt(bytesOf("h"), tampered); }), "Noise.decryptionFailed");
        EXPECT_EQ(receiver.nonce(), 1u);
    }
    EXPECT_EQ(receiver.decrypt(bytesOf("h"), record), bytesOf("body"));
    EXPECT_EQ(receiver.nonce(), 2u);
}

TEST(NoiseCipherState, NonceIsFourZeroBytesThenTheBigEndianCounter) {
    // A record sealed at counter 1 opens under the 12-byte nonce 00..00 01.
    const Bytes key(32, 5);
    NoiseCipherState state(key, 1);
    const Bytes sealed = state.encrypt({}, bytesOf("n"));
    Aes256Gcm raw(key);
    Aes256Gcm::Nonce nonce{};
    nonce[11] = 1;
    // Sized beforehand because open writes through the bare pointer: 17 sealed bytes less the
    // 16-byte tag leave 1.
    Bytes plain(1);
    EXPECT_TRUE(raw.open(nonce, {}, sealed, plain.data()));
    EXPECT_EQ(plain, bytesOf("n"));
}

TEST(NoiseCipherState, KeyMustBe32Bytes) {
    EXPECT_THROW(NoiseCipherState(Bytes(31)), CryptoError);
    EXPECT_THROW(NoiseCipherState(Bytes(33)), CryptoError);
}

// MARK: symmetric state

TEST(NoiseSymmetricState, ShortNamesArePaddedLongNamesHashed) {
    NoiseSymmetricState ours(Noise::protocolName);
    Bytes padded = bytesOf(Noise::protocolName);
    // Zero padding up to the 32-byte hash length applies to names that fit in it. The resize would
    // cut a longer name, so this expectation relies on protocolName being at most 32 bytes.
    padded.resize(32, 0);
    EXPECT_EQ(Bytes(ours.handshakeHash().begin(), ours.handshakeHash().end()), padded);
    EXPECT_EQ(ours.chainingKey(), ours.handshakeHash());
    EXPECT_FALSE(ours.cipher().hasKey());

    // At 41 characters the name exceeds 32 bytes, so its SHA-256 becomes the initial hash.
    const std::string longName = "Noise_XXfallback+psk0_25519_AESGCM_SHA256";
    NoiseSymmetricState hashed(longName);
    EXPECT_EQ(hashed.handshakeHash(), sha256(bytesOf(longName)));
}

TEST(NoiseSymmetricState, Hkdf2IsHkdfSha256WithEmptyInfo) {
    // RFC 5869 test case 3 (no salt, no info): its first 42 output bytes.
    auto [out1, out2] = NoiseSymmetricState::hkdf2({}, Bytes(22, 0x0b));
    // HKDF output is a run of 32-byte blocks, so out1 followed by out2 is its first 64 bytes. The
    // 42 compared are all of out1 and the first 10 of out2.
    Bytes okm(64);
    std::copy(out1.begin(), out1.end(), okm.begin());
    std::copy(out2.begin(), out2.end(), okm.begin() + 32);
    okm.resize(42);
    EXPECT_EQ(toHex(okm),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace orvo
