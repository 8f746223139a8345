#include "host_components.h"

#include <cstdlib>

#include "hostkit/apps/memory_app_catalog.h"
#include "hostkit/audio/audio_restore_ledger.h"
#include "hostkit/audio/memory_audio_driver_installer.h"
#include "hostkit/audio/memory_host_audio.h"
#include "hostkit/capture/encoding_stream_pipeline.h"
#include "hostkit/capture/libav_video_encoder.h"
#include "hostkit/capture/screen_source.h"
#include "hostkit/input/accessibility_caret_locator.h"
#include "hostkit/input/caret_locator.h"
#include "hostkit/input/input_injector_desktop.h"
#include "hostkit/input/memory_input_injector.h"
#include "hostkit/stage/stage_unavailable.h"
#include "hostkit/system/network_address.h"
#include "hostkit/system/system_services.h"
#include "platform/linux/atspi_tree.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/linux/xtest_input_sink.h"

namespace orvo {

namespace {

// The focused caret through the accessibility bus where a desktop session has one.
std::shared_ptr<CaretLocator> caretLocator(std::shared_ptr<platform::DisplayList> displays) {
    if (!std::getenv("DISPLAY") && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::make_shared<NoCaretLocator>();
    DisplayDirectory directory(std::move(displays));
    return std::make_shared<AccessibilityCaretLocator>(std::make_shared<platform::AtspiTree>(),
                                                       [directory] { return directory.mainOrigin(); });
}

// The displays of the X server, on a capture connection of their own; none without one.
FrameSourceFactory screenSources() {
    auto capture = platform::X11ScreenCapture::open();
    if (!capture) return nullptr;
    return ScreenSource::factory(std::move(capture));
}

}  // namespace

HostComponents HostComponents::make(const Executor& main, const Executor& pool) {
    HostComponents c;
    c.platform = platform::makeLinuxPlatform();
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
            EncodingStreamPipeline::factory(pool, standardFrameSources(pool, screenSources()),
                                            LibavVideoEncoder::factory({})),
            c.platform.x11 ? DesktopInputInjector::factory(pool, std::make_shared<platform::XTestInputSink>(
                                                                     c.platform.x11, c.platform.services.displays))
                           : [] { return std::shared_ptr<InputInjector>(std::make_shared<DroppingInputInjector>()); },
            EmptyAppCatalog::factory(main),
            SilentHostAudio::factory(),
            caretLocator(c.platform.services.displays),
            std::make_shared<UnavailableAudioDriverInstaller>(),
        },
        HostSession::Timings{},
    };
    return c;
}

}  // namespace orvo
