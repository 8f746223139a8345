// The checked JSON layer against nlohmann-json alone, the library it sits on,
// measured side by side in each iteration:
// - reading: json::decode of a body into its record (NUL and depth pass, parse,
//   checked field reads) against nlohmann's parse of the same text;
// - writing: json::encode of the record (checked field writes, finiteness pass,
//   dump with U+FFFD replacement) against nlohmann building the same tree (a copy
//   of it) and dumping it.
// The counter "ratio" is limit time / measured time: 1.0 means no overhead.
#include <benchmark/benchmark.h>

#include <chrono>

#include "protocol/wire/input_event.h"
#include "protocol/wire/json.h"
#include "protocol/wire/session_records.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Hello sampleHello() {
    return Hello(2, "Ana's iPad", "iPad14,1", Viewport{1180, 820, 2}, Quality::balanced, AudioSettings::standard,
                 {OrvoWire::Feature::blocked, OrvoWire::Feature::brightness});
}

// A text body of about `size` bytes, as a clipboard message carries.
InputEvent bigText(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "Orvo Window caf\xc3\xa9 \"quoted\" line\n";
    return InputEvent::text(std::move(text));
}

template <class T>
void readAgainstLimit(benchmark::State& state, const T& value) {
    const std::string body = json::encode(value);
    double measured = 0, limit = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(json::decode<T>(body));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(Json::parse(body));
        auto t2 = Clock::now();
        measured += seconds(t1 - t0);
        limit += seconds(t2 - t1);
    }
    state.counters["ratio"] = limit / measured;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

template <class T>
void writeAgainstLimit(benchmark::State& state, const T& value) {
    const Json tree = json::write(value);
    double measured = 0, limit = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(json::encode(value));
        auto t1 = Clock::now();
        Json copy = tree;
        benchmark::DoNotOptimize(copy.dump());
        auto t2 = Clock::now();
        measured += seconds(t1 - t0);
        limit += seconds(t2 - t1);
    }
    state.counters["ratio"] = limit / measured;
}

void readPointerMove(benchmark::State& s) { readAgainstLimit(s, InputEvent::pointerMove(0.4375, 0.8125)); }
void readHello(benchmark::State& s) { readAgainstLimit(s, sampleHello()); }
void readText1MiB(benchmark::State& s) { readAgainstLimit(s, bigText(1 << 20)); }
void writePointerMove(benchmark::State& s) { writeAgainstLimit(s, InputEvent::pointerMove(0.4375, 0.8125)); }
void writeHello(benchmark::State& s) { writeAgainstLimit(s, sampleHello()); }
void writeText1MiB(benchmark::State& s) { writeAgainstLimit(s, bigText(1 << 20)); }

}  // namespace

BENCHMARK(readPointerMove);
BENCHMARK(readHello);
BENCHMARK(readText1MiB);
BENCHMARK(writePointerMove);
BENCHMARK(writeHello);
BENCHMARK(writeText1MiB);
