#pragma once
// What the session and server test rigs share: the engine's three executors with their
// teardown order, the short timings of a session and a server, the release of scripted calls at
// teardown, and polling with one patience for a loaded machine.
#include <chrono>
#include <functional>

#include "hostkit/audio/memory_host_audio.h"
#include "hostkit/capture/memory_stream_pipeline.h"
#include "hostkit/server/host_server.h"
#include "hostkit/session/host_session.h"
#include "hostkit/stage/memory_stage.h"
#include "runtime/executor.h"

namespace orvo::test {

// Long enough for a loaded machine (and the sanitizers), short against any timing here.
inline constexpr std::chrono::milliseconds patience{10000};

// Polls `ready` until it holds or the limit passes.
bool eventually(const std::function<bool()>& ready, std::chrono::nanoseconds limit = patience);

// Opens every gate and lets every scripted call pass, so that nothing hangs at teardown.
void releaseScriptedCalls(MemoryStreamPipeline& pipeline, MemoryHostAudio& audio, MemoryStageController& stage);

// A session's timings, short; the quiet limit stays long (the watchdog tests shorten it).
HostSession::Timings shortTimings();
// shortTimings with a quiet limit the watchdog reaches within a test.
HostSession::Timings watchdogTimings();
// A server's timings, short.
HostServerTimings shortServerTimings();

// The main executor (started on a thread of its own), the I/O pool and the compute pool.
// The pools outlive the main executor: tasks left on it at the end may hold connections
// that live on the I/O pool.
struct EngineExecutors {
    EngineExecutors();
    ~EngineExecutors();  // drain()
    EngineExecutors(const EngineExecutors&) = delete;
    EngineExecutors& operator=(const EngineExecutors&) = delete;

    // The pools run out of work while the main executor still runs (the connections' last
    // completions report there); then the main executor stops. Safe to repeat.
    void drain();

    HostSession::Context sessionContext(SystemServices system, HostSession::Components components,
                                        HostSession::Timings timings);

    IoPool io{2};
    WorkerPool compute{2};
    MainExecutor main;
};

}  // namespace orvo::test
