// The secure channel against its physical limits, measured side by side in each
// iteration so both see the same caches and clock:
// - the record layer (seal on one end, open on the other) against raw AES-256-GCM
//   through EVP (encrypt and decrypt of the same bytes into ready buffers);
// - a complete in-memory XX handshake (both ends) against the eight X25519
//   operations it needs (two key generations, six key agreements).
// The counter "ratio" is limit time / measured time: 1.0 means no overhead.
// The framer is driven as the secure connection drives it: records sealed into a
// buffer the sender keeps, each body handed back once it has been read.
#include <benchmark/benchmark.h>

#include <chrono>

#include "protocol/secure/noise.h"
#include "protocol/secure/secure_framer.h"
#include "protocol/wire/orvo_wire.h"
#include "raw_gcm.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::RawGcm;

void RecordLayerVsRawAesGcm(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const Bytes keyA(32, 0x11), keyB(32, 0x22);
    SecureFramer sender{NoiseCipherState(keyA), NoiseCipherState(keyB)};
    SecureFramer receiver{NoiseCipherState(keyB), NoiseCipherState(keyA)};
    RawGcm raw(keyA);
    const Bytes message(size, 0x5c);
    Bytes sealed(size + 16), opened(size);
    Bytes records(SecureFramer::sealedSize(size));
    const ByteView parts[] = {message};

    Clock::duration rawTime{}, framerTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        raw.roundTrip(message, sealed, opened);
        benchmark::DoNotOptimize(opened.data());
        const auto t1 = Clock::now();
        sender.sealInto(parts, records.data());
        auto bodies = receiver.open(records);
        benchmark::DoNotOptimize(bodies.data());
        const bool whole = bodies.size() == 1 && bodies[0].size() == size;
        for (auto& body : bodies) receiver.recycle(std::move(body));
        const auto t2 = Clock::now();
        if (!whole) state.SkipWithError("message lost");
        rawTime += t1 - t0;
        framerTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_MBps"] = n * size / seconds(rawTime) / 1e6;
    state.counters["framer_MBps"] = n * size / seconds(framerTime) / 1e6;
    state.counters["ratio"] = seconds(rawTime) / seconds(framerTime);
}
BENCHMARK(RecordLayerVsRawAesGcm)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->MinTime(1.0);

void HandshakeVsEightX25519(benchmark::State& state) {
    const X25519PrivateKey tablet = X25519PrivateKey::generate();
    const X25519PrivateKey host = X25519PrivateKey::generate();
    Clock::duration limitTime{}, handshakeTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            auto e1 = X25519PrivateKey::generate();
            auto e2 = X25519PrivateKey::generate();
            benchmark::DoNotOptimize(e1.sharedSecret(e2.publicKey()));     // ee, initiator
            benchmark::DoNotOptimize(e2.sharedSecret(e1.publicKey()));     // ee, responder
            benchmark::DoNotOptimize(host.sharedSecret(e1.publicKey()));   // es, responder
            benchmark::DoNotOptimize(e1.sharedSecret(host.publicKey()));   // es, initiator
            benchmark::DoNotOptimize(tablet.sharedSecret(e2.publicKey())); // se, initiator
            benchmark::DoNotOptimize(e2.sharedSecret(tablet.publicKey())); // se, responder
        }
        const auto t1 = Clock::now();
        {
            NoiseHandshake initiator(NoiseHandshake::Role::initiator, tablet, OrvoWire::prologue());
            NoiseHandshake responder(NoiseHandshake::Role::responder, host, OrvoWire::prologue());
            responder.readMessage(initiator.writeMessage({}));
            initiator.readMessage(responder.writeMessage({}));
            responder.readMessage(initiator.writeMessage({}));
            auto a = initiator.finish();
            auto b = responder.finish();
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
        }
        const auto t2 = Clock::now();
        limitTime += t1 - t0;
        handshakeTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["handshakes_per_s"] = n / seconds(handshakeTime);
    state.counters["limit_per_s"] = n / seconds(limitTime);
    state.counters["ratio"] = seconds(limitTime) / seconds(handshakeTime);
}
BENCHMARK(HandshakeVsEightX25519)->MinTime(1.0);

}  // namespace
