/*
 * Exercises connection set-up over loopback: the values both ends must agree on, refused and late
 * handshakes, data that arrives with the last handshake message, connect failures and socket
 * options. Many tests start accept() on the pool and then play the peer by hand from the test
 * thread through a blocking raw socket. The accept future then yields either a connection or the
 * exact error, and the raw socket shows what the host let out on the wire.
 */
#include <gtest/gtest.h>

#include <netinet/ip.h>

#include "connection_harness.h"
#include "protocol/secure/crypto_error.h"
#include "protocol/secure/pairing.h"
#include "protocol/wire/wire_error.h"

namespace orvo::test {
namespace {

// Runs f and returns the E it throws, by value, so that it can be compared. Any other outcome
// records a test failure and then throws, since there is no E to return; the rest of the test is
// skipped.
template <class E, class F>
E thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::runtime_error("nothing thrown");
}

TEST(SecureConnectionEstablishment, BothEndsAgreeAndKnowEachOther) {
    Loopback net;
    Identity tablet = freshIdentity(), host = freshIdentity();
    auto [initiator, responder] = net.pair(tablet, host);

    EXPECT_EQ(initiator->handshakeHash(), responder->handshakeHash());
    EXPECT_EQ(initiator->handshakeHash().size(), 32u);
    EXPECT_EQ(initiator->pairingCode(), responder->pairingCode());
    EXPECT_EQ(initiator->pairingCode(), Pairing::code(initiator->handshakeHash()));
    EXPECT_EQ(initiator->remoteKey(), host.publicKey());
    EXPECT_EQ(responder->remoteKey(), tablet.publicKey());
    // The id belongs to one end's connection object, unlike the handshake hash, which both ends
    // share.
    EXPECT_NE(initiator->id(), responder->id());

    EXPECT_EQ(initiator->remoteDescription(), "127.0.0.1:" + std::to_string(net.port()));
    // The initiator's port is picked by the system, so only the address part can be foretold here.
    EXPECT_TRUE(responder->remoteDescription().starts_with("127.0.0.1:"));
    EXPECT_EQ(initiator->route(), NetworkRoute::loopback);
}

TEST(SecureConnectionEstablishment, EndpointTextIsHostColonPort) {
    EXPECT_EQ(describeEndpoint(tcp::endpoint(asio::ip::make_address("10.0.0.7"), 123)), "10.0.0.7:123");
    // An IPv4 address mapped into IPv6 is written in its plain IPv4 form.
    EXPECT_EQ(describeEndpoint(tcp::endpoint(asio::ip::make_address("::ffff:10.0.0.7"), 123)), "10.0.0.7:123");
}

// A peer that writes the preamble and message 3 one byte at a time is served.
TEST(SecureConnectionEstablishment, PreambleOneByteAtATime) {
    Loopback net;
    // The listener is already listening, so the peer's blocking connect can complete even before
    // the accept coroutine has run.
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    peer.writeByteByByte(peer.magicAndFirst());
    peer.writeByteByByte(peer.readSecondAndMakeThird());
    auto host = await(accepted);
    EXPECT_EQ(host->remoteKey(), peer.identity().publicKey());

    // The leading 5 is the kind byte of a filler message; the three bytes after it are the body.
    peer.write(peer.seal(Bytes{5, 1, 2, 3}));
    auto m = nextMessage(net.pool, *host);
    ASSERT_TRUE(m && m->filler());
    EXPECT_EQ(m->filler()->bytes, (Bytes{1, 2, 3}));
}

TEST(SecureConnectionEstablishment, WrongMagicIsRefusedInSilence) {
    Loopback net;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    Bytes preamble = peer.magicAndFirst();
    // Only a byte of the magic changes. The handshake frame behind it stays well formed, so the
    // magic alone must cause the refusal.
    preamble[3] = '2';
    peer.write(preamble);
    EXPECT_EQ(thrown<WireError>([&] { await(accepted); }), WireError::badMagic());
    EXPECT_TRUE(peer.closedWithoutBytes());
}

TEST(SecureConnectionEstablishment, PeerClosingAfterTheMagic) {
    Loopback net;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    peer.write(OrvoWire::magic());
    // Shuts down only the sending side, so the peer can still read and see that the host closes
    // without a reply.
    peer.finish();
    EXPECT_EQ(thrown<SecureConnection::Failure>([&] { await(accepted); }),
              SecureConnection::Failure::connectionClosed());
    EXPECT_TRUE(peer.closedWithoutBytes());
}

TEST(SecureConnectionEstablishment, SilentPeerTimesOutWithinTheLimit) {
    Loopback net;
    const auto limit = 300ms;
    // Taken before the accept starts, so the measured time includes the whole limit and the lower
    // bound below cannot fail through a late clock.
    auto started = std::chrono::steady_clock::now();
    auto accepted = net.acceptOne(freshIdentity(), limit);
    RawPeer peer(net.port());
    EXPECT_EQ(thrown<SecureConnection::Failure>([&] { await(accepted); }),
              SecureConnection::Failure::handshakeTimedOut());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 2s);
    EXPECT_TRUE(peer.closedWithoutBytes());
}

