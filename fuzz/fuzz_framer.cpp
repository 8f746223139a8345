// SecureFramer::open on arbitrary receives. The first byte picks the mode, the second
// how many bytes after it choose where records and receives are cut:
// - raw: the rest is cut into receives and opened as it stands (records from nowhere);
// - sealed: the rest is a plaintext stream that a foreign writer seals into records cut
//   at fuzzed places; what open returns must equal the messages found by reading the
//   stream's length prefixes directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/secure/secure_framer.h"
#include "protocol/wire/wire_error.h"

using namespace orvo;

namespace {

const Bytes key(32, 0x5a);

struct Reader {
    const std::uint8_t* p;
    std::size_t left;
    std::size_t next(std::size_t limit) {
        if (left == 0 || limit == 0) return 0;
        std::size_t v = *p++;
        --left;
        return v % (limit + 1);
    }
};

// The messages a correct reader finds in a plaintext stream, and whether the stream
// announced a length above the limit.
std::vector<Bytes> messagesIn(ByteView stream, bool& oversize) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (stream.size() - at >= 4) {
        std::size_t m = (std::size_t(stream[at]) << 24) | (std::size_t(stream[at + 1]) << 16) |
                        (std::size_t(stream[at + 2]) << 8) | stream[at + 3];
        if (m > SecureFramer::maxMessageSize) {
            oversize = true;
            return out;
        }
        if (stream.size() - at - 4 < m) break;
        out.emplace_back(stream.begin() + at + 4, stream.begin() + at + 4 + m);
        at += 4 + m;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    SecureFramer framer{NoiseCipherState(key), NoiseCipherState(key)};
    // data[1] says how many of the following bytes choose the cuts; the rest is the stream.
    const std::size_t cutBytes = std::min<std::size_t>(data[1] % 64, size - 2);
    Reader cuts{data + 2, cutBytes};
    const ByteView rest(data + 2 + cutBytes, size - 2 - cutBytes);

    Bytes wire;
    bool oversize = false;
    std::vector<Bytes> expected;
    if (data[0] & 1) {
        wire.assign(rest.begin(), rest.end());
    } else {
        // Seal the stream in records of fuzzed plaintext sizes (0 included).
        NoiseCipherState writer(key);
        for (std::size_t at = 0; at < rest.size();) {
            std::size_t n = std::min(rest.size() - at, 1 + cuts.next(255) * 8);
            if (cuts.left > 0 && cuts.next(7) == 0) n = 0;  // an empty record now and then
            Bytes sealed = writer.encrypt({}, rest.subspan(at, n));
            wire.push_back(std::uint8_t(sealed.size() >> 8));
            wire.push_back(std::uint8_t(sealed.size()));
            wire.insert(wire.end(), sealed.begin(), sealed.end());
            at += n;
        }
        expected = messagesIn(rest, oversize);
    }

    std::vector<Bytes> got;
    bool failed = false;
    try {
        for (std::size_t at = 0; at < wire.size();) {
            std::size_t n = std::min(wire.size() - at, cuts.next(255) * 37 + 1);
            for (auto& body : framer.open(ByteView(wire).subspan(at, n))) got.push_back(std::move(body));
            at += n;
        }
    } catch (const Noise::Failure&) {
        failed = true;
    } catch (const WireError&) {
        failed = true;
    }
    if (!(data[0] & 1)) {
        // Genuine records never fail, except on an oversize length; every complete
        // message before it comes back in order.
        if (failed != oversize) std::abort();
        if (!oversize && got != expected) std::abort();
        if (oversize && (got.size() > expected.size() || !std::equal(got.begin(), got.end(), expected.begin())))
            std::abort();
    }
    return 0;
}
