/*
 * Downloads a body over HTTPS into a string or a new file. Both ways share one transfer routine,
 * which sets up libcurl and hands each received block to a sink; the sink counts bytes against the
 * limit and passes them to a callback that stores them. Afterwards the sink's flags and curl's
 * result code decide which UpdateError is thrown.
 */
#include "updates/https_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "updates/update_error.h"

namespace orvo {
namespace {

// curl_global_init must run once before other libcurl use, and call_once makes concurrent first
// downloads wait for it.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared between transfer() and the curl callback. put stores a block and
// returns false to stop the download.
struct Sink {
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool overflow = false;
    std::function<bool(const char*, std::size_t)> put;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // Checked before storing, so the stored body stays within the limit: with limit 10 and 8
    // received, a block of 2 passes and one of 3 aborts.
    if (sink->received + n > sink->limit) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->received += n;
    return sink->put(data, n) ? n : 0;
}

void transfer(const std::string& url, const HttpsOptions& options, Sink& sink) {
    if (!isHttpsUrl(url)) throw UpdateError(UpdateError::Case::notHttps, url);
    initOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw UpdateError(UpdateError::Case::fetchFailed, "curl_easy_init failed");
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Turns HTTP statuses of 400 and above into an error; otherwise the error page would be stored
    // as the body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
    // Refuses early when the server announces too large a body; onData still counts, since the
    // length may not be announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (options.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile->c_str());
    CURLcode rc = curl_easy_perform(c);
    // Tested before the general failure, because an abort from onData reaches here as a mere write
    // error.
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
        throw UpdateError(UpdateError::Case::tooLarge, fmt::format("{} is larger than {} bytes", url, sink.limit));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS) {
        // A redirect to another scheme ends here, before a byte of it is read.
        throw UpdateError(UpdateError::Case::notHttps, fmt::format("{}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
    }
    if (rc != CURLE_OK)
        throw UpdateError(UpdateError::Case::fetchFailed, fmt::format("{}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
}

}  // namespace

bool isHttpsUrl(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    // A bare scheme with nothing after it is refused too, and the size check keeps the loop inside
    // the string.
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

std::string fetchText(const std::string& url, const HttpsOptions& options, std::uint64_t limit) {
    std::string body;
    Sink sink;
    sink.limit = limit;
    sink.put = [&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
    };
    transfer(url, options, sink);
    return body;
}

void fetchFile(const std::string& url, const HttpsOptions& options, std::uint64_t limit,
               const std::filesystem::path& destination) {
    // O_EXCL refuses an existing file or link. The open stands before the try block, so the
    // cleanup there removes only a file created by this call.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw UpdateError(UpdateError::Case::installFailed,
                          fmt::format("cannot create {}: {}", destination.string(), std::strerror(errno)));
    bool writeFailed = false;
    Sink sink;
    sink.limit = limit;
    sink.put = [&](const char* data, std::size_t n) {
        while (n > 0) {
            // write may take only part of the block, so the loop moves on by what was taken and
            // repeats after an interrupting signal.
            ssize_t w = ::write(fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                writeFailed = true;
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    try {
        transfer(url, options, sink);
        if (writeFailed) throw UpdateError(UpdateError::Case::installFailed, "cannot write " + destination.string());
        // Success is reported only once the data has been flushed to the disk.
        if (::fsync(fd) != 0) throw UpdateError(UpdateError::Case::installFailed, "cannot sync " + destination.string());
    } catch (...) {
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(destination, ec);
        // A failed write makes transfer() throw fetchFailed; this replaces it with installFailed,
        // since the disk and not the network was the cause.
        if (writeFailed) throw UpdateError(UpdateError::Case::installFailed, "cannot write " + destination.string());
        throw;
    }
    ::close(fd);
}

std::string withQueryParameter(const std::string& url, const std::string& name, const std::string& value) {
    initOnce();
    auto escape = [](const std::string& s) {
        char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
        std::string out = e ? e : "";
        curl_free(e);
        return out;
    };
    // The parameter must go before the fragment: "/feed?a=1#top" with b and 2 becomes
    // "/feed?a=1&b=2#top".
    auto hash = url.find('#');
    std::string base = url.substr(0, hash);
    std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    char joiner = base.find('?') == std::string::npos ? '?' : '&';
    // A base already ending in ? or & needs no joiner; 0 means none.
    if (!base.empty() && (base.back() == '?' || base.back() == '&')) joiner = 0;
    std::string out = base;
    if (joiner) out.push_back(joiner);
    return out + escape(name) + "=" + escape(value) + fragment;
}

}  // namespace orvo
