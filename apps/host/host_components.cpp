/*
 * Chooses the concrete Linux parts the host runs on and wires them together. HostComponents::make
 * opens the platform first and derives the rest from what it found: with an X connection that has
 * RandR it builds a live stage, without one it fills in parts that report themselves unavailable.
 * Input, caret and capture have fallbacks of their own. Parts that must agree with each other,
 * such as the window system, the virtual monitors and the pointer sink, are made once and passed
 * on as shared pointers.
 */
#include "host_components.h"

#include <cstdlib>

#include "common/log/log.h"
#include "hostkit/apps/desktop_app_catalog.h"
#include "hostkit/audio/audio_restore_ledger.h"
#include "hostkit/audio/driver_install_gate.h"
#include "hostkit/audio/memory_host_audio.h"
#include "hostkit/audio/output_mute.h"
#include "hostkit/audio/system_host_audio.h"
#include "hostkit/capture/encoding_stream_pipeline.h"
#include "hostkit/capture/libav_video_encoder.h"
#include "hostkit/capture/screen_source.h"
#include "hostkit/core/host_paths.h"
#include "hostkit/input/accessibility_caret_locator.h"
#include "hostkit/input/caret_locator.h"
#include "hostkit/input/input_injector_desktop.h"
#include "hostkit/input/memory_input_injector.h"
#include "hostkit/stage/display_mode_keeper.h"
#include "hostkit/stage/live_stage_controller.h"
#include "hostkit/stage/stage_unavailable.h"
#include "hostkit/stage/stand_in_display.h"
#include "hostkit/system/network_address.h"
#include "hostkit/system/system_services.h"
#include "platform/linux/atspi_tree.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/linux_audio_driver_installer.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/linux/spawn_runner.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/linux/x11_virtual_monitors.h"
#include "platform/linux/x11_window_system.h"
#include "platform/linux/xtest_input_sink.h"
#include "platform/memory/memory_audio_driver_installer.h"
#include "platform/virtual_display_identity.h"

