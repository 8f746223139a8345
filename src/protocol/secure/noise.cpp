/*
 * Runs one end of the handshake: every key and ciphertext that crosses the wire is mixed into a
 * running hash, every shared secret into a chaining key, which finally splits into one cipher
 * state per direction. The handshake drives the symmetric state, which owns the cipher state and
 * passes the hash as associated data. Both ends must therefore mix the same values in the same
 * order, or the next decryption fails. step_ advances only after a whole message, but a throw
 * midway leaves hash and keys already changed, so a handshake that threw cannot be resumed.
 */
#include "protocol/secure/noise.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "protocol/secure/crypto_error.h"

namespace orvo {

std::string describe(Noise::Failure::Case c) {
    switch (c) {
    case Noise::Failure::Case::malformedMessage: return "malformedMessage";
    case Noise::Failure::Case::decryptionFailed: return "decryptionFailed";
    case Noise::Failure::Case::nonceExhausted: return "nonceExhausted";
    case Noise::Failure::Case::wrongState: return "wrongState";
    }
    return "unknown";
}

Noise::Failure::Failure(Case c) : Error(fmt::format("Noise.Failure.{}", describe(c))), case_(c) {}

// MARK: cipher state

NoiseCipherState::NoiseCipherState(ByteView key, std::uint64_t nonce) : aead_(std::in_place, key), nonce_(nonce) {}

// Four zero bytes, then the counter in big-endian order: n = 258 puts 1 in byte 10 and 2 in byte
// 11.
Aes256Gcm::Nonce NoiseCipherState::gcmNonce(std::uint64_t n) {
    Aes256Gcm::Nonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return nonce;
}

Aes256Gcm::Nonce NoiseCipherState::nextNonce() const {
    // Stops before the counter could wrap to 0 and repeat nonces under the same key.
    if (nonce_ == maxNonce) throw Noise::Failure::nonceExhausted();
    return gcmNonce(nonce_);
}

Bytes NoiseCipherState::encrypt(ByteView ad, ByteView plaintext) {
    if (!aead_) return Bytes(plaintext.begin(), plaintext.end());
    auto nonce = nextNonce();
    Bytes out(plaintext.size() + tagSize);
    aead_->seal(nonce, ad, plaintext, out.data());
    ++nonce_;
    return out;
}

Bytes NoiseCipherState::decrypt(ByteView ad, ByteView ciphertext) {
    if (!aead_) return Bytes(ciphertext.begin(), ciphertext.end());
    auto nonce = nextNonce();
    // Must precede the subtraction below, which is unsigned and would wrap to a huge size. Exactly
    // 16 bytes is valid and gives an empty plaintext.
    if (ciphertext.size() < tagSize) throw Noise::Failure::malformedMessage();
    Bytes out(ciphertext.size() - tagSize);
    if (!aead_->open(nonce, ad, ciphertext, out.data())) {
        // Wipes whatever was written before the tag failed, so unauthenticated plaintext does not
        // linger in freed memory.
        OPENSSL_cleanse(out.data(), out.size());
        throw Noise::Failure::decryptionFailed();
    }
    ++nonce_;
    return out;
}

// MARK: symmetric state

NoiseSymmetricState::NoiseSymmetricState(std::string_view protocolName) {
    ByteView name(reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size());
    // A name that fits is copied and keeps the array's zero bytes behind it: the 28 characters of
    // Noise::protocolName leave 4 zeros. Only a longer name is hashed.
    if (name.size() <= handshakeHash_.size())
        std::copy(name.begin(), name.end(), handshakeHash_.begin());
    else
        handshakeHash_ = sha256(name);
    chainingKey_ = handshakeHash_;
}

// The input is condensed into a temporary key, which then produces both outputs. The second covers
// the first plus a different byte, so the two differ even for the empty input that split() passes.
std::pair<Sha256Digest, Sha256Digest> NoiseSymmetricState::hkdf2(ByteView chainingKey, ByteView input) {
    static const std::uint8_t one = 0x01, two = 0x02;
    Sha256Digest temp = hmacSha256(chainingKey, {input});
    Sha256Digest out1 = hmacSha256(temp, {ByteView(&one, 1)});
    Sha256Digest out2 = hmacSha256(temp, {out1, ByteView(&two, 1)});
    OPENSSL_cleanse(temp.data(), temp.size());
    return {out1, out2};
}

void NoiseSymmetricState::mixHash(ByteView data) { handshakeHash_ = sha256({handshakeHash_, data}); }

void NoiseSymmetricState::mixKey(ByteView input) {
    auto [ck, k] = hkdf2(chainingKey_, input);
    chainingKey_ = ck;
    // The counter may restart at 0 because the key is new.
    cipher_ = NoiseCipherState(k, 0);
    OPENSSL_cleanse(k.data(), k.size());
}

Bytes NoiseSymmetricState::encryptAndHash(ByteView plaintext) {
    Bytes c = cipher_.encrypt(handshakeHash_, plaintext);
    mixHash(c);
    return c;
}

Bytes NoiseSymmetricState::decryptAndHash(ByteView ciphertext) {
    // Decrypts under the hash as it stood before this message, as the sender did. The ciphertext
    // is mixed in afterwards, not the plaintext, and a failed decryption throws before the hash
    // changes.
    Bytes p = cipher_.decrypt(handshakeHash_, ciphertext);
    mixHash(ciphertext);
    return p;
}

std::pair<NoiseCipherState, NoiseCipherState> NoiseSymmetricState::split() const {
    auto [k1, k2] = hkdf2(chainingKey_, {});
    std::pair<NoiseCipherState, NoiseCipherState> states{NoiseCipherState(k1, 0), NoiseCipherState(k2, 0)};
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
    return states;
}

// MARK: handshake

namespace {

// Removes the first n bytes of rest and returns them; malformedMessage when short.
ByteView take(ByteView& rest, std::size_t n) {
    if (rest.size() < n) throw Noise::Failure::malformedMessage();
    ByteView head = rest.first(n);
    rest = rest.subspan(n);
    return head;
}

X25519PublicKey publicKeyFrom(ByteView raw) {
    if (raw.size() != X25519PublicKey::size) throw Noise::Failure::malformedMessage();
    return X25519PublicKey::fromRaw(raw);
}

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

NoiseHandshake::NoiseHandshake(Role role, X25519PrivateKey localStatic, ByteView prologue, EphemeralMaker ephemeral)
    : role_(role),
      symmetric_(Noise::protocolName),
      localStatic_(std::move(localStatic)),
      makeEphemeral_(ephemeral ? std::move(ephemeral) : EphemeralMaker([] { return X25519PrivateKey::generate(); })) {
    // Mixed even when empty, since that still changes the hash. If the prologues differ, the
    // initiator notices when it decrypts the static key in the second message.
    symmetric_.mixHash(prologue);
}

bool NoiseHandshake::isMyTurn() const {
    if (role_ == Role::initiator) return step_ == 0 || step_ == 2;
    return step_ == 1;
}

bool NoiseHandshake::readsAt(int step) const {
    if (role_ == Role::initiator) return step == 1;
    return step == 0 || step == 2;
}

Bytes NoiseHandshake::handshakeHash() const {
    const auto& h = symmetric_.handshakeHash();
    return Bytes(h.begin(), h.end());
}

void NoiseHandshake::mixDh(const X25519PrivateKey* local, const std::optional<X25519PublicKey>& remote) {
    if (!local || !remote) throw Noise::Failure::wrongState();
    auto secret = local->sharedSecret(*remote);
    symmetric_.mixKey(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
}

Bytes NoiseHandshake::writeMessage(ByteView payload) {
    if (!isMyTurn()) throw Noise::Failure::wrongState();
    Bytes out;
    auto writeEphemeral = [&] {
        localEphemeral_ = makeEphemeral_();
        const auto& pub = localEphemeral_->publicKey().raw();
        append(out, pub);
        symmetric_.mixHash(pub);
    };
    auto writeStatic = [&] { append(out, symmetric_.encryptAndHash(localStatic_.publicKey().raw())); };

    if (step_ == 0) {  // initiator: e
        writeEphemeral();
    } else if (step_ == 1) {  // responder: e, ee, s, es
        writeEphemeral();
        // Gives the cipher its first key, so the static key written next travels encrypted.
        mixDh(ephemeral(), remoteEphemeral_);
        writeStatic();
        // Has to follow writeStatic(): the initiator can only compute this secret, from its
        // ephemeral key, once it has decrypted our static key.
        mixDh(&localStatic_, remoteEphemeral_);
    } else {  // initiator: s, se
        writeStatic();
        mixDh(&localStatic_, remoteEphemeral_);
    }
    // In the first message no key is set yet, so the payload goes out in the clear. Later even an
    // empty payload adds a 16-byte tag, which proves the keys mixed so far; with empty payloads
    // the messages are 32, 96 and 64 bytes.
    append(out, symmetric_.encryptAndHash(payload));
    ++step_;
    return out;
}

Bytes NoiseHandshake::readMessage(ByteView message) {
    if (step_ >= 3 || !readsAt(step_)) throw Noise::Failure::wrongState();
    ByteView rest = message;
    auto readEphemeral = [&] {
        ByteView e = take(rest, X25519PublicKey::size);
        remoteEphemeral_ = publicKeyFrom(e);
        symmetric_.mixHash(e);
    };
    auto readStatic = [&] {
        // 48 bytes, the key and its tag: a static key is read only after a key agreement has keyed
        // the cipher.
        ByteView s = take(rest, X25519PublicKey::size + NoiseCipherState::tagSize);
        remoteStatic_ = publicKeyFrom(symmetric_.decryptAndHash(s));
    };

    if (step_ == 0) {  // responder reads e
        readEphemeral();
    } else if (step_ == 1) {  // initiator reads e, ee, s, es
        readEphemeral();
        mixDh(ephemeral(), remoteEphemeral_);
        readStatic();
        mixDh(ephemeral(), remoteStatic_);
    } else {  // responder reads s, se
        readStatic();
        mixDh(ephemeral(), remoteStatic_);
    }
    // Everything left over is the payload; once the cipher is keyed, fewer than 16 bytes is
    // malformed.
    Bytes payload = symmetric_.decryptAndHash(rest);
    ++step_;
    return payload;
}

NoiseHandshake::Split NoiseHandshake::finish() const {
    if (step_ != 3) throw Noise::Failure::wrongState();
    auto [c1, c2] = symmetric_.split();
    // The first state carries initiator to responder, so the responder swaps the pair and each
    // end's send matches the other's receive.
    if (role_ == Role::initiator) return Split{std::move(c1), std::move(c2)};
    return Split{std::move(c2), std::move(c1)};
}

}  // namespace orvo
