#include "protocol/secure/secure_framer.h"

#include <algorithm>
#include <utility>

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

std::size_t SecureFramer::sealedSize(std::size_t size) {
    if (size > maxMessageSize) throw WireError::tooLarge();
    const std::size_t framed = 4 + size;
    const std::size_t records = (framed + maxRecordPlaintext - 1) / maxRecordPlaintext;
    return framed + recordOverhead * records;
}

Bytes SecureFramer::seal(ByteView message) {
    // The whole output at once, before anything is encrypted.
    Bytes out(sealedSize(message.size()));
    sealInto(std::span<const ByteView>(&message, 1), out.data());
    return out;
}

void SecureFramer::sealInto(std::span<const ByteView> parts, std::uint8_t* out) {
    std::size_t size = 0;
    for (ByteView part : parts) size += part.size();
    if (size > maxMessageSize) throw WireError::tooLarge();
    const std::uint8_t prefix[4] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                                    std::uint8_t(size)};
    // The framed plaintext is walked piece by piece: the prefix, then each part.
    ByteView piece(prefix, 4);
    std::size_t nextPart = 0;
    std::size_t left = 4 + size;
    Aes256Gcm& aead = *send_.aead_;
    while (left > 0) {
        const std::size_t chunk = std::min(maxRecordPlaintext, left);
        const auto nonce = send_.nextNonce();
        const std::size_t sealed = chunk + NoiseCipherState::tagSize;
        out[0] = std::uint8_t(sealed >> 8);
        out[1] = std::uint8_t(sealed);
        out += 2;
        aead.beginSeal(nonce, {});
        for (std::size_t need = chunk; need > 0;) {
            while (piece.empty()) piece = parts[nextPart++];
            const std::size_t k = std::min(need, piece.size());
            aead.sealPart(piece.first(k), out);
            piece = piece.subspan(k);
            out += k;
            need -= k;
        }
        aead.finishSeal(out);
        out += NoiseCipherState::tagSize;
        ++send_.nonce_;
        left -= chunk;
    }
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
        bodyHave_ = 0;
        // Recycled storage serves a body it does not dwarf.
        if (spareBody_.capacity() > 0 && spareBody_.capacity() <= 2 * length) body_ = std::exchange(spareBody_, Bytes());
        inBody_ = true;
    } else {
        const std::size_t k = std::min(bodyLength_ - bodyHave_, left);
        if (bodyHave_ + k > body_.size()) {
            if (bodyHave_ + k > body_.capacity()) {
                // Room for what has arrived (this record and the rest of this receive)
                // or twice the current room, never more than the announced length: a
                // length alone never reserves memory.
                const std::size_t arrived = bodyHave_ + left + remainingInput;
                body_.reserve(std::max(bodyHave_ + k,
                                       std::min(bodyLength_, std::max(arrived, 2 * body_.capacity()))));
            }
            body_.resize(bodyHave_ + k);
        }
        aead.openPart(ByteView(p, k), body_.data() + bodyHave_);
        bodyHave_ += k;
        p += k;
        left -= k;
    }
    if (bodyHave_ == bodyLength_) {
        body_.resize(bodyLength_);
        out.push_back(std::move(body_));
        body_ = Bytes();
        inBody_ = false;
    }
}

void SecureFramer::recycle(Bytes body) {
    // Its size stays: storage already written is not zero-filled again.
    if (body.capacity() <= keptBodyCapacity && body.capacity() > spareBody_.capacity()) spareBody_ = std::move(body);
}

}  // namespace orvo
