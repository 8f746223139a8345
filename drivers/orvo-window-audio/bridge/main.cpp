// orvo-window-audio-bridge [--plugin PATH] [--status-interval-ms N]
// Loads OrvoWindowAudio (beside this program unless given) and keeps its devices on
// PipeWire until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "bridge.h"

namespace {

std::string besideProgram(const char* name) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return name;
    return (self.parent_path() / name).string();
}

int usage() {
    std::fprintf(stderr, "usage: orvo-window-audio-bridge [--plugin PATH] [--status-interval-ms N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugIn = besideProgram("OrvoWindowAudio.so");
    orvo_window_audio::BridgeTimings timings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--plugin") {
            plugIn = argv[++i];
        } else if (arg == "--status-interval-ms") {
            char* end = nullptr;
            const long ms = std::strtol(argv[++i], &end, 10);
            if (!end || *end || ms <= 0) return usage();
            timings.statusInterval = std::chrono::milliseconds(ms);
        } else {
            return usage();
        }
    }
    // Every thread, PipeWire's and the plug-in's included, leaves these signals to the
    // main loop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    pw_init(&argc, &argv);
    int code = 1;
    try {
        orvo_window_audio::Bridge bridge(plugIn, timings);
        code = bridge.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvo-window-audio-bridge: %s\n", e.what());
    }
    pw_deinit();
    return code;
}
