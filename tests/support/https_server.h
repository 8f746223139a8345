#pragma once
// A small HTTPS server on loopback for tests, with a certificate authority of its own made
// at start (openssl), so that clients trust exactly caFile(). Serves fixed responses by
// path and records every request it read.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::test {

class HttpsServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    struct Request {
        std::string target;  // path and query as sent
        std::string userAgent;
    };

    // Makes the authority and the server's certificate for 127.0.0.1 in `folder` and listens
    // on 127.0.0.1 at a free port. Throws std::runtime_error when that fails.
    explicit HttpsServer(const std::filesystem::path& folder);
    ~HttpsServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    const std::filesystem::path& caFile() const { return caFile_; }

    // Path without the query → response; unknown paths answer 404.
    void serve(const std::string& path, Response response);
    std::vector<Request> requests() const;

private:
    struct State;
    void run();

    std::filesystem::path caFile_;
    std::uint16_t port_ = 0;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace orvo::test
