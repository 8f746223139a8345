/*
 * Answers HTTPS requests on loopback, one connection at a time, from a single thread that blocks
 * in accept. The constructor has the openssl tool make an authority and a server certificate
 * signed by it, loads the certificate for TLS, binds a port and then starts the thread. Test code
 * and that thread meet in State, where a mutex guards the routes and the recorded requests and an
 * atomic flag asks the thread to end.
 */
#include "support/https_server.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <istream>
#include <stdexcept>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "support/spawned_process.h"

namespace orvo::test {

// io is declared before acceptor, which is built on it and so must be destroyed first.
struct HttpsServer::State {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io};  // the server's thread alone uses it while it runs
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, Response> routes;
    std::vector<Request> requests;
};

namespace {

// Runs one openssl subcommand and throws on a nonzero exit code. The tool's own messages are
// dropped, so the exception names just the subcommand, as in "openssl req failed".
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.captureOutput = true;
    options.discardErrors = true;
    auto result = runProgram(argv, options, std::chrono::seconds(60));
    if (result.exitCode != 0) throw std::runtime_error("openssl " + args.front() + " failed");
}

std::string statusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        default: return "Status";
    }
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder) : state_(std::make_shared<State>()) {
    std::filesystem::create_directories(folder);
    auto p = [&](const char* name) { return (folder / name).string(); };
    // The authority signs itself (-x509). -nodes leaves the key unencrypted, so no passphrase is
    // asked for.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", "/CN=Orvo test authority", "-keyout", p("ca.key"), "-out", p("ca.pem")});
    // Makes a key and a signing request; the authority turns the request into a certificate below.
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", p("server.key"), "-out", p("server.csr")});
    {
        // Clients check the address they dialled against subjectAltName, so the certificate needs
        // the IP entry. The file is closed before openssl reads it.
        std::FILE* f = std::fopen(p("server.ext").c_str(), "w");
        if (!f) throw std::runtime_error("cannot write server.ext");
        std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", f);
        std::fclose(f);
    }
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
             "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem")});
    caFile_ = folder / "ca.pem";
    state_->tls.use_certificate_chain_file(p("server.pem"));
    state_->tls.use_private_key_file(p("server.key"), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port; the real number can be read back once bind has
    // succeeded.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // Started last: run() uses the finished state, and a throw after this point would destroy a
    // joinable thread, which terminates the program.
    thread_ = std::thread([this] { run(); });
}

HttpsServer::~HttpsServer() {
    // Wake the blocking accept; the thread sees the flag and ends. Closing the acceptor
    // under it instead would race with the accept.
    state_->stopping = true;
    std::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
    state_->acceptor.close(ec);
}

std::string HttpsServer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

void HttpsServer::serve(const std::string& path, Response response) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier response for the same path; requests looked up from now on get the new
    // one.
    state_->routes[path] = std::move(response);
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void HttpsServer::run() {
    auto state = state_;
    for (;;) {
        asio::ip::tcp::socket socket(state->io);
        std::error_code ec;
        state->acceptor.accept(socket, ec);
        // The destructor's connection arrives here as an ordinary accept, so the flag is tested
        // after accepting. An accept error ends the thread too.
        if (ec || state->stopping) return;
        try {
            asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), state->tls);
            stream.handshake(asio::ssl::stream_base::server);
            asio::streambuf buffer;
            // Reads at least to the blank line that ends the headers; a request body is ignored.
            asio::read_until(stream, buffer, "\r\n\r\n");
            std::istream in(&buffer);
            std::string method, target, version, line;
            in >> method >> target >> version;
            // Takes the "\r" left after the version. Without this the loop below would see it as
            // the blank line and skip every header.
            std::getline(in, line);
            Request request{target, ""};
            while (std::getline(in, line) && line != "\r") {
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                // Header names are case-insensitive. The unsigned char cast matters because
                // tolower is undefined for negative values.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
                while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
                if (name == "user-agent") request.userAgent = value;
            }
            Response response{404, "not found", {}};
            {
                // Recorded before the reply is sent, so a client that has its answer already
                // appears in requests(). The response is copied, which lets the lock go before the
                // slow writes.
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
                // "/a?x=1" looks up "/a"; without a '?', find gives npos and substr keeps the
                // whole target.
                auto path = target.substr(0, target.find('?'));
                if (auto it = state->routes.find(path); it != state->routes.end()) response = it->second;
            }
            std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                           response.status, statusText(response.status), response.body.size());
            for (auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
            head += "\r\n";
            asio::write(stream, asio::buffer(head));
            asio::write(stream, asio::buffer(response.body));
            // With an error code this does not throw when the client closes without a TLS goodbye.
            stream.shutdown(ec);
        } catch (const std::exception&) {
            // A client that gave up (a refused certificate, an aborted download) is no failure here.
        }
    }
}

}  // namespace orvo::test
