/*
 * Keeps the status panel, the settings window and the optional tray icon in step with the host
 * model. Each new snapshot leads to follow(), which picks the icon; clicks on the tray icon toggle
 * the panel. Whether a tray exists is settled at construction and decides how the panel opens, is
 * placed and gives way to the settings.
 */
#include "ui/host_front_end.h"

#include <algorithm>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "apps/shared/orvo_logo.h"
#include "ui/look.h"

namespace orvo::ui {

HostFrontEnd::HostFrontEnd(HostModel& model, bool trayAvailable) : model_(model) {
    // From the tray the panel drops down and closes when the user clicks elsewhere.
    const Qt::WindowFlags flags = trayAvailable ? Qt::Popup : Qt::Window;
    panel_ = std::make_unique<StatusPanel>(model, [this] { openSettings(); }, nullptr, flags);
    settings_ = std::make_unique<SettingsWindow>(model);
    if (trayAvailable) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip("Orvo Window Host");
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, &context_, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::Context) {
                if (panel_->isVisible()) panel_->hide();
                else showPanel();
            }
        });
    }
    model_.subscribe(&context_, [this] { follow(); });
    // Subscribing does not call the handler, so this first call sets the icon before the tray
    // shows it.
    follow();
    if (tray_) tray_->show();
    else showPanel();
}

HostFrontEnd::~HostFrontEnd() = default;

void HostFrontEnd::follow() {
    const QString name = model_.snapshot().activeSession ? "macwindow.badge.plus" : "macwindow";
    // Snapshots also come for unrelated changes; the icon is drawn again only when its name
    // differs. The name starts empty, so the first call gets through.
    if (name == iconName_) return;
    iconName_ = name;
    if (tray_) {
        const QPalette palette = QGuiApplication::palette();
        tray_->setIcon(symbolIcon(name, look::primary(palette), 32));
    }
}

void HostFrontEnd::showPanel() {
    if (tray_) {
        // The size must be settled first, as the placing below uses the panel's width and height.
        panel_->adjustSize();
        QRect area = tray_->geometry();
        QPoint at = area.isValid() ? QPoint(area.center().x() - panel_->width() / 2, area.bottom() + 4) : QCursor::pos();
        if (QScreen* screen = QGuiApplication::screenAt(at); screen || (screen = QGuiApplication::primaryScreen())) {
            const QRect room = screen->availableGeometry();
            // Keeps the panel on the screen: with room from 0 to 1919 and a panel 300 wide, an
            // icon centred at 1900 asks for x = 1750 and gets 1619.
            at.setX(std::clamp(at.x(), room.left(), room.right() - panel_->width()));
            at.setY(std::clamp(at.y(), room.top(), room.bottom() - panel_->height()));
        }
        panel_->move(at);
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void HostFrontEnd::openSettings() {
    if (tray_) panel_->hide();
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

}  // namespace orvo::ui
