#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <malloc.h>
#include <limits>
#include <thread>

#include "connection_harness.h"
#include "protocol/wire/control.h"
#include "protocol/wire/video_frame.h"
#include "protocol/wire/wire_error.h"

namespace orvo::test {
namespace {

std::exception_ptr endError(asio::thread_pool& pool, SecureConnection& c) {
    try {
        auto m = nextMessage(pool, c);
        if (m) ADD_FAILURE() << "a message instead of the end";
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

template <class E>
E as(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const E& x) {
        return x;
    } catch (const std::exception& x) {
        ADD_FAILURE() << "other error: " << x.what();
    }
    throw std::runtime_error("no such error");
}

template <class Condition>
bool eventually(Condition c, std::chrono::nanoseconds limit = patience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!c()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 16));
    return b;
}

// Filler bodies around the record boundaries (a message is the kind byte and the body:
// 65,515 bytes fill one record exactly) up to the largest message.
class RoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RoundTrip, BothWays) {
    Loopback net;
    auto [a, b] = net.pair();
    const Bytes body = pattern(GetParam());
    for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        from->send(Message(Message::Filler{body}));
        auto m = nextMessage(net.pool, *to);
        ASSERT_TRUE(m && m->filler());
        EXPECT_TRUE(m->filler()->bytes == body);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(0, 1, 65514, 65515, 65516, 1u << 20, (16u << 20) - 1));

TEST(SecureConnectionTransport, MessageAboveTheLimitEndsTheConnection) {
    Loopback net;
    LogCapture log;
    auto [a, b] = net.pair();
    a->send(filler(16u << 20));  // with its kind byte one above the largest message
    EXPECT_EQ(as<WireError>(endError(net.pool, *a)), WireError::tooLarge());
    EXPECT_EQ(endError(net.pool, *b), nullptr);
    EXPECT_EQ(protocolLines(log, LogLevel::error), 1u);
}

// Three messages in one chunk, the middle one a control message this reader cannot read.
TEST(SecureConnectionTransport, UnknownControlIsSkipped) {
    Loopback net;
    LogCapture log;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    peer.handshake();
    auto host = await(accepted);

    const std::string zoom = R"({"zoom":{}})";
    Bytes control{1};
    control.insert(control.end(), zoom.begin(), zoom.end());
    Bytes chunk = peer.seal(Bytes{5, 'x'});
    for (const Bytes& m : {control, Bytes{5, 'y'}}) {
        Bytes sealed = peer.seal(m);
        chunk.insert(chunk.end(), sealed.begin(), sealed.end());
    }
    peer.write(chunk);

    for (char expected : {'x', 'y'}) {
        auto m = nextMessage(net.pool, *host);
        ASSERT_TRUE(m && m->filler());
        EXPECT_EQ(m->filler()->bytes, Bytes{static_cast<std::uint8_t>(expected)});
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0], (LogLine{LogLevel::notice, "protocol", "Skipped a control message this version does not know"}));
    EXPECT_FALSE(host->messages().ended());
}

TEST(SecureConnectionTransport, UnknownKindEndsTheStreamAfterWhatCameBefore) {
    Loopback net;
    LogCapture log;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    peer.handshake();
    auto host = await(accepted);

    Bytes chunk;
    for (const Bytes& m : {Bytes{5, 'x'}, Bytes{6, 0}, Bytes{5, 'y'}}) {
        Bytes sealed = peer.seal(m);
        chunk.insert(chunk.end(), sealed.begin(), sealed.end());
    }
    peer.write(chunk);

    auto m = nextMessage(net.pool, *host);
    ASSERT_TRUE(m && m->filler());
    EXPECT_EQ(m->filler()->bytes, Bytes{'x'});
    EXPECT_EQ(as<WireError>(endError(net.pool, *host)), WireError::unknownMessageKind(6));
    EXPECT_EQ(nextMessage(net.pool, *host), std::nullopt) << "the end comes once";
    EXPECT_TRUE(peer.closedWithoutBytes());

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].category, "protocol");
    EXPECT_EQ(lines[0].text, "Connection to " + host->remoteDescription() + " failed: " +
                                 WireError::unknownMessageKind(6).what());
}

