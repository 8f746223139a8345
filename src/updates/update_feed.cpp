/*
 * Reads the JSON feed into an UpdateFeed and checks its Ed25519 signature. parse() settles the
 * form of the fields and verifies nothing, so a caller has to ask signedBy() before acting on
 * them. signedBy() rebuilds the signed text with statement() from the parsed fields, not from the
 * document as received.
 */
#include "updates/update_feed.h"

#include <sys/utsname.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "protocol/wire/json.h"
#include "updates/update_error.h"

namespace orvo {
namespace {

// Versions are shown in the UI and the log; keep them short and printable.
bool plainText(std::string_view s, std::size_t limit) {
    // The range 0x21 to 0x7e leaves out space and newline, so neither version nor arch can add a
    // line of its own to statement().
    if (s.empty() || s.size() > limit) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Takes digits of either case, two to a byte: "a3" gives 10 * 16 + 3 = 163. The length is checked
// first, so the loop never indexes past the end.
template <std::size_t N>
std::array<std::uint8_t, N> fromHex(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (text.size() != 2 * N) throw UpdateError(UpdateError::Case::badFeed, "sha256 is not 64 hex digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw UpdateError(UpdateError::Case::badFeed, "sha256 is not 64 hex digits");
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

UpdateFeed UpdateFeed::parse(std::string_view text) {
    UpdateFeed feed;
    std::string sha, signature;
    try {
        Json doc = json::parse(text);
        json::Object o(doc);
        feed.version = o.get<std::string>("version");
        feed.build = o.get<std::uint64_t>("build");
        feed.arch = o.get<std::string>("arch");
        feed.url = o.get<std::string>("url");
        feed.size = o.get<std::uint64_t>("size");
        sha = o.get<std::string>("sha256");
        signature = o.get<std::string>("signature");
    } catch (const UpdateError&) {
        throw;
    } catch (const std::exception& e) {
        throw UpdateError(UpdateError::Case::badFeed, e.what());
    }
    if (!plainText(feed.version, 64)) throw UpdateError(UpdateError::Case::badFeed, "version is not a short printable text");
    if (!plainText(feed.arch, 32)) throw UpdateError(UpdateError::Case::badFeed, "arch is not a short printable text");
    feed.sha256 = fromHex<32>(sha);
    auto sig = base64Decode(signature);
    // The copy below writes into a fixed 64-byte array, so the length must match first.
    if (!sig || sig->size() != feed.signature.size())
        throw UpdateError(UpdateError::Case::badFeed, "signature is not 64 bytes of Base64");
    std::copy(sig->begin(), sig->end(), feed.signature.begin());
    return feed;
}

// Every byte counts, the last newline included: the signer must have signed the same text. The
// hash is written from its bytes, so the case of the feed's digits plays no part.
std::string UpdateFeed::statement() const {
    return fmt::format("orvo-window-host update\nversion={}\nbuild={}\narch={}\nsize={}\nsha256={}\n", version, build,
                       arch, size, hex(sha256));
}

bool UpdateFeed::signedBy(ByteView publicKey) const {
    if (publicKey.size() != 32) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    // Ed25519 takes no separate digest, so none is named and the text goes in with one call.
    // Failure may be 0 or negative, hence the comparisons with 1.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
        std::string text = statement();
        ok = EVP_DigestVerify(ctx, signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::string_view thisArchitecture() {
    // Built once and kept until the program ends, so the returned view stays valid.
    static const std::string arch = [] {
        utsname u{};
        if (uname(&u) != 0) return std::string("unknown");
        return std::string(u.machine);
    }();
    return arch;
}

}  // namespace orvo
