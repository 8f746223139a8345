#include "host_components.h"

#include "hostkit/apps/desktop_app_catalog.h"
#include "hostkit/audio/audio_restore_ledger.h"
#include "hostkit/audio/memory_audio_driver_installer.h"
#include "hostkit/audio/memory_host_audio.h"
#include "hostkit/capture/memory_stream_pipeline.h"
#include "hostkit/input/caret_locator.h"
#include "hostkit/input/memory_input_injector.h"
#include "hostkit/stage/stage_unavailable.h"
#include "hostkit/system/network_address.h"
#include "hostkit/system/system_services.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_window_system.h"

namespace orvo {

HostComponents HostComponents::make(const Executor& main, const Executor& pool) {
    HostComponents c;
    c.platform = platform::makeLinuxPlatform();
    auto windows = std::make_shared<platform::X11WindowSystem>(c.platform.x11);
    auto applications =
        std::make_shared<platform::X11Applications>(windows, platform::XdgLocations::fromEnvironment());
    auto& p = c.serverParts;
    p.main = main;
    p.pool = pool;
    p.stage = std::make_shared<UnavailableStageController>();
    p.standIn = std::make_shared<UnavailableStandInDisplay>(c.platform.services.displays);
    p.modeKeeper = std::make_shared<UnavailableDisplayModeKeeper>();
    p.audioRestore = std::make_shared<EmptyAudioRestoreLedger>();
    p.displays = c.platform.services.displays;
    p.advertiser = std::make_shared<platform::AvahiAdvertiser>();
    p.addresses = [] { return NetworkAddress::current(); };
    p.session = HostSession::Context{
        main,
        pool,
        SystemServices::over(c.platform.services),
        HostSession::Components{
            UnavailableStreamPipeline::factory(),
            [] { return std::make_shared<DroppingInputInjector>(); },
            DesktopAppCatalog::factory(main, pool, windows, applications),
            SilentHostAudio::factory(),
            std::make_shared<NoCaretLocator>(),
            std::make_shared<UnavailableAudioDriverInstaller>(),
        },
        HostSession::Timings{},
    };
    return c;
}

}  // namespace orvo
