/*
 * Supplies the waiting, timings and executors on which session and server tests run. A test builds
 * EngineExecutors, makes contexts from it, waits with eventually, and at the end releases held
 * calls before draining.
 */
#include "support/engine_rig.h"

#include <thread>

namespace orvo::test {

using namespace std::chrono_literals;

// The condition is tried before the clock is read, so one that already holds passes even with a
// limit of zero. It runs on the calling thread, so state shared with an executor needs its own
// protection.
bool eventually(const std::function<bool()>& ready, std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void releaseScriptedCalls(MemoryStreamPipeline& pipeline, MemoryHostAudio& audio, MemoryStageController& stage) {
    pipeline.configureScript.releaseAll();
    pipeline.stopScript.releaseAll();
    audio.stopScript.releaseAll();
    // The operations are listed by hand; one missing from this list would keep its gate closed at
    // teardown.
    for (auto op : {MemoryStageController::Operation::layout, MemoryStageController::Operation::present,
                    MemoryStageController::Operation::sendAllHome, MemoryStageController::Operation::remove})
        stage.gate(op).release();
}

HostSession::Timings shortTimings() {
    HostSession::Timings t;
    t.watchdogInterval = 50ms;
    // Longer than the 10 s patience, so a single wait with eventually does not reach it.
    t.quietLimit = 60s;
    t.handoverClose = 300ms;
    t.screenChangeDelay = 150ms;
    t.dictationRelease = 200ms;
    t.audioStopLimit = 300ms;
    t.captureStopLimit = 300ms;
    t.lockTimerInterval = 200ms;
    t.brightnessFirstCheck = 100ms;
    t.brightnessSecondCheck = 200ms;
    t.clipboard.pollInterval = 50ms;
    return t;
}

HostSession::Timings watchdogTimings() {
    auto t = shortTimings();
    // Eight watchdog intervals of 50 ms.
    t.quietLimit = 400ms;
    return t;
}

HostServerTimings shortServerTimings() {
    HostServerTimings t;
    t.handshake = 2s;
    t.firstMessage = 2s;
    t.refusalClose = 300ms;
    t.refusalWindow = 2s;
    t.upkeep = 50ms;
    t.previousSessionEnd = 300ms;
    t.shutdownSessionEnd = 300ms;
    t.releaseSettle = 300ms;
    t.lostConnectionGrace = 500ms;
    t.acceptRetry = 20ms;
    t.probe.lifetime = 2s;
    return t;
}

// The pools are declared before main, so they already exist when its thread starts.
EngineExecutors::EngineExecutors() { main.start(); }

EngineExecutors::~EngineExecutors() { drain(); }

void EngineExecutors::drain() {
    io.join();
    compute.join();
    main.stop();
    main.join();
}

// The context refers to executors owned here, so this object has to outlive the session made from
// it.
HostSession::Context EngineExecutors::sessionContext(SystemServices system, HostSession::Components components,
                                                     HostSession::Timings timings) {
    return HostSession::Context{
        main.executor(), io.next(), std::move(system), std::move(components), timings, compute.executor(),
    };
}

}  // namespace orvo::test
