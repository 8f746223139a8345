/*
 * Draws the status panel as a column of cards from the model's snapshot, and provides the text
 * helpers for sessions, durations and display notices. The constructor, the model's subscription
 * and palette changes lead to rebuild, which discards the old content widget and assembles a new
 * one, choosing cards by what the snapshot holds. sessionCard sets elapsed_ when there is a
 * running time to show; rebuild then starts the one-second timer, which rewrites that label alone.
 * Buttons call the model, except for settings, which runs the callback given to the constructor,
 * and copy, which writes to the clipboard.
 */
#include "ui/status_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/shared/orvo_logo.h"
#include "ui/look.h"

namespace orvo::ui {

namespace {

using look::label;
using look::oneLine;
using look::qs;

QLabel* icon(const QString& symbolName, const QColor& colour, int size, qreal ratio) {
    auto* l = new QLabel;
    l->setPixmap(symbol(symbolName, colour, size, ratio));
    // The symbol's name doubles as the object name, so an icon can be found by what it shows.
    l->setObjectName(symbolName);
    return l;
}

}  // namespace

// Without a source the session counts as still being prepared; a title is appended whenever there
// is one. Source index 0 with the title "Notes" gives "应用 · Notes".
QString describe(const HostServer::ActiveSession& session) {
    QString kind = "正在准备";
    if (session.source) {
        // Chosen by the position of the alternative in the variant, so reordering its types would
        // change these words without an error.
        switch (session.source->value.index()) {
            case 0: kind = "应用"; break;
            case 1: kind = "虚拟桌面"; break;
            default: kind = "显示器"; break;
        }
    }
    if (!session.title) return kind;
    return kind + " · " + qs(*session.title);
}

QString elapsedText(std::chrono::seconds elapsed) {
    // A start time ahead of the clock gives a negative span, which is shown as 0 seconds.
    const long long s = std::max<long long>(0, elapsed.count());
    if (s < 60) return QString("%1 秒").arg(s);
    if (s < 3600) return QString("%1 分钟 %2 秒").arg(s / 60).arg(s % 60);
    // Seconds are dropped from an hour on: 3725 gives 1 hour, and 3725 % 3600 = 125, 125 / 60 = 2
    // minutes. Below that, 125 reads as "2 分钟 5 秒".
    return QString("%1 小时 %2 分钟").arg(s / 3600).arg(s % 3600 / 60);
}

std::pair<QString, QString> sessionNotice(platform::DisplaySession session) {
    using platform::DisplaySession;
    switch (session) {
    // An X11 session needs no notice and falls through to the empty pair at the end; rebuild
    // leaves the card out in that case.
    case DisplaySession::x11: break;
    case DisplaySession::wayland:
        return {"这是 Wayland 会话", "只能显示和控制 X11 窗口（XWayland）。要共享整个桌面，请登录 X11 会话。"};
    case DisplaySession::waylandWithoutX:
        return {"这是 Wayland 会话", "没有打开的 X 显示（XWayland），没有可显示的内容。要共享桌面，请登录 X11 会话。"};
    case DisplaySession::none:
        return {"没有 X 显示", "没有可显示或控制的内容。请在 X11 会话中启动本程序来共享桌面。"};
    }
    return {};
}

StatusPanel::StatusPanel(HostModel& model, std::function<void()> openSettings, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), model_(model), openSettings_(std::move(openSettings)) {
    setWindowTitle("Orvo Window Host");
    setFixedWidth(340);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The window takes the size its layout asks for and cannot be resized by hand. It therefore
    // grows and shrinks with the cards at each rebuild, while the width comes from the fixed width
    // of content_.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, this, [this] { updateElapsed(); });
    // Passing `this` ties the callback to the panel as subscriber; the rebuild below draws the
    // first content without waiting for a change.
    model_.subscribe(this, [this] { rebuild(); });
    rebuild();
}

void StatusPanel::showEvent(QShowEvent* event) {
    // Asks the model to refresh each time the panel is shown, before the base class handles the
    // event.
    model_.refresh();
    QWidget::showEvent(event);
}

void StatusPanel::changeEvent(QEvent* event) {
    // The cards hold colours taken from the palette when they were built, so they have to be made
    // again.
    if (event->type() == QEvent::PaletteChange) rebuild();
    QWidget::changeEvent(event);
}

void StatusPanel::rebuild() {
    if (content_) {
        // Out of the tree at once: it may hold the button whose click led here.
        layout()->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        // Deferred to the event loop, so a button on the old content can finish its click handler
        // before it is destroyed.
        content_->deleteLater();
    }
    // Must come before the cards are built. sessionCard sets it again only for a session with a
    // start time; otherwise it would still refer to a label of the old content and the timer would
    // keep running for it.
    elapsed_ = nullptr;
    content_ = new QWidget;
    content_->setFixedWidth(340);
    auto* column = new QVBoxLayout(content_);
    column->setSpacing(12);
    column->setContentsMargins(14, 14, 14, 14);
    const HostSnapshot& s = model_.snapshot();
    column->addWidget(header());
    // Cards that depend on a condition are left out rather than hidden, so they take no space or
    // spacing. The conditions here are also what sessionNoticeCard and updateNotice rely on.
    if (s.session != platform::DisplaySession::x11) column->addWidget(sessionNoticeCard());
    column->addWidget(sessionCard());
    if (!s.permissions.screenRecording || !s.permissions.accessibility) column->addWidget(permissionsCard());
    column->addWidget(addressesCard());
    column->addWidget(microphoneRow());
    if (s.waitingVersion) column->addWidget(updateNotice());
    column->addWidget(footer());
    layout()->addWidget(content_);
    content_->show();  // now, not at the layout's queued show: a picture may be taken first
    // The label is created with an unfinished text, so it is filled at once instead of a second
    // later at the first tick.
    if (elapsed_) {
        updateElapsed();
        ticker_.start();
    } else {
        ticker_.stop();
    }
}

void StatusPanel::updateElapsed() {
    const auto& start = model_.snapshot().sessionStart;
    // Both are checked because the label belongs to the last build while the start time is read
    // from the present snapshot, which may no longer have one.
    if (!elapsed_ || !start) return;
    // Measured from the wall clock, so setting the clock back can make this negative; elapsedText
    // turns that into 0.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *start);
    elapsed_->setText("已连接 " + elapsedText(since));
}

QWidget* StatusPanel::header() {
    const QPalette& p = palette();
    const HostSnapshot& s = model_.snapshot();
    auto* box = new QWidget;
    box->setObjectName("header");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 2);
    row->setSpacing(10);
    row->addWidget(new OrvoLogo(32));
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(label("Orvo Window Host", look::headline(), look::primary(p), "title"));
    // Cut to 160 pixels, which leaves room in the fixed-width panel for the status pill.
    names->addWidget(label(oneLine(qs(s.hostName), look::caption(), 160), look::caption(), look::secondary(p), "hostName"));
    row->addLayout(names);
    row->addStretch(1);

