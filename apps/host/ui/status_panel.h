#pragma once
// The status panel: who this host is and whether it listens, the connected tablet and
// what it watches, missing permissions, the addresses to connect to, the virtual
// microphone, a waiting update, and the way to the settings and out. It keeps no state:
// everything comes from the model's snapshot and is drawn again at each new one.
#include <chrono>
#include <functional>
#include <utility>

#include <QString>
#include <QTimer>
#include <QWidget>

#include "ui/host_model.h"

class QLabel;
class QVBoxLayout;

namespace orvo::ui {

// The second line of the session card: the kind of source, then the title, joined by " · ".
QString describe(const HostServer::ActiveSession& session);
// The time since a session began as the card shows it: "12 秒", "3 分钟 5 秒", "1 小时 2 分钟".
QString elapsedText(std::chrono::seconds elapsed);
// What a session other than X11 leaves the host to show, as the panel says it: a title
// and a line. Empty for X11.
std::pair<QString, QString> sessionNotice(platform::DisplaySession session);

class StatusPanel : public QWidget {
public:
    // `openSettings` opens the settings window.
    StatusPanel(HostModel& model, std::function<void()> openSettings, QWidget* parent = nullptr,
                Qt::WindowFlags flags = Qt::Window);

    // Draws the snapshot again.
    void rebuild();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* header();
    QWidget* sessionNoticeCard();
    QWidget* sessionCard();
    QWidget* permissionsCard();
    QWidget* addressesCard();
    QWidget* microphoneRow();
    QWidget* updateNotice();
    QWidget* footer();
    QWidget* card(const QString& title, QWidget* content, const char* name);
    QWidget* permissionRow(const QString& title, bool granted, Permissions::Field key);
    QWidget* panelButton(const QString& text, const char* name, std::function<void()> action);
    void updateElapsed();

    HostModel& model_;
    std::function<void()> openSettings_;
    QWidget* content_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QTimer ticker_;
};

}  // namespace orvo::ui
