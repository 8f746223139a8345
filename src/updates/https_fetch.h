#pragma once
// Blocking HTTPS downloads over libcurl for the updater (run it on the compute pool).
// Only https:// is spoken, also after a redirect; the body is bounded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvo {

struct HttpsOptions {
    std::string userAgent;
    // Certificate authorities to trust instead of the system's (tests, private mirrors).
    std::optional<std::filesystem::path> caFile;
    long connectTimeoutSeconds = 15;
    // The transfer fails when it stays below 1 byte a second for this long.
    long stallSeconds = 60;
};

// Fetches `url` into memory. Throws UpdateError: notHttps for any other scheme (before
// anything is sent), tooLarge past `limit` bytes, fetchFailed for network and HTTP errors.
std::string fetchText(const std::string& url, const HttpsOptions& options, std::uint64_t limit);

// Fetches `url` into a new file at `destination` (0600), at most `limit` bytes. Throws as
// fetchText; a partial file is removed.
void fetchFile(const std::string& url, const HttpsOptions& options, std::uint64_t limit,
               const std::filesystem::path& destination);

// `url` with "name=value" appended as a query parameter, both escaped.
std::string withQueryParameter(const std::string& url, const std::string& name, const std::string& value);

bool isHttpsUrl(const std::string& url);

}  // namespace orvo