    QString text;
    QColor dot;
    // The listener's state comes first: a session changes the wording and colour only while
    // listening, and a failed or stopped listener is shown as such even if a session is present.
    switch (s.listenerState.kind) {
        case HostServer::ListenerState::Case::listening:
            text = s.activeSession ? "使用中" : "等待连接";
            dot = s.activeSession ? OrvoLogo::accent(p) : look::green(p);
            break;
        case HostServer::ListenerState::Case::failed:
            text = "无法监听";
            dot = look::red(p);
            break;
        case HostServer::ListenerState::Case::stopped:
            text = "已停止";
            dot = look::gray(p);
            break;
    }
    auto* pill = new QFrame;
    pill->setObjectName("pill");
    pill->setStyleSheet(look::roundedFill("pill", look::faded(look::quaternary(p), 0.6), 10));
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(9, 4, 9, 4);
    pillRow->setSpacing(5);
    auto* circle = new QFrame;
    circle->setObjectName("dot");
    circle->setFixedSize(7, 7);
    circle->setStyleSheet(look::roundedFill("dot", dot, 3));
    // Stores the dot's colour as a property as well, where it can be read without parsing the
    // style sheet.
    circle->setProperty("colour", dot);
    pillRow->addWidget(circle);
    pillRow->addWidget(label(text, look::caption(QFont::Medium), look::secondary(p), "status"));
    row->addWidget(pill);
    return box;
}

QWidget* StatusPanel::sessionNoticeCard() {
    const QPalette& p = palette();
    // The title is non-empty here because rebuild adds this card only for sessions other than X11.
    const auto [title, text] = sessionNotice(model_.snapshot().session);
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(icon("exclamationmark.circle", look::orange(p), 14, devicePixelRatioF()), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(label(title, look::body(QFont::Medium), look::primary(p), "sessionNoticeTitle"));
    auto* line = label(text, look::caption(), look::secondary(p), "sessionNoticeText");
    // look::label is used directly in this file, so texts that may need more than one line have to
    // turn wrapping on themselves.
    line->setWordWrap(true);
    lines->addWidget(line);
    row->addLayout(lines, 1);
    return card({}, content, "sessionNotice");
}

// The layout hands `content` to the frame, which then owns it. An empty title adds no heading, so
// the content starts at the top margin. `name` serves both as object name and in the style sheet,
// and the two have to agree for the fill to apply.
QWidget* StatusPanel::card(const QString& title, QWidget* content, const char* name) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setStyleSheet(look::roundedFill(name, look::faded(look::quaternary(palette()), 0.35), 12));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    if (!title.isEmpty()) column->addWidget(label(title, look::caption(QFont::DemiBold), look::secondary(palette())));
    column->addWidget(content);
    return frame;
}