namespace orvo {

namespace {

// The focused caret through the accessibility bus where a desktop session has one.
std::shared_ptr<CaretLocator> caretLocator(std::shared_ptr<platform::DisplayList> displays) {
    // One variable is enough to try the bus, so a session with a bus address but no X display
    // still gets the accessibility locator.
    if (!std::getenv("DISPLAY") && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::make_shared<NoCaretLocator>();
    DisplayDirectory directory(std::move(displays));
    // The lambda keeps its own copy of the directory and asks for the main origin at each call,
    // not once here.
    return std::make_shared<AccessibilityCaretLocator>(std::make_shared<platform::AtspiTree>(),
                                                       [directory] { return directory.mainOrigin(); });
}

// The displays of the X server, on a capture connection of their own; none without one.
FrameSourceFactory screenSources() {
    auto capture = platform::X11ScreenCapture::open();
    // An empty factory is a normal result here, and make() hands it to standardFrameSources as it
    // is.
    if (!capture) return nullptr;
    return ScreenSource::factory(std::move(capture));
}

// The sound parts: the session's audio, the restore of a redirect an earlier run left and
// the virtual-microphone installer, over the sound server when one answers at start.
struct SoundParts {
    // The same OutputMute object that makeAudio's parts hold, seen as a ledger, so a restore and a
    // running session work on one state.
    std::shared_ptr<AudioRestoreLedger> restore;
    HostAudio::Factory makeAudio;
    std::shared_ptr<AudioDriverInstaller> installer;
};

SoundParts soundParts(const Executor& compute) {
    // Used even when no sound server answers yet: at login pipewire-pulse may start after
    // us, and the connection is made whenever it appears.
    auto sound = std::make_shared<platform::PulseSoundServer>();
    auto mute = std::make_shared<OutputMute>(sound, std::make_shared<UserDefaults>(UserDefaults::standardFile()));
    // Started once for the whole program and not per session, since there is one mute behind both
    // restore and makeAudio.
    mute->watchServer(compute);
    return {mute, SystemHostAudio::factory(SystemHostAudio::Parts{sound, mute, compute, {}, {}}),
            std::make_shared<LinuxAudioDriverInstaller>(LinuxAudioDriverInstaller::Paths::standard(HostPaths::supportDirectory()),
                                                        std::make_shared<platform::SpawnRunner>())};
}
}  // namespace

HostComponents HostComponents::make(const Executor& main, const IoExecutors& io, const Executor& compute) {
    HostComponents c;
    c.platform = platform::makeLinuxPlatform();
    // The platform has to be opened before this: whether the X connection came up is one of the
    // signs the session is judged by, beside the environment.
    c.session = platform::displaySessionOf(platform::DisplaySessionSigns::fromEnvironment(c.platform.x11 != nullptr));
    if (auto notice = platform::displaySessionNotice(c.session)) Logger::host().notice("{}", *notice);
    // One window system serves the applications, the stage's window access, the app catalog and
    // the windows member.
    auto windows = std::make_shared<platform::X11WindowSystem>(c.platform.x11);
    auto applications =
        std::make_shared<platform::X11Applications>(windows, platform::XdgLocations::fromEnvironment());
    c.windows = windows;
    c.applications = applications;
    // A reference into c, so the assignments below fill the result in place.
    auto& p = c.serverParts;
    p.main = main;
    p.io = io;
    p.compute = compute;
    // Stands only until the RandR branch below replaces it. The reason is picked here because two
    // different causes end in the same fallback: no X connection at all, or a connection without
    // RandR 1.5.
    p.stage = std::make_shared<UnavailableStageController>(
        c.platform.x11 ? "the X server has no RandR 1.5" : "there is no X display, so there is nothing to show");
    // One XTest sink for the tablet's input and the stage's pointer guard.
    std::shared_ptr<platform::XTestInputSink> pointer =
        c.platform.x11 ? std::make_shared<platform::XTestInputSink>(c.platform.x11, c.platform.services.displays)
                       : nullptr;
    // The null test comes first because hasRandr() is called through the pointer.
    if (c.platform.x11 && c.platform.x11->hasRandr()) {
        std::vector<std::string> ours{VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::stageProduct),
                                      VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::standInProduct)};
        // The program's one instance: another would delete these monitors when it starts.
        auto monitors = std::make_shared<platform::X11VirtualMonitors>(c.platform.x11, std::move(ours),
                                                                       HostPaths::supportDirectory() / "screen-size.json");
        p.standIn = std::make_shared<MonitorStandInDisplay>(monitors);
        p.modeKeeper = std::make_shared<PhysicalDisplayModeKeeper>(main, monitors);
        StageControllerParts stage;
        stage.main = main;
        stage.monitors = monitors;
        stage.displays = c.platform.services.displays;
        stage.windows = std::make_shared<WindowAccess>(windows, c.platform.services.access, c.platform.services.displays);
        stage.pointer = pointer;
        stage.applications = applications;
        stage.homesFile = HostPaths::supportDirectory() / "stage-homes.json";
        // Replaces the unavailable controller set above, and its reason text goes with it.
        p.stage = LiveStageController::make(std::move(stage));
    } else {
        p.standIn = std::make_shared<UnavailableStandInDisplay>(c.platform.services.displays);
        p.modeKeeper = std::make_shared<UnavailableDisplayModeKeeper>();
    }
    // Called once, and its three results part ways: restore goes to the server, makeAudio to the
    // session components, and the installer behind the gate that takes the install requests.
    SoundParts sound = soundParts(compute);
    p.audioRestore = sound.restore;
    p.displays = c.platform.services.displays;
    p.advertiser = std::make_shared<platform::AvahiAdvertiser>();
    p.addresses = [] { return NetworkAddress::current(); };
    // Filled by position, so the entries must follow the member order of the Context and
    // Components types. The main executor comes first and compute last. When pointer is null the
    // input factory hands out a DroppingInputInjector, so the session parts are complete even
    // without X.
    p.session = HostSession::Context{
        main,
        io.next(),
        SystemServices::over(c.platform.services),
        HostSession::Components{
            EncodingStreamPipeline::factory(compute, standardFrameSources(compute, screenSources()),
                                            LibavVideoEncoder::factory({})),
            pointer ? DesktopInputInjector::factory(compute, pointer)
                    : [] { return std::shared_ptr<InputInjector>(std::make_shared<DroppingInputInjector>()); },
            DesktopAppCatalog::factory(main, compute, windows, applications),
            sound.makeAudio,
            caretLocator(c.platform.services.displays),
            DriverInstallGate::make(sound.installer, main, compute),
        },
        HostSession::Timings{},
        compute,
    };
    return c;
}

}  // namespace orvo
