#pragma once
// The program's windows around the model: the tray icon with the status panel dropping
// down from it, or, where the desktop has no tray, the status panel as a normal window;
// and the settings window. Qt thread.
#include <memory>

#include <QSystemTrayIcon>

#include "ui/host_model.h"
#include "ui/settings_window.h"
#include "ui/status_panel.h"

namespace orvo::ui {

class HostFrontEnd {
public:
    HostFrontEnd(HostModel& model, bool trayAvailable);
    ~HostFrontEnd();

    // Opens the status panel (beside the tray icon, or as a window).
    void showPanel();
    void openSettings();

    StatusPanel* panel() const { return panel_.get(); }
    SettingsWindow* settings() const { return settings_.get(); }
    QSystemTrayIcon* tray() const { return tray_.get(); }
    // "macwindow.badge.plus" while a session is active, else "macwindow".
    QString iconName() const { return iconName_; }

private:
    void follow();

    HostModel& model_;
    QObject context_;
    std::unique_ptr<StatusPanel> panel_;
    std::unique_ptr<SettingsWindow> settings_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QString iconName_;
};

}  // namespace orvo::ui
