#include "protocol/secure/secure_framer.h"

#include <algorithm>

#include "protocol/wire/wire_error.h"

namespace orvo {

namespace {

std::size_t readLength16(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }

std::size_t readLength32(const std::uint8_t* p) {
    return (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
}

}  // namespace

SecureFramer::SecureFramer(NoiseCipherState send, NoiseCipherState receive)
    : send_(std::move(send)), receive_(std::move(receive)) {
    // Records without a key would travel in the clear.
    if (!send_.hasKey() || !receive_.hasKey()) throw Noise::Failure::wrongState();
}

Bytes SecureFramer::seal(ByteView message) {
    if (message.size() > maxMessageSize) throw WireError::tooLarge();
    const std::uint8_t prefix[4] = {
        std::uint8_t(message.size() >> 24), std::uint8_t(message.size() >> 16),
        std::uint8_t(message.size() >> 8), std::uint8_t(message.size())};
    const std::size_t framed = 4 + message.size();
    const std::size_t records = (framed + maxRecordPlaintext - 1) / maxRecordPlaintext;

    Bytes out;
    out.reserve(framed + recordOverhead * records);
    Aes256Gcm& aead = *send_.aead_;
    std::size_t at = 0;  // position in the framed plaintext
    while (at < framed) {
        const std::size_t chunk = std::min(maxRecordPlaintext, framed - at);
        const auto nonce = send_.nextNonce();
        const std::size_t start = out.size();
        // Grown record by record so the bytes are still in cache when encrypted over.
        out.resize(start + 2 + chunk + NoiseCipherState::tagSize);
        std::uint8_t* p = out.data() + start;
        const std::size_t sealed = chunk + NoiseCipherState::tagSize;
        p[0] = std::uint8_t(sealed >> 8);
        p[1] = std::uint8_t(sealed);
        p += 2;
        aead.beginSeal(nonce, {});
        std::size_t bodyFrom = at;
        std::size_t bodyLen = chunk;
        if (at == 0) {
            aead.sealPart(ByteView(prefix, 4), p);
            p += 4;
            bodyFrom = 0;
            bodyLen = chunk - 4;
        } else {
            bodyFrom = at - 4;
        }
        aead.sealPart(message.subspan(bodyFrom, bodyLen), p);
        aead.finishSeal(p + bodyLen);
        ++send_.nonce_;
        at += chunk;
    }
    return out;
}

std::vector<Bytes> SecureFramer::open(ByteView bytes) {
    std::vector<Bytes> out;
    ByteView in = bytes;

    // First finish the record whose start an earlier call kept.
    if (!recordBuffer_.empty()) {
        auto fillTo = [&](std::size_t want) {
            if (recordBuffer_.size() >= want) return true;
            std::size_t k = std::min(want - recordBuffer_.size(), in.size());
            recordBuffer_.insert(recordBuffer_.end(), in.begin(), in.begin() + k);
            in = in.subspan(k);
            return recordBuffer_.size() == want;
        };
        if (!fillTo(2)) return out;
        if (!fillTo(2 + readLength16(recordBuffer_.data()))) return out;
        openRecord(ByteView(recordBuffer_).subspan(2), in.size(), out);
        recordBuffer_.clear();
    }

    // Then every complete record of this receive, in place.
    std::size_t pos = 0;
    while (in.size() - pos >= 2) {
        const std::size_t length = readLength16(in.data() + pos);
        if (in.size() - pos < 2 + length) break;
        const std::size_t after = in.size() - pos - 2 - length;
        openRecord(in.subspan(pos + 2, length), after, out);
        pos += 2 + length;
    }
    if (pos < in.size()) recordBuffer_.assign(in.begin() + pos, in.end());
    return out;
}

// Decrypts one record straight into the message it belongs to. Nothing decrypted is
// acted on before the tag verifies: a body completed here is returned only by a call
// that does not throw, and an oversize prefix is reported after authentication.
void SecureFramer::openRecord(ByteView sealed, std::size_t remainingInput, std::vector<Bytes>& out) {
    const auto nonce = receive_.nextNonce();
    if (sealed.size() < NoiseCipherState::tagSize) throw Noise::Failure::malformedMessage();
    const std::size_t n = sealed.size() - NoiseCipherState::tagSize;
    Aes256Gcm& aead = *receive_.aead_;
    aead.beginOpen(nonce, {});
    const std::uint8_t* p = sealed.data();
    std::size_t left = n;
    bool oversize = false;
    while (left > 0 && !oversize) takePlaintext(p, left, remainingInput, out, aead, oversize);
    // Past an oversize prefix the rest only needs to pass through for the tag.
    std::uint8_t discard[4096];
    while (left > 0) {
        std::size_t k = std::min(left, sizeof discard);
        aead.openPart(ByteView(p, k), discard);
        p += k;
        left -= k;
    }
    if (!aead.finishOpen(sealed.subspan(n))) throw Noise::Failure::decryptionFailed();
    ++receive_.nonce_;
    if (oversize) throw WireError::tooLarge();
}

void SecureFramer::takePlaintext(const std::uint8_t*& p, std::size_t& left, std::size_t remainingInput,
                                 std::vector<Bytes>& out, Aes256Gcm& aead, bool& oversize) {
    if (!inBody_) {
        const std::size_t k = std::min(4 - prefixHave_, left);
        aead.openPart(ByteView(p, k), prefix_.data() + prefixHave_);
        prefixHave_ += k;
        p += k;
        left -= k;
        if (prefixHave_ < 4) return;
        prefixHave_ = 0;
        const std::size_t length = readLength32(prefix_.data());
        if (length > maxMessageSize) {
            oversize = true;
            return;
        }
        bodyLength_ = length;
        body_ = Bytes();
        inBody_ = true;
    } else {
        const std::size_t k = std::min(bodyLength_ - body_.size(), left);
        const std::size_t have = body_.size();
        if (have + k > body_.capacity()) {
            // Room for what has arrived (this record and the rest of this receive) or
            // twice the current room, never more than the announced length: a length
            // alone never reserves memory.
            const std::size_t arrived = have + left + remainingInput;
            body_.reserve(std::max(have + k, std::min(bodyLength_, std::max(arrived, 2 * body_.capacity()))));
        }
        body_.resize(have + k);
        aead.openPart(ByteView(p, k), body_.data() + have);
        p += k;
        left -= k;
    }
    if (body_.size() == bodyLength_) {
        out.push_back(std::move(body_));
        body_ = Bytes();
        inBody_ = false;
    }
}

}  // namespace orvo
