// orvo-window-host: builds the engine and runs it until SIGINT or SIGTERM. With a display
// the windows run on the main thread and the engine on a thread of its own; without one
// (or with --headless) the engine runs on the main thread and pairing requests are
// answered on the terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include "common/log/log.h"
#include "common/version.h"
#include "host_components.h"
#include "host_controller.h"
#include "hostkit/core/host_paths.h"
#include "hostkit/diagnostics/host_diagnostics.h"
#include "instance_lock.h"
#include "runtime/executor.h"
#include "ui/graphical_main.h"

namespace {

const char* usage =
    "usage: orvo-window-host [--headless] [--port N] [--loopback-only] [--test-pattern] [--always-stand-in]\n"
    "                        [--diagnostics]\n"
    "  --headless         run without a graphical front end; pairing requests are asked on the terminal\n"
    "  --port N           TCP port to listen on (47420; 0 lets the system choose)\n"
    "  --loopback-only    listen on 127.0.0.1 only and advertise nothing\n"
    "  --test-pattern     stream a generated test picture instead of the screen\n"
    "  --always-stand-in  create the substitute display even while physical displays exist\n"
    "  --diagnostics      print what the host can see and a short capture test, then exit\n";

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "orvo-window-host: " << text << "\n" << usage;
    std::exit(2);
}

bool diagnostics = false;

orvo::HostOptions parse(int argc, char** argv) {
    orvo::HostOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--port") {
            if (i + 1 >= argc) fail("missing value for --port");
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) fail("bad --port");
            o.port = static_cast<std::uint16_t>(port);
        } else if (a == "--loopback-only") {
            o.loopbackOnly = true;
        } else if (a == "--test-pattern") {
            o.testPattern = true;
        } else if (a == "--always-stand-in") {
            o.alwaysStandIn = true;
        } else if (a == "--diagnostics") {
            diagnostics = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << usage;
            std::exit(0);
        } else {
            fail("unknown option " + a);
        }
    }
    return o;
}

// The self-test's report on standard output, one line each.
int runDiagnostics() {
    orvo::MainExecutor main;
    orvo::IoPool io;
    orvo::WorkerPool compute;
    auto components = orvo::HostComponents::make(main.executor(), io.executors(), compute.executor());
    const auto& session = components.serverParts.session;
    orvo::HostDiagnosticsParts parts;
    parts.permissions = session.system.permissions;
    parts.displays = session.system.displays;
    parts.windows = components.windows;
    parts.applications = components.applications;
    parts.access = std::make_shared<orvo::WindowAccess>(components.windows, components.platform.services.access,
                                                        components.platform.services.displays);
    parts.pipelines = session.components.makePipeline;
    parts.sessionNotice = orvo::platform::displaySessionNotice(components.session);
    std::vector<std::string> lines;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            lines = co_await orvo::HostDiagnostics::run(parts);
            main.stop();
        },
        asio::detached);
    main.run();
    for (const auto& line : lines) std::cout << line << "\n";
    std::cout.flush();
    std::fflush(nullptr);
    // Tasks of the engine may still hold parts of the executors; end without unwinding them.
    std::_Exit(0);
}

// One program per user and data folder, before anything else is built. A second graphical
// start shows the first one's panel instead.
void takeDataFolder(int argc, char** argv, bool graphical) {
    const auto folder = orvo::HostPaths::supportDirectory();
    const auto lock = orvo::lockDataFolder(folder);
    if (lock.taken) return;
    if (!lock.error.empty()) {
        std::cerr << "orvo-window-host: cannot lock the data folder: " << lock.error << "\n";
        std::exit(1);
    }
    if (graphical && orvo::ui::showRunningInstance(argc, argv)) std::exit(0);
    std::cerr << "orvo-window-host: the data folder " << folder.string() << " is in use by "
              << (lock.holder ? "process " + std::to_string(*lock.holder) : std::string("another program")) << "\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    orvo::HostOptions options = parse(argc, argv);
    // The self-test builds the host's parts too: beside a running host it would clear that
    // host's displays away, so it needs the data folder to itself.
    if (diagnostics) {
        takeDataFolder(argc, argv, false);
        return runDiagnostics();
    }
    const bool graphical = !options.headless && orvo::ui::displayAvailable();
    takeDataFolder(argc, argv, graphical);
    if (graphical) orvo::ui::runGraphical(argc, argv, options);
    orvo::MainExecutor main;
    orvo::IoPool io;
    orvo::WorkerPool compute;
    orvo::Logger::host().notice("orvo-window-host {} starting", orvo::version());

    auto controller = std::make_unique<orvo::HostController>(main, io, compute, options);
    asio::signal_set signals(main.context(), SIGINT, SIGTERM);
    bool quitting = false;
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec || quitting) return;
        quitting = true;
        asio::co_spawn(
            main.executor(),
            [&]() -> asio::awaitable<void> {
                co_await controller->shutdown();
                main.stop();
            },
            asio::detached);
    });
    main.post([&] { controller->start(); });
    main.run();
    io.stop();
    compute.stop();
    io.join();
    compute.join();
    orvo::Logger::host().notice("orvo-window-host stopped");
    std::fflush(nullptr);
    // Everything is saved and the executors have stopped, but tasks of the engine may
    // still hold connections that belong to them; the process ends without unwinding them.
    std::_Exit(0);
}
