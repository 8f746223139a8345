#pragma once
// The program with its windows: Qt on the process's main thread, the engine on a main
// executor thread of its own; they meet only through posted work and snapshots.
#include "host_controller.h"

namespace orvo::ui {

// Whether a display can be opened: a reachable X server, Wayland, or a Qt platform named
// in the environment.
bool displayAvailable();

// A second start: asks the program that holds the data folder to show its panel; false
// when none answers.
bool showRunningInstance(int argc, char** argv);

// Runs until the engine has shut down after "退出", SIGINT or SIGTERM; does not return.
[[noreturn]] void runGraphical(int argc, char** argv, HostOptions options);

}  // namespace orvo::ui
