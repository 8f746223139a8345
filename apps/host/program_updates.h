#pragma once
// The program's software updates: the updates model over this build's verified updater,
// the counted day in the user defaults, away = locked or idle, and an install that quits
// through the program's one quit path before the new build starts.
#include <memory>

#include "host_updates.h"
#include "hostkit/system/screen_lock.h"
#include "runtime/executor.h"
#include "updates/build_settings.h"

namespace orvo {

// DevelopmentUpdates when this build names no feed and key, or no build number.
std::shared_ptr<HostUpdates> makeProgramUpdates(Executor main, Executor compute, std::shared_ptr<ScreenLock> lock);

// Why a build with these settings does not update.
std::string updatesOffText(const BuildSettings& build);

}  // namespace orvo