// Returns a plain QWidget, but the object is a QPushButton; addressesCard casts it back on that
// ground, so changing the type made here would break those casts.
QWidget* StatusPanel::panelButton(const QString& text, const char* name, std::function<void()> action) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setFont(look::caption(QFont::DemiBold));
    b->setMinimumSize(26, 20);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(look::panelButtonSheet(palette()));
    QObject::connect(b, &QPushButton::clicked, this, std::move(action));
    return b;
}

QWidget* StatusPanel::sessionCard() {
    const QPalette& p = palette();
    const HostSnapshot& s = model_.snapshot();
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* badge = new QFrame;
    badge->setObjectName("badge");
    badge->setFixedSize(38, 38);
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // One card serves both states. With a session it shows the device, what is being shared and a
    // disconnect button; without one, a greyed badge and a hint on how to connect.
    if (s.activeSession) {
        badge->setStyleSheet(look::roundedFill("badge", look::withAlpha(OrvoLogo::accent(p), 0.14), 10));
        badgeLayout->addWidget(icon("ipad.landscape", OrvoLogo::accent(p), 22, devicePixelRatioF()), 0, Qt::AlignCenter);
        // The device's name comes from the other side, so it goes through peerLine, cut to 180
        // pixels to leave room for the badge and the button.
        lines->addWidget(label(look::peerLine(s.activeSession->deviceName, look::body(QFont::Medium), 180),
                               look::body(QFont::Medium), look::primary(p), "deviceName"));
        lines->addWidget(label(oneLine(describe(*s.activeSession), look::caption(), 180), look::caption(),
                               look::secondary(p), "describe"));
        // Creating this label is what makes rebuild start the timer. A session without a start
        // time shows no duration, and the timer stays off.
        if (s.sessionStart) {
            elapsed_ = label("已连接 ", look::caption2(), look::secondary(p), "elapsed");
            lines->addWidget(elapsed_);
        }
    } else {
        badge->setStyleSheet(look::roundedFill("badge", look::faded(look::quaternary(p), 0.5), 10));
        badgeLayout->addWidget(icon("ipad.landscape", look::secondary(p), 22, devicePixelRatioF()), 0, Qt::AlignCenter);
        lines->addWidget(label("等待 iPad 连接", look::body(QFont::Medium), look::primary(p), "waiting"));
        auto* hint = label("在 iPad 上打开 Orvo Window，选择这台 Mac。", look::caption(), look::secondary(p), "waitingHint");
        hint->setWordWrap(true);
        lines->addWidget(hint);
    }
    row->addWidget(badge);
    row->addLayout(lines, 1);
    if (s.activeSession) row->addWidget(panelButton("断开", "disconnect", [this] { model_.disconnectActiveSession(); }));
    return card({}, content, "sessionCard");
}

// `key` says which permission the button opens settings for; it is a pointer to the
// HostPermissions member, copied into the action. A granted permission gets a check mark and no
// button.
QWidget* StatusPanel::permissionRow(const QString& title, bool granted, Permissions::Field key) {
    const QPalette& p = palette();
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(granted ? icon("checkmark.circle.fill", look::secondary(p), 14, devicePixelRatioF())
                           : icon("exclamationmark.circle", look::orange(p), 14, devicePixelRatioF()));
    row->addWidget(label(title, look::body(), look::primary(p)));
    row->addStretch(1);
    if (!granted) row->addWidget(panelButton("去授权", "grant", [this, key] { model_.openPermissionSettings(key); }));
    return box;
}

QWidget* StatusPanel::permissionsCard() {
    const HostSnapshot& s = model_.snapshot();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    // rebuild shows this card when at least one permission is missing, so both rows are listed and
    // one of them may already be granted.
    auto* screen = permissionRow("屏幕录制", s.permissions.screenRecording, &HostPermissions::screenRecording);
    screen->setObjectName("screenRecording");
    auto* access = permissionRow("辅助功能", s.permissions.accessibility, &HostPermissions::accessibility);
    access->setObjectName("accessibility");
    column->addWidget(screen);
    column->addWidget(access);
    return card("需要的权限", content, "permissionsCard");
}