// Many threads send at once: records leave in nonce order, each thread's in its order.
TEST(SecureConnectionTransport, ConcurrentSendersKeepRecordOrder) {
    Loopback net;
    auto [a, b] = net.pair();
    constexpr int threads = 8, sends = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < sends; ++i) {
                Bytes body(64, 0);
                body[0] = static_cast<std::uint8_t>(t);
                body[1] = static_cast<std::uint8_t>(i >> 8);
                body[2] = static_cast<std::uint8_t>(i);
                a->send(Message(Message::Filler{std::move(body)}));
            }
        });
    std::vector<int> seen(threads, 0);
    for (int n = 0; n < threads * sends; ++n) {
        auto m = nextMessage(net.pool, *b);
        ASSERT_TRUE(m && m->filler());
        const ByteView body = m->filler()->bytes;
        int t = body[0], i = body[1] << 8 | body[2];
        ASSERT_EQ(i, seen[t]) << "thread " << t;
        ++seen[t];
    }
    for (auto& s : senders) s.join();
    EXPECT_TRUE(eventually([&] { return a->queuedBytes() == 0; }));
}

// The sealed size of a message of m bytes: its records' headers and tags included.
std::int64_t sealedSize(std::size_t m) {
    const std::size_t framed = m + 4;
    const std::size_t records = (framed + SecureFramer::maxRecordPlaintext - 1) / SecureFramer::maxRecordPlaintext;
    return static_cast<std::int64_t>(framed + SecureFramer::recordOverhead * records);
}

// A raw peer that finished the handshake with an accepted connection.
struct AcceptedRaw {
    explicit AcceptedRaw(Loopback& net, int peerReceiveBuffer = 0, SecureConnection::Options options = {})
        : accepted(net.acceptOne(freshIdentity(), patience, options)), peer(net.port(), peerReceiveBuffer) {
        peer.handshake();
        host = await(accepted);
    }
    std::future<std::shared_ptr<SecureConnection>> accepted;
    RawPeer peer;
    std::shared_ptr<SecureConnection> host;
};

// Messages of changing kinds and sizes back to back, in rounds, to a peer that takes
// them slowly: writes stop part way and queue behind each other, and storage kept from
// earlier messages (larger, smaller, beyond what is kept) carries later ones.
TEST(SecureConnectionTransport, MessagesOfChangingSizesArriveIntact) {
    Loopback net;
    AcceptedRaw raw(net, 64 * 1024);
    VideoFrame frame;
    frame.width = 1280;
    frame.height = 720;
    frame.parameterSets = {Bytes(30000, 0x67), Bytes(40000, 0x68)};  // the head spans a record
    frame.sampleData = pattern(300000);
    const std::size_t fillers[] = {5u << 20, 1u << 20, 0, (1u << 20) - 7, 10};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Message> sent;
        for (std::size_t size : fillers) {
            Bytes body = pattern(size + round);
            if (!body.empty()) body[0] = static_cast<std::uint8_t>(round);
            sent.push_back(Message(Message::Filler{std::move(body)}));
        }
        sent.push_back(Message(frame));
        sent.push_back(Message(Control::ping(static_cast<std::uint64_t>(round), 9)));
        // The peer reads while the sends come, a little apart, so they meet writes
        // under way at different points.
        auto reading = std::async(std::launch::async, [&] { return raw.peer.readMessages(sent.size()); });
        for (const Message& m : sent) {
            raw.host->send(m);
            std::this_thread::sleep_for(1ms);
        }
        const auto got = await(reading);
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i].encoded()) << "message " << i;
        EXPECT_TRUE(eventually([&] { return raw.host->queuedBytes() == 0; }));
    }
}

TEST(SecureConnectionTransport, QueuedBytesWhileThePeerDoesNotRead) {
    Loopback net;
    AcceptedRaw raw(net, 64 * 1024);
    const std::size_t message = 16u << 20;
    raw.host->send(filler(message - 1));
    // The write cannot finish while the peer reads nothing: the sealed size stays queued.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(raw.host->queuedBytes(), sealedSize(message));

    auto got = raw.peer.readMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), message);
    EXPECT_TRUE(eventually([&] { return raw.host->queuedBytes() == 0; }));
}

