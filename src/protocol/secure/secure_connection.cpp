#include "protocol/secure/secure_connection.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/error.h"
#include "common/log/log.h"
#include "protocol/secure/noise.h"
#include "protocol/secure/pairing.h"
#include "protocol/secure/secure_framer.h"
#include "protocol/wire/control.h"
#include "protocol/wire/orvo_wire.h"
#include "protocol/wire/wire_error.h"

// g++ 12 reports Asio's coroutine frame allocation (aligned_alloc behind its own
// operator new and delete) as a mismatch; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orvo {

using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::size_t receiveChunk = 262144;
// Write storage kept for the next messages: a few video frames' worth.
constexpr std::size_t keptWriteCapacity = 4u << 20;
constexpr std::size_t handshakeChunk = 4096;
// What a queued message holds beyond its body: its queue entry, the shared payload (a
// control, the largest, with its allocation). Counted with the body against the receive
// bound, so that the bound limits memory however small the messages are.
constexpr std::size_t queuedMessageCost = 256;
static_assert(sizeof(Control) + sizeof(Message) + 2 * sizeof(std::size_t) + 32 <= queuedMessageCost);

// Plaintexts come back here once read, from whichever thread drops the last message
// that views one (a filler's body is never copied out of it); the largest the framer
// would keep is where the next message is assembled.
class ReturnedBodies {
public:
    void give(Bytes body) {
        std::lock_guard lock(mutex_);
        if (body.capacity() > spare_.capacity() && body.capacity() <= SecureFramer::keptBodyCapacity)
            std::swap(spare_, body);
    }
    Bytes take() {
        std::lock_guard lock(mutex_);
        return std::exchange(spare_, Bytes());
    }

private:
    std::mutex mutex_;
    Bytes spare_;
};

// A body the framer returned, as the message decoded from it holds it: one allocation,
// and the storage goes back once the last view of it does.
std::shared_ptr<const Bytes> lend(Bytes body, std::shared_ptr<ReturnedBodies> returns) {
    struct Lent {
        Lent(Bytes b, std::shared_ptr<ReturnedBodies> r) : body(std::move(b)), returns(std::move(r)) {}
        ~Lent() { returns->give(std::move(body)); }
        Bytes body;
        std::shared_ptr<ReturnedBodies> returns;
    };
    auto lent = std::make_shared<Lent>(std::move(body), std::move(returns));
    return std::shared_ptr<const Bytes>(lent, &lent->body);
}

std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::atomic<std::uint64_t> nextConnectionId{1};

std::string remoteText(const tcp::socket& socket) {
    std::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : describeEndpoint(endpoint);
}

}  // namespace

SecureConnection::Failure::Failure(Case c, std::string reason)
    : Error(c == Case::refused ? "SecureConnection.Failure.refused(" + reason + ")"
                               : "SecureConnection.Failure." + describe(c)),
      case_(c),
      reason_(std::move(reason)) {}

