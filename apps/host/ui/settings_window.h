#pragma once
// The settings window, a fixed 480 x 340: General (open at login, port, this host's
// fingerprint, version and updates, a startup problem), Sound (the virtual microphone
// driver) and Devices (paired and blocked tablets, each removable). It keeps no state:
// each new snapshot draws the tabs again; the device dates follow the clock each second
// while the window is visible.
#include <functional>
#include <utility>
#include <vector>

#include <QLabel>
#include <QPointer>

#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include "hostkit/pairing/stored_list.h"
#include "ui/host_model.h"

namespace orvo::ui {

class SettingsWindow : public QWidget {
public:
    explicit SettingsWindow(HostModel& model, DateSource now = systemDate, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }
    void rebuild();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* general();
    QWidget* sound();
    QWidget* devices();
    QWidget* deviceRow(const QString& name, const QString& detail, std::function<void()> remove);
    void setPage(int index, QWidget* page);
    void updateDates();

    HostModel& model_;
    DateSource now_;
    QTabWidget* tabs_;
    QTimer ticker_;
    std::vector<std::pair<QPointer<QLabel>, TrustedDevice>> dates_;  // the relative dates shown
};

}  // namespace orvo::ui