TEST(SecureConnectionEstablishment, ZeroLengthFrameIsMalformed) {
    Loopback net;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    Bytes preamble = OrvoWire::magic();
    // A frame length of 0 with nothing behind it; the host has to refuse it at once instead of
    // waiting for more bytes.
    preamble.insert(preamble.end(), {0, 0});
    peer.write(preamble);
    EXPECT_EQ(thrown<Noise::Failure>([&] { await(accepted); }), Noise::Failure::malformedMessage());
    EXPECT_TRUE(peer.closedWithoutBytes());
}

// The all-zero point is of low order: the key agreement refuses it before message 2.
TEST(SecureConnectionEstablishment, LowOrderEphemeralIsRefused) {
    Loopback net;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    Bytes preamble = OrvoWire::magic();
    // The frame itself is well formed, with a length prefix of 0, 32, so the refusal comes from
    // the key agreement and not from the framing.
    Bytes frame = RawPeer::framed(Bytes(32, 0));
    preamble.insert(preamble.end(), frame.begin(), frame.end());
    peer.write(preamble);
    EXPECT_EQ(thrown<CryptoError>([&] { await(accepted); }), CryptoError::keyAgreementFailed());
    EXPECT_TRUE(peer.closedWithoutBytes());
}

// Message 3, one whole record and half of the next in one segment: the first message is
// delivered from the leftover before anything else arrives.
TEST(SecureConnectionEstablishment, RecordsBehindMessageThreeAreKept) {
    Loopback net;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    peer.write(peer.magicAndFirst());
    Bytes segment = peer.readSecondAndMakeThird();
    // Sealing works only after message 3 has been made, because that step creates the record
    // layer. The records must also go out in the order they are sealed.
    Bytes first = peer.seal(Bytes{5, 'a'});
    Bytes second = peer.seal(Bytes{5, 'b', 'c'});
    segment.insert(segment.end(), first.begin(), first.end());
    // Ten bytes take in the two-byte length and only part of the sealed body, so the host must
    // keep them until the rest arrives.
    segment.insert(segment.end(), second.begin(), second.begin() + 10);
    peer.write(segment);

    auto host = await(accepted);
    auto m = nextMessage(net.pool, *host);
    ASSERT_TRUE(m && m->filler());
    EXPECT_EQ(m->filler()->bytes, Bytes{'a'});

    peer.write(ByteView(second).subspan(10));
    m = nextMessage(net.pool, *host);
    ASSERT_TRUE(m && m->filler());
    EXPECT_EQ(m->filler()->bytes, (Bytes{'b', 'c'}));
}

// A record behind message 3 that does not authenticate: the connection is still made,
// but its stream has ended with the error and it is closed.
TEST(SecureConnectionEstablishment, LeftoverThatFailsToOpen) {
    Loopback net;
    LogCapture log;
    auto accepted = net.acceptOne(freshIdentity(), patience);
    RawPeer peer(net.port());
    peer.write(peer.magicAndFirst());
    Bytes segment = peer.readSecondAndMakeThird();
    Bytes record = peer.seal(Bytes{5, 'a'});
    // Flips one bit in the last byte. The length prefix is untouched, so the record arrives
    // complete and fails only when it is opened.
    record.back() ^= 1;
    segment.insert(segment.end(), record.begin(), record.end());
    peer.write(segment);

    auto host = await(accepted);
    // The stream has already ended when accept() hands the connection over; no read is needed to
    // find the bad record.
    EXPECT_TRUE(host->messages().ended());
    try {
        nextMessage(net.pool, *host);
        ADD_FAILURE() << "the stream should end with the error";
    } catch (const Noise::Failure& e) {
        EXPECT_EQ(e, Noise::Failure::decryptionFailed());
    }
    EXPECT_TRUE(peer.closedWithoutBytes());
    // The failure is logged once, although it shows both in the stream and in the close.
    EXPECT_EQ(protocolLines(log, LogLevel::error), 1u) << log;
}

TEST(SecureConnectionEstablishment, RefusedConnect) {
    Loopback net;
    // The port is read first because a closed acceptor no longer has a local endpoint.
    auto port = net.port();
    net.acceptor.close();
    asio::thread_pool pool(1);
    auto f = spawn(pool, SecureConnection::connect(pool.get_executor(),
                                                   tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                   freshIdentity(), patience));
    auto e = thrown<std::system_error>([&] { await(f); });
    EXPECT_EQ(e.code(), std::error_code(asio::error::connection_refused));
}