std::string describe(SecureConnection::Failure::Case c) {
    switch (c) {
    case SecureConnection::Failure::Case::refused: return "refused";
    case SecureConnection::Failure::Case::handshakeTimedOut: return "handshakeTimedOut";
    case SecureConnection::Failure::Case::connectionClosed: return "connectionClosed";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// The connection's state. Socket, receive buffer and the flags marked "strand" are
// touched only on the strand; async operations hold the core strongly, so the socket
// and its buffers outlive every pending operation. The public object closes it when
// its last holder lets go.

struct SecureConnection::Core : std::enable_shared_from_this<Core> {
    Core(tcp::socket s, SecureFramer f, Bytes key, Bytes hash, std::size_t unreadLimit)
        : socket(std::move(s)),
          strand(socket.get_executor()),
          framer(std::move(f)),
          remoteKey(std::move(key)),
          handshakeHash(std::move(hash)),
          stream(unreadLimit) {
        remoteDescription = remoteText(socket);
        std::error_code ec;
        localAddress = socket.local_endpoint(ec).address();
        receiveBuffer.resize(receiveChunk);
        // Writes on the strand try the socket first and never block it.
        std::error_code ec2;
        socket.non_blocking(true, ec2);
        descriptor = socket.native_handle();
    }

    tcp::socket socket;
    asio::any_io_executor strand;
    const std::uint64_t id = nextConnectionId.fetch_add(1);

    // Sealed records in storage kept from batch to batch: the first `used` bytes are
    // records, of which the first `sent` are written. Its size only grows, so storage
    // written once is not zero-filled again; storage above keptWriteCapacity goes
    // back to the allocator once emptied.
    struct WriteBuffer {
        Bytes bytes;
        std::size_t used = 0;
        std::size_t sent = 0;

        std::uint8_t* extend(std::size_t n) {
            if (used + n > bytes.size()) bytes.resize(used + n);
            return bytes.data() + used;
        }
        void clear() {
            used = sent = 0;
            if (bytes.capacity() > keptWriteCapacity) bytes = Bytes();
        }
    };

    // Guards the framer (both cipher states, both buffers), the outbox, the writer
    // flag and the descriptor's life, so records reach the socket in nonce order and
    // only one writer at a time touches it.
    std::mutex framerMutex;
    SecureFramer framer;
    WriteBuffer outbox;  // records waiting for the writer
    bool writing = false;
    int descriptor = -1;  // while the socket is open
    // The writer's batch, swapped with the outbox (strand).
    WriteBuffer batch;

    const Bytes remoteKey;
    const Bytes handshakeHash;
    std::string remoteDescription;
    asio::ip::address localAddress;

    InboundStream<Message> stream;
    std::atomic<std::int64_t> pending{0};
    std::atomic<std::uint64_t> lastHeard{uptimeNanoseconds()};
    // Set once by the first of close, fail and the peer's end; completions after it
    // (the aborted operations our own close causes) are ignored.
    std::atomic<bool> ended{false};

    Bytes receiveBuffer;  // strand
    // Bodies read, whose storage goes back to the framer with the next chunk.
    const std::shared_ptr<ReturnedBodies> returnedBodies = std::make_shared<ReturnedBodies>();
    bool readPaused = false;  // strand

    void start(ByteView leftover) {
        std::weak_ptr<Core> weak = weak_from_this();
        stream.setOnRoom([weak] {
            if (auto self = weak.lock())
                asio::post(self->strand, [self] {
                    if (self->readPaused && !self->ended) {
                        self->readPaused = false;
                        self->receiveNext();
                    }
                });
        });
        if (!leftover.empty()) deliver(leftover);
        if (ended) return;
        receiveNext();
    }

    void receiveNext() {
        socket.async_read_some(asio::buffer(receiveBuffer),
                               [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                   self->received(ec, n);
                               });
    }

    void received(std::error_code ec, std::size_t n) {
        if (ended) return;
        if (n > 0) {
            lastHeard.store(uptimeNanoseconds());
            deliver(ByteView(receiveBuffer.data(), n));
            if (ended) return;
        }
        if (ec == asio::error::eof) {
            endNormally();
            return;
        }
        if (ec) {
            fail(std::make_exception_ptr(std::system_error(ec)));
            return;
        }
        if (!stream.hasRoom()) {
            readPaused = true;
            return;
        }
        receiveNext();
    }

    void deliver(ByteView bytes) {
        std::vector<Bytes> bodies;
        std::exception_ptr failure;
        try {
            std::lock_guard lock(framerMutex);
            framer.recycle(returnedBodies->take());
            bodies = framer.open(bytes);
        } catch (...) {
            failure = std::current_exception();
        }
        for (auto& body : bodies) {
            if (failure) break;
            try {
                // The message may keep the whole storage.
                const std::size_t cost = body.capacity() + queuedMessageCost;
                stream.push(Message::decode(lend(std::move(body), returnedBodies)), cost);
            } catch (const WireError& e) {
                if (e.kind() != WireError::Case::unknownControl) failure = std::current_exception();
                else Logger::protocol().notice("Skipped a control message this version does not know");
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) fail(std::move(failure));
    }

    void send(const Message& message) {
        if (ended) return;
        Message::Pieces pieces;
        std::exception_ptr failure;
        try {
            pieces = message.encodedPieces();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            fail(std::move(failure));
            return;
        }
        // Sealed from where the message holds its bytes, straight into the outbox.
        const ByteView parts[] = {pieces.head, pieces.tail};
        bool startWriter = false;
        {
            std::lock_guard lock(framerMutex);
            if (ended) return;
            try {
                const std::size_t n = SecureFramer::sealedSize(pieces.head.size() + pieces.tail.size());
                std::uint8_t* records = outbox.extend(n);
                framer.sealInto(parts, records);
                outbox.used += n;
                pending.fetch_add(static_cast<std::int64_t>(n));
                if (writing || descriptor < 0) {
                    startWriter = !std::exchange(writing, true);
                } else {
                    // Nothing is being written, so the outbox holds only these records:
                    // hand them to the socket right here, as far as it takes them
                    // without waiting; the writer on the strand finishes the rest.
                    ssize_t w = ::send(descriptor, records, n, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (w == static_cast<ssize_t>(n)) {
                        dropOutboxLocked();
                    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        dropOutboxLocked();
                        failure = std::make_exception_ptr(std::system_error(errno, std::system_category()));
                    } else {
                        outbox.sent = w > 0 ? static_cast<std::size_t>(w) : 0;
                        writing = startWriter = true;
                    }
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            fail(std::move(failure));
            return;
        }
        if (startWriter) asio::dispatch(strand, [self = shared_from_this()] { self->writeNext(); });
    }

    // On the strand: one write at a time, of everything queued so far. What the
    // socket takes at once is written here (small messages then cost no completion
    // on another thread); the rest goes out as one asynchronous write.
    void writeNext() {
        for (;;) {
            {
                std::lock_guard lock(framerMutex);
                if (ended || outbox.used == 0) {
                    dropOutboxLocked();
                    writing = false;
                    return;
                }
                std::swap(outbox, batch);
            }
            const auto total = static_cast<std::int64_t>(batch.used);
            auto rest = asio::buffer(batch.bytes.data() + batch.sent, batch.used - batch.sent);
            std::error_code ec;
            std::size_t written = asio::write(socket, rest, ec);
            if (!ec) {
                batchWritten(total);
                continue;
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                writeFailed(ec, total);
                return;
            }
            rest += written;
            asio::async_write(socket, rest, [self = shared_from_this(), total](std::error_code ec, std::size_t) {
                if (ec) {
                    self->writeFailed(ec, total);
                    return;
                }
                self->batchWritten(total);
                self->writeNext();
            });
            return;
        }
    }

    void batchWritten(std::int64_t total) {
        pending.fetch_sub(total);
        batch.clear();
    }

    void writeFailed(std::error_code ec, std::int64_t total) {
        pending.fetch_sub(total);
        batch.clear();
        if (!ended) fail(std::make_exception_ptr(std::system_error(ec)));
        std::lock_guard lock(framerMutex);
        dropOutboxLocked();
        writing = false;
    }

    void dropOutboxLocked() {
        pending.fetch_sub(static_cast<std::int64_t>(outbox.used));
        outbox.clear();
    }

    void closeSocket() {
        asio::post(strand, [self = shared_from_this()] {
            std::lock_guard lock(self->framerMutex);
            self->descriptor = -1;
            std::error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
            if (!self->writing) self->dropOutboxLocked();
        });
    }

    void endNormally() {
        if (ended.exchange(true)) return;
        stream.finish();
        closeSocket();
    }

    // One error line per failed connection: only the first end of the connection
    // logs, so the aborted completions of its own close stay silent. Called outside
    // any catch block, and the error is moved on, so that the reader's thread holds
    // the last reference to the exception.
    void fail(std::exception_ptr error) {
        if (ended.exchange(true)) return;
        Logger::protocol().error("Connection to {} failed: {}", remoteDescription, describe(error));
        stream.finish(std::move(error));
        closeSocket();
    }
};

// ---------------------------------------------------------------------------
// Establishment: the magic, the three framed handshake messages, all under one time
// limit whose timer closes the socket. Runs as a coroutine on the connection's strand,
// where the timer's handler runs too.

namespace {

Bytes framed(ByteView message) {
    Bytes out;
    out.reserve(2 + message.size());
    out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(message.size() & 0xff));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

struct HandshakeIO {
    tcp::socket& socket;
    Bytes buffer;

    asio::awaitable<void> receiveChunk() {
        std::array<std::uint8_t, handshakeChunk> chunk;
        std::error_code ec;
        std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (n > 0) co_return;
        if (ec == asio::error::eof) throw SecureConnection::Failure::connectionClosed();
        if (ec) throw std::system_error(ec);
    }

    asio::awaitable<Bytes> read(std::size_t count) {
        while (buffer.size() < count) co_await receiveChunk();
        Bytes out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        co_return out;
    }

    asio::awaitable<Bytes> readFrame() {
        Bytes length = co_await read(2);
        Bytes frame = co_await read(static_cast<std::size_t>(length[0]) << 8 | length[1]);
        co_return frame;
    }

    asio::awaitable<void> write(ByteView bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    }
};

}  // namespace

struct SecureConnection::Establishment {
    tcp::socket socket;
    bool settled = false;
    bool timedOut = false;

    static asio::awaitable<std::shared_ptr<SecureConnection>> run(std::shared_ptr<Establishment> self,
                                                                  NoiseHandshake::Role role,
                                                                  std::optional<tcp::endpoint> to, Identity identity,
                                                                  std::chrono::nanoseconds timeout,
                                                                  SecureConnection::Options options) {
        asio::steady_timer timer(self->socket.get_executor());
        timer.expires_after(std::min(timeout, std::chrono::nanoseconds(std::chrono::hours(24 * 365))));
        timer.async_wait([self](std::error_code ec) {
            if (ec || self->settled) return;
            self->timedOut = true;
            std::error_code ignored;
            self->socket.close(ignored);
        });

        std::exception_ptr failure;
        std::shared_ptr<SecureConnection> result;
        try {
            if (to)
                co_await connectBounded(self->socket, *to, options.tcp);
            else
                applyTcpParameters(self->socket, options.tcp);

            HandshakeIO io{self->socket, {}};
            NoiseHandshake handshake(role, identity.privateKey(), OrvoWire::prologue());
            // Every value is named before it is awaited: g++ 12 may destroy
            // temporaries inside a co_await expression twice.
            if (role == NoiseHandshake::Role::responder) {
                Bytes magic = co_await io.read(OrvoWire::magic().size());
                if (magic != OrvoWire::magic()) throw WireError::badMagic();
                Bytes first = co_await io.readFrame();
                handshake.readMessage(first);
                Bytes second = framed(handshake.writeMessage({}));
                co_await io.write(second);
                Bytes third = co_await io.readFrame();
                handshake.readMessage(third);
            } else {
                Bytes first = OrvoWire::magic();
                Bytes frame = framed(handshake.writeMessage({}));
                first.insert(first.end(), frame.begin(), frame.end());
                co_await io.write(first);
                Bytes second = co_await io.readFrame();
                handshake.readMessage(second);
                Bytes third = framed(handshake.writeMessage({}));
                co_await io.write(third);
            }
            // The limit may have fired (and closed the socket) after the last step
            // completed but before this resumed: the first of the two decides.
            if (self->timedOut) throw Failure::handshakeTimedOut();
            self->settled = true;
            timer.cancel();
            result = make(std::move(self->socket), handshake, io.buffer, options);
        } catch (...) {
            failure = std::current_exception();
        }
        self->settled = true;
        timer.cancel();
        if (failure) {
            std::error_code ignored;
            self->socket.close(ignored);
            if (self->timedOut) throw SecureConnection::Failure::handshakeTimedOut();
            std::rethrow_exception(failure);
        }
        co_return result;
    }

    static std::shared_ptr<SecureConnection> make(tcp::socket socket, const NoiseHandshake& handshake,
                                                  ByteView leftover, const SecureConnection::Options& options) {
        if (!handshake.remoteStatic()) throw Noise::Failure::wrongState();
        auto split = handshake.finish();
        auto core = std::make_shared<SecureConnection::Core>(
            std::move(socket), SecureFramer(std::move(split.send), std::move(split.receive)),
            handshake.remoteStatic()->rawRepresentation(), handshake.handshakeHash(), options.unreadLimit);
        std::shared_ptr<SecureConnection> connection(new SecureConnection(core));
        core->start(leftover);
        return connection;
    }
};

namespace {

// Runs an establishment on its connection's strand for a caller on another executor. This
// Asio emits a caller's cancellation on the caller's thread, straight into the strand's
// coroutine; it is carried over to the strand instead, so it never races the handshake.
asio::awaitable<std::shared_ptr<SecureConnection>> onStrand(
    Strand strand, asio::awaitable<std::shared_ptr<SecureConnection>> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = caller.slot();
    if (slot.is_connected()) {
        slot.assign([strand, signal](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    }
    std::exception_ptr failure;
    std::shared_ptr<SecureConnection> connection;
    try {
        auto run = asio::co_spawn(strand, std::move(body),
                                  asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
        connection = co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (slot.is_connected()) slot.clear();
    if (failure) std::rethrow_exception(failure);
    co_return connection;
}

}  // namespace

asio::awaitable<std::shared_ptr<SecureConnection>> SecureConnection::accept(tcp::socket socket,
                                                                            Identity identity,
                                                                            std::chrono::nanoseconds timeout,
                                                                            Options options) {
    Strand strand = asio::make_strand(socket.get_executor());
    std::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) {
        socket.close(ec);
        throw Failure::connectionClosed();
    }
    auto establishment = std::make_shared<Establishment>(Establishment{tcp::socket(strand, protocol, socket.release())});
    auto run = onStrand(
        strand, Establishment::run(establishment, NoiseHandshake::Role::responder, std::nullopt, identity, timeout, options));
    auto connection = co_await std::move(run);
    co_return connection;
}

asio::awaitable<std::shared_ptr<SecureConnection>> SecureConnection::connect(asio::any_io_executor executor,
                                                                             tcp::endpoint to, Identity identity,
                                                                             std::chrono::nanoseconds timeout,
                                                                             Options options) {
    Strand strand = asio::make_strand(executor);
    auto establishment = std::make_shared<Establishment>(Establishment{tcp::socket(strand)});
    auto run = onStrand(
        strand, Establishment::run(establishment, NoiseHandshake::Role::initiator, to, identity, timeout, options));
    auto connection = co_await std::move(run);
    co_return connection;
}

// ---------------------------------------------------------------------------

SecureConnection::SecureConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SecureConnection::~SecureConnection() { close(); }

std::uint64_t SecureConnection::id() const { return core_->id; }
const Bytes& SecureConnection::remoteKey() const { return core_->remoteKey; }
const Bytes& SecureConnection::handshakeHash() const { return core_->handshakeHash; }
const std::string& SecureConnection::remoteDescription() const { return core_->remoteDescription; }
std::string SecureConnection::pairingCode() const { return Pairing::code(core_->handshakeHash); }

std::optional<NetworkRoute> SecureConnection::route() const {
    if (core_->localAddress.is_unspecified()) return std::nullopt;
    return routeOfLocalAddress(core_->localAddress);
}

asio::any_io_executor SecureConnection::executor() const { return core_->strand; }

InboundStream<Message>& SecureConnection::messages() { return core_->stream; }

void SecureConnection::send(const Message& message) noexcept { core_->send(message); }

std::int64_t SecureConnection::queuedBytes() const { return core_->pending.load(); }

std::chrono::nanoseconds SecureConnection::quietFor() const {
    const std::uint64_t now = uptimeNanoseconds();
    const std::uint64_t heard = core_->lastHeard.load();
    return std::chrono::nanoseconds(heard > now ? 0 : static_cast<std::int64_t>(now - heard));
}

void SecureConnection::close() noexcept { core_->endNormally(); }

}  // namespace orvo