TEST(SecureConnectionTransport, QuietForGrowsAndResetsOnHalfARecord) {
    Loopback net;
    AcceptedRaw raw(net);
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(raw.host->quietFor(), 100ms);

    Bytes record = raw.peer.seal(Bytes{5, 1, 2, 3});
    raw.peer.write(ByteView(record).first(record.size() / 2));
    EXPECT_TRUE(eventually([&] { return raw.host->quietFor() < 50ms; }));
    EXPECT_EQ(raw.host->messages().unreadBytes(), 0u);
    EXPECT_GE(raw.host->quietFor(), std::chrono::nanoseconds(0));
}

// While the local reader takes nothing, the connection stops reading at the bound and
// TCP holds the sender back; once the reader drains, everything arrives in order.
TEST(SecureConnectionTransport, UnreadBytesAreBounded) {
    Loopback net;
    SecureConnection::Options bounded;
    bounded.unreadLimit = 1u << 20;
    auto [a, b] = net.pair(freshIdentity(), freshIdentity(), {}, bounded);
    constexpr int count = 128;
    constexpr std::size_t body = 256 * 1024;
    for (int i = 0; i < count; ++i) {
        Bytes bytes(body, static_cast<std::uint8_t>(i));
        a->send(Message(Message::Filler{std::move(bytes)}));
    }
    ASSERT_TRUE(eventually([&] { return b->messages().unreadBytes() >= bounded.unreadLimit; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(b->messages().unreadBytes(), bounded.unreadLimit + 3 * body);
    EXPECT_GT(a->queuedBytes(), 0);

    for (int i = 0; i < count; ++i) {
        auto m = nextMessage(net.pool, *b);
        ASSERT_TRUE(m && m->filler());
        ASSERT_EQ(m->filler()->bytes.size(), body);
        ASSERT_EQ(m->filler()->bytes[0], static_cast<std::uint8_t>(i));
    }
    EXPECT_TRUE(eventually([&] { return a->queuedBytes() == 0; }));
}

// A received filler views the plaintext it was decrypted into; storage goes back to be
// used again only once no message views it, so bodies kept a while stay as they came
// while later ones of every size arrive and are dropped.
TEST(SecureConnectionTransport, KeptBodiesStayWhileLaterOnesReuseStorage) {
    Loopback net;
    auto [a, b] = net.pair(freshIdentity(), freshIdentity());
    const std::size_t sizes[] = {1u << 20, 70000, 1u << 20, 3, 2u << 20, 65519, 1u << 20};
    std::vector<Message> kept;
    std::vector<std::uint8_t> keptFills;
    for (int round = 0; round < 4; ++round)
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            const auto fill = static_cast<std::uint8_t>(round * 16 + i + 1);
            a->send(filler(sizes[i], fill));
            auto m = nextMessage(net.pool, *b);
            ASSERT_TRUE(m && m->filler());
            ASSERT_EQ(m->filler()->bytes.size(), sizes[i]);
            // Every other one is kept to the end; the rest go at once.
            if (i % 2 == 0) {
                kept.push_back(*m);
                keptFills.push_back(fill);
            }
        }
    for (std::size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE(k);
        const ByteView body = kept[k].filler()->bytes;
        EXPECT_TRUE(std::all_of(body.begin(), body.end(), [&](std::uint8_t v) { return v == keptFills[k]; }));
    }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

// Resident memory once freed memory has gone back (ASan's quarantine holds it otherwise).
long residentBytes() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    ::malloc_trim(0);
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * ::sysconf(_SC_PAGESIZE);
}

// All of `bytes` within `limit` for each wait on the socket; false when it stopped
// taking them (TCP pushing back).
bool writeUnlessBlocked(int fd, ByteView bytes, std::chrono::milliseconds limit) {
    for (std::size_t done = 0; done < bytes.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) throw std::runtime_error("send failed");
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    return true;
}

// A peer flooding tiny messages while nothing reads: what the host holds stays near the
// bound, since each message counts for more than its few bytes, and TCP pushes back.
TEST(SecureConnectionTransport, UnreadBoundLimitsMemoryForTinyMessages) {
    Loopback net;
    SecureConnection::Options bounded;
    bounded.unreadLimit = 2u << 20;
    auto accepted = net.acceptOne(freshIdentity(), patience, bounded);
    RawPeer peer(net.port());
    peer.handshake();
    auto host = await(accepted);

    const Bytes kinds[] = {Message(Message::Filler{}).encoded(), Message(Control::requestKeyframe()).encoded()};
    const long before = residentBytes();
    bool pushedBack = false;
    for (int batch = 0; batch < 250 && !pushedBack; ++batch) {
        Bytes records;
        for (int i = 0; i < 4000; ++i) {
            Bytes r = peer.seal(kinds[i % 8 == 0 ? 1 : 0]);
            records.insert(records.end(), r.begin(), r.end());
        }
        pushedBack = !writeUnlessBlocked(peer.fd(), records, 1000ms);
    }
    const long grown = residentBytes() - before;
    EXPECT_TRUE(pushedBack) << "a million messages were taken without reading";
    EXPECT_GE(host->messages().unreadBytes(), bounded.unreadLimit);
    // Within a small factor of the bound; the sanitizer builds' shadow memory counts too, and
    // ThreadSanitizer's is four times what it watches.
#if defined(__SANITIZE_THREAD__)
    constexpr long factor = 16;
#else
    constexpr long factor = 8;
#endif
    EXPECT_LT(grown, factor * static_cast<long>(bounded.unreadLimit)) << "grew by " << grown << " bytes";
    EXPECT_FALSE(host->messages().ended());
}

TEST(SecureConnectionTransport, CloseTwiceFromTwoThreads) {
    Loopback net;
    LogCapture log;
    auto [a, b] = net.pair();
    std::thread t1([&] { a->close(); }), t2([&] { a->close(); });
    t1.join();
    t2.join();
    EXPECT_EQ(endError(net.pool, *a), nullptr);
    EXPECT_EQ(endError(net.pool, *b), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log;
}

TEST(SecureConnectionTransport, SendAfterCloseReachesNothing) {
    Loopback net;
    AcceptedRaw raw(net);
    raw.host->close();
    raw.host->send(filler(10));
    EXPECT_EQ(raw.host->queuedBytes(), 0);
    EXPECT_TRUE(raw.peer.closedWithoutBytes());
    EXPECT_EQ(endError(net.pool, *raw.host), nullptr);
}

TEST(SecureConnectionTransport, PeerFinEndsNormallyWithoutALine) {
    Loopback net;
    LogCapture log;
    AcceptedRaw raw(net);
    raw.peer.write(raw.peer.seal(Bytes{5, 'z'}));
    raw.peer.finish();
    auto m = nextMessage(net.pool, *raw.host);
    ASSERT_TRUE(m && m->filler());
    EXPECT_EQ(endError(net.pool, *raw.host), nullptr);
    EXPECT_TRUE(raw.peer.closedWithoutBytes());
    EXPECT_TRUE(log.lines().empty()) << log;
}

TEST(SecureConnectionTransport, PeerResetEndsWithAnError) {
    Loopback net;
    LogCapture log;
    AcceptedRaw raw(net);
    raw.peer.reset();
    auto e = as<std::system_error>(endError(net.pool, *raw.host));
    EXPECT_EQ(e.code(), std::error_code(asio::error::connection_reset));
    raw.host->send(filler(10));  // a send after the failure adds no line
    EXPECT_EQ(protocolLines(log, LogLevel::error), 1u);
}

// A message that cannot be written fails its send, and that ends the connection.
TEST(SecureConnectionTransport, NaNInABodyEndsTheConnection) {
    Loopback net;
    LogCapture log;
    auto [a, b] = net.pair();
    a->send(Message(Control::brightness(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_NE(endError(net.pool, *a), nullptr);
    EXPECT_EQ(endError(net.pool, *b), nullptr) << "the peer sees a plain end and no message";
    EXPECT_EQ(protocolLines(log, LogLevel::error), 1u) << log;
}

TEST(SecureConnectionTransport, BadRecordEndsTheConnection) {
    Loopback net;
    LogCapture log;
    AcceptedRaw raw(net);
    Bytes record = raw.peer.seal(Bytes{5, 1});
    record.back() ^= 1;
    raw.peer.write(record);
    EXPECT_EQ(as<Noise::Failure>(endError(net.pool, *raw.host)), Noise::Failure::decryptionFailed());
    EXPECT_TRUE(raw.peer.closedWithoutBytes());
    EXPECT_EQ(protocolLines(log, LogLevel::error), 1u);
}

}  // namespace
}  // namespace orvo::test