// Handshakes that finish right as the responder's limit fires: each ends either ready
// and usable or with handshakeTimedOut, never ready on a socket the limit has closed.
TEST(SecureConnectionEstablishment, FinishingAsTheLimitFiresNeverHandsOutAClosedConnection) {
    Loopback net;
    const Identity host = freshIdentity(), tablet = freshIdentity();
    int ready = 0, timedOut = 0;
    // The limits run from 200 to 4100 microseconds in steps of 100, each used 25 times; i = 57
    // gives 200 + 17 * 100 = 1900.
    for (int i = 0; i < 1000; ++i) {
        // Limits around a handshake's own duration on this machine.
        const auto limit = std::chrono::microseconds(200 + (i % 40) * 100);
        // Only the responder gets the short limit. The initiator waits with the long one, so a
        // time-out here comes from the accepting side.
        auto accepted = net.acceptOne(host, limit);
        auto connected = net.connectOne(tablet, patience);
        std::shared_ptr<SecureConnection> responder;
        try {
            responder = await(accepted);
        } catch (const SecureConnection::Failure& e) {
            ASSERT_EQ(e, SecureConnection::Failure::handshakeTimedOut());
            ++timedOut;
            // The initiator may have finished by sending message 3 or may have failed with the
            // closed socket. Both are fine, but its future is collected before the next round.
            try {
                await(connected);
            } catch (const std::exception&) {
            }
            continue;
        }
        auto initiator = await(connected);
        // A message sent across is the proof that the connection is usable: on a socket the limit
        // had closed, the read below would throw or find the end.
        initiator->send(filler(8));
        std::optional<Message> m;
        ASSERT_NO_THROW(m = nextMessage(net.pool, *responder)) << "attempt " << i << ", limit " << limit.count() << " us";
        ASSERT_TRUE(m.has_value());
        ++ready;
        initiator->close();
        responder->close();
    }
    // Both outcomes happened, so the limits really met the handshakes' ends.
    EXPECT_GT(ready, 0);
    // Without both counts the loop could pass while missing the race, for example if each
    // handshake beat its limit.
    EXPECT_GT(timedOut, 0);
}

// A listener whose backlog is full lets SYNs go unanswered: the connect time-out decides.
TEST(SecureConnectionEstablishment, ConnectTimesOut) {
    asio::thread_pool pool(2);
    tcp::acceptor full(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The constructor has already bound the socket and started listening with the default backlog;
    // this second call shrinks the queue. Nothing ever accepts, so what enters it stays there.
    full.listen(0);
    // Non-blocking connects that fill the queue (their own SYNs may go unanswered too).
    std::vector<tcp::socket> fillers;
    for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(pool);
        fillers.back().async_connect(full.local_endpoint(), [](std::error_code) {});
    }
    // Gives the system time to queue the fillers before the connect under test starts.
    std::this_thread::sleep_for(50ms);
    SecureConnection::Options options;
    // Far below the handshake limit of 10 s passed to connect, so ending within 3 s shows that
    // this value decided.
    options.tcp.connectTimeout = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto f = spawn(pool, SecureConnection::connect(pool.get_executor(), full.local_endpoint(), freshIdentity(),
                                                   patience, options));
    auto e = thrown<std::system_error>([&] { await(f); });
    EXPECT_EQ(e.code(), std::error_code(asio::error::timed_out));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// ---------------------------------------------------------------------------

int intOption(int fd, int level, int name) {
    // If the call fails, -1 stays in place and the caller's comparison fails as well.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

void expectConnectionOptions(int fd) {
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    // The mask drops the two low ECN bits of the TOS byte, which are not part of the setting: 0x12
    // and 0x10 both compare as 0x10.
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS) & 0xfc, IPTOS_LOWDELAY);
}

// The descriptor of this process's socket whose local port is `port`.
int socketWithLocalPort(std::uint16_t port) {
    // Starts behind the three standard streams and tries each number; getsockname fails on those
    // that are not open sockets, and they are passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port) {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            // Requiring a peer passes over listening and unconnected sockets that hold the same
            // local port.
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) return fd;
        }
    }
    return -1;
}

TEST(SecureConnectionEstablishment, SocketOptionsOnBothEnds) {
    Loopback net;
    {
        SCOPED_TRACE("listener");
        expectConnectionOptions(net.acceptor.native_handle());
    }
    // Written by the accept coroutine on a pool thread. It may be read only after the accepted
    // future has been awaited.
    int acceptedFd = -1;
    auto accepted = net.acceptOne(freshIdentity(), patience, {}, &acceptedFd);
    auto connected = net.connectOne(freshIdentity(), patience);
    auto initiator = await(connected);
    auto responder = await(accepted);
    {
        SCOPED_TRACE("accepted");
        expectConnectionOptions(acceptedFd);
    }
    {
        SCOPED_TRACE("connected");
        auto peer = std::stoi(responder->remoteDescription().substr(responder->remoteDescription().rfind(':') + 1));
        int fd = socketWithLocalPort(static_cast<std::uint16_t>(peer));
        ASSERT_GE(fd, 0);
        expectConnectionOptions(fd);
    }
}

}  // namespace
}  // namespace orvo::test
