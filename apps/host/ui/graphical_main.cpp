#include "ui/graphical_main.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSystemTrayIcon>

#include "common/log/log.h"
#include "common/version.h"
#include "hostkit/core/host_paths.h"
#include "ui/host_front_end.h"
#include "ui/pairing_panel.h"

namespace orvo::ui {

namespace {

bool nonEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// One running program per user and data folder; a second start shows the first one's panel.
QString instanceName() {
    const QByteArray folder = QByteArray::fromStdString(HostPaths::supportDirectory().string());
    return QString("orvo-window-host-%1-%2")
        .arg(::getuid())
        .arg(QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16)));
}

bool askRunningInstanceToShow(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(1000)) return false;
    socket.write("show\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

template <typename F>
auto onEngine(MainExecutor& main, F f) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(main.executor(), [&task] { task(); });
    return result.get();
}

}  // namespace

bool displayAvailable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((platform && *platform && std::string_view(platform) != "xcb") || nonEmpty("WAYLAND_DISPLAY")) return true;
    if (!nonEmpty("DISPLAY")) return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    return ok;
}

bool showRunningInstance(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString name = instanceName();
    // The holder listens once its engine is built; a program started just before us may
    // not listen yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!askRunningInstanceToShow(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void runGraphical(int argc, char** argv, HostOptions options) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvo Window Host");
    QApplication::setQuitOnLastWindowClosed(false);

    // This process holds the data folder: a socket left under the name is a dead run's.
    const QString name = instanceName();

    Logger::host().notice("orvo-window-host {} starting", version());
    MainExecutor main;
    IoPool io;
    WorkerPool compute;
    main.start();

    QObject context;
    auto poster = std::make_shared<UiPoster>(&context);
    PairingPanelController prompt;

    std::unique_ptr<HostController> controller = onEngine(main, [&] {
        return std::make_unique<HostController>(HostControllerParts::forProgram(main.executor(), io.executors(), compute.executor()),
                                                options, pairingHandlerOn(poster, &prompt));
    });
    auto finished = [poster] { poster->post([] { QCoreApplication::quit(); }); };
    EngineHostModel model(main.executor(), controller.get(), poster, [] { QCoreApplication::quit(); });

    // SIGINT and SIGTERM quit as "退出" does.
    asio::signal_set stopSignals(main.context(), SIGINT, SIGTERM);
    stopSignals.async_wait([&controller, finished](const std::error_code& ec, int) {
        if (!ec) controller->quit(finished);
    });

    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    HostFrontEnd frontEnd(model, tray);
    QLocalServer::removeServer(name);
    QLocalServer instance;
    instance.listen(name);
    QObject::connect(&instance, &QLocalServer::newConnection, &context, [&] {
        while (QLocalSocket* s = instance.nextPendingConnection()) {
            s->deleteLater();
            frontEnd.showPanel();
        }
    });
    if (!tray) {
        // Without a tray the closed panel comes back through the desktop's application list:
        // an entry of the same form as the autostart one, starting this program, which then
        // shows the running one's panel.
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        const std::filesystem::path folder =
            data && *data ? std::filesystem::path(data) : std::filesystem::path(home ? home : "") / ".local/share";
        LoginItem(folder / "applications", LoginItem::forThisProgram().program()).setEnabled(true);
    }

    onEngine(main, [&] { controller->start(); });
    app.exec();
    // Its socket file would outlive the process, which ends without unwinding.
    instance.close();

    // The engine has shut down: nothing more reaches the Qt side.
    poster->close();
    onEngine(main, [&] {
        model.detach();
        stopSignals.cancel();
    });
    main.stop();
    main.join();
    io.stop();
    compute.stop();
    io.join();
    compute.join();
    Logger::host().notice("orvo-window-host stopped");
    std::fflush(nullptr);
    // As the headless program: tasks of the engine may still hold connections of both
    // executors; the process ends without unwinding them.
    std::_Exit(0);
}

}  // namespace orvo::ui