QWidget* StatusPanel::addressesCard() {
    const QPalette& p = palette();
    const HostSnapshot& s = model_.snapshot();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    if (s.addresses.empty()) column->addWidget(label("没有可用的网络", look::callout(), look::secondary(p), "noNetwork"));
    // One row per address, in the snapshot's order. The list may be empty, in which case the text
    // above stands alone in the card.
    for (const NetworkAddress& a : s.addresses) {
        auto* box = new QWidget;
        box->setObjectName("address");
        box->setProperty("address", qs(a.address));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        const bool tailscale = a.kind == NetworkAddress::Kind::tailscale;
        auto* kind = label(tailscale ? "Tailscale" : "局域网", look::caption2(QFont::Medium),
                           tailscale ? OrvoLogo::accent(p) : look::secondary(p), "kind");
        // A fixed width for the kind makes the addresses start at the same x in each row,
        // whichever of the two words is shown.
        kind->setFixedWidth(58);
        row->addWidget(kind);
        auto* text = label(qs(a.address), look::callout(), look::primary(p), "addressText");
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(text);
        row->addStretch(1);
        // The action holds its own copy of the address, since `a` refers into the snapshot and the
        // click comes after this function has returned.
        auto* copy = panelButton({}, "copy", [address = qs(a.address)] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(address);
        });
        static_cast<QPushButton*>(copy)->setIcon(symbolIcon("doc.on.doc", OrvoLogo::accent(p), 12));
        static_cast<QPushButton*>(copy)->setIconSize(QSize(12, 12));
        copy->setToolTip("复制");
        row->addWidget(copy);
        column->addWidget(box);
    }
    return card("连接地址", content, "addressesCard");
}

QWidget* StatusPanel::microphoneRow() {
    const QPalette& p = palette();
    auto* box = new QWidget;
    box->setObjectName("microphone");
    box->setToolTip("让这台 Mac 上的听写和通话 App 使用 iPad 的麦克风。安装时要输入管理员密码。");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    auto* mic = icon("mic", look::secondary(p), 14, devicePixelRatioF());
    mic->setFixedWidth(18);
    row->addWidget(mic);
    row->addWidget(label("虚拟麦克风", look::callout(), look::primary(p)));
    row->addStretch(1);
    using Status = AudioDriverInstaller::Status;
    // Offers installing and updating, both through installDriver. An installed driver gets plain
    // text here; removing it is left to the settings window.
    switch (model_.snapshot().driverStatus) {
        case Status::notInstalled: row->addWidget(panelButton("安装…", "install", [this] { model_.installDriver(); })); break;
        case Status::outdated: row->addWidget(panelButton("更新…", "install", [this] { model_.installDriver(); })); break;
        case Status::installed: row->addWidget(label("已安装", look::caption(), look::secondary(p), "driverState")); break;
        case Status::unavailable: row->addWidget(label("不可用", look::caption(), look::secondary(p), "driverState")); break;
    }
    return box;
}

QWidget* StatusPanel::updateNotice() {
    const QPalette& p = palette();
    auto* box = new QWidget;
    box->setObjectName("updateNotice");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 0, 12, 0);
    row->addWidget(icon("arrow.down.circle", look::secondary(p), 12, devicePixelRatioF()));
    // Dereferences waitingVersion without a check, so this may be called only when it is set;
    // rebuild tests that first. The stretch of 1 gives the text the width left beside the icon.
    row->addWidget(label("新版本 " + qs(*model_.snapshot().waitingVersion) + " 会在这台 Mac 空闲时自动安装",
                         look::caption(), look::secondary(p), "updateText"),
                   1);
    return box;
}

QWidget* StatusPanel::footer() {
    const QPalette& p = palette();
    auto* box = new QWidget;
    box->setObjectName("footer");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 2, 12, 0);
    // Flat buttons with their own sheet, unlike those from panelButton. The lambda captures by
    // reference, which holds because it is used only before footer returns.
    auto button = [&](const QString& text, const char* symbolName, const char* name) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        b->setFlat(true);
        b->setFont(look::callout());
        b->setIcon(symbolIcon(symbolName, look::secondary(p), 14));
        b->setIconSize(QSize(14, 14));
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet("QPushButton { border: none; background: transparent; padding: 2px; " +
                         look::textColour(look::secondary(p)) + " } QPushButton:pressed { " +
                         look::textColour(look::tertiary(p)) + " }");
        return b;
    };
    auto* settings = button("设置…", "gearshape", "settings");
    auto* quit = button("退出", "power", "quit");
    QObject::connect(settings, &QPushButton::clicked, this, [this] {
        // The callback may be empty, and calling an empty std::function throws; the button then
        // does nothing.
        if (openSettings_) openSettings_();
    });
    QObject::connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
    row->addWidget(settings);
    row->addStretch(1);
    row->addWidget(quit);
    return box;
}

}  // namespace orvo::ui
