/*
 * Builds the three settings tabs from the model's current snapshot and swaps them whole into the
 * tab widget. The constructor, showEvent, a palette change and the model's subscription lead to
 * rebuild, which makes fresh pages through general, sound and devices and hands them to setPage.
 * Clicks go the other way, as calls on the model. Between rebuilds a one-second timer rewrites
 * just the relative dates, through the labels that devices recorded in dates_.
 */
#include "ui/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "apps/shared/orvo_logo.h"
#include "protocol/wire/orvo_wire.h"
#include "ui/look.h"
#include "ui/relative_date.h"

namespace orvo::ui {

namespace {

using look::qs;

// Room for a device's name and model in its row, beside its remove button.
constexpr int deviceTextWidth = 320;

// Texts in the settings wrap.
QLabel* label(const QString& text, const QColor& colour, const char* name = nullptr, const QFont& font = look::body()) {
    QLabel* l = look::label(text, font, colour, name);
    l->setWordWrap(true);
    return l;
}

// `context` bounds the connection's life: Qt drops it when that object is destroyed, so an action
// that captures the window cannot run after the window is gone.
QPushButton* button(const QString& text, const char* name, QObject* context, std::function<void()> action) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    QObject::connect(b, &QPushButton::clicked, context, std::move(action));
    return b;
}

// A grouped section: rounded background holding rows, an optional header above and
// footer below.
struct Section {
    QWidget* box;
    // Label and field pairs, one per row.
    QFormLayout* rows;
    // Holds `rows` first; widgets added here directly come below them and span the section's full
    // width.
    QVBoxLayout* column;
};

Section section(QVBoxLayout* page, const QPalette& p, const QString& header = {}, const char* name = nullptr) {
    if (!header.isEmpty()) {
        auto* h = label(header, look::secondary(p), nullptr, look::caption(QFont::DemiBold));
        // The header's name derives from the section's, so "trusted" gets "trustedHeader". The
        // null passed to label above is replaced here.
        h->setObjectName(QString(name ? name : "section") + "Header");
        page->addWidget(h);
    }
    auto* frame = new QFrame;
    frame->setObjectName(name ? name : "section");
    // The sheet is built from the name the frame carries, so the object name has to be set before
    // this line.
    frame->setStyleSheet(look::roundedFill(frame->objectName(), look::faded(look::quaternary(p), 0.35), 8));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(12, 8, 12, 8);
    auto* rows = new QFormLayout;
    rows->setLabelAlignment(Qt::AlignLeft);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(rows);
    page->addWidget(frame);
    return {frame, rows, column};
}

void footer(QVBoxLayout* page, const QPalette& p, const QString& text, const char* name) {
    page->addWidget(label(text, look::secondary(p), name, look::caption()));
}

// The stretch comes first and takes the spare width, which pushes the items to the right edge of
// the row in the order given.
QWidget* trailing(std::initializer_list<QWidget*> items) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    for (QWidget* w : items) row->addWidget(w);
    return box;
}

}  // namespace

SettingsWindow::SettingsWindow(HostModel& model, DateSource now, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), now_(std::move(now)) {
    setWindowTitle("设置");
    setFixedSize(480, 340);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget;
    tabs_->setObjectName("tabs");
    tabs_->setDocumentMode(true);
    outer->addWidget(tabs_);
    const QPalette& p = palette();
    // Empty pages stand in until rebuild runs below. They have to exist, in this order, because
    // setPage replaces a tab by index and takes its icon and title from the tab already there.
    tabs_->addTab(new QWidget, symbolIcon("gearshape", look::secondary(p), 16), "通用");
    tabs_->addTab(new QWidget, symbolIcon("waveform", look::secondary(p), 16), "声音");
    tabs_->addTab(new QWidget, symbolIcon("ipad.and.iphone", look::secondary(p), 16), "设备");
    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, this, [this] { updateDates(); });
    model_.subscribe(this, [this] { rebuild(); });
    rebuild();
}

// Rebuilding first brings the texts and dates up to the present before the timer takes over; the
// timer does not run while the window is hidden.
void SettingsWindow::showEvent(QShowEvent* event) {
    rebuild();
    ticker_.start();
    QWidget::showEvent(event);
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    ticker_.stop();
    QWidget::hideEvent(event);
}

void SettingsWindow::changeEvent(QEvent* event) {
    // Colours are fixed into labels, style sheets and pixmaps when a page is built, so a new
    // palette needs new pages.
    if (event->type() == QEvent::PaletteChange) rebuild();
    QWidget::changeEvent(event);
}

void SettingsWindow::updateDates() {
    const Date now = now_();
    // A label may have been deleted with its page since it was recorded; the QPointer is then null
    // and the entry is skipped. The text is cut again each time because its length changes, for
    // example from "59 分钟前" to "1 小时前".
    for (auto& [detail, device] : dates_)
        if (detail) detail->setText(look::oneLine(trustedDetail(device, now), detail->font(), deviceTextWidth));
}

void SettingsWindow::setPage(int index, QWidget* page) {
    // The window's size is fixed, so a page taller than the tab scrolls. The scroll area owns the
    // page and, being resizable, fits it to the viewport's width, which is what the wrapped labels
    // wrap to.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(page);
    // Read before the swap, since removing and inserting tabs moves the selection. With tab 0 open
    // and replaced, the removal selects its neighbour, the insertion pushes that one to index 1,
    // and setCurrentIndex(0) brings the user back.
    const int current = tabs_->currentIndex();
    QWidget* old = tabs_->widget(index);
    const QIcon icon = tabs_->tabIcon(index);
    const QString text = tabs_->tabText(index);
    // Keeps the passing selection changes of the swap from reaching listeners as currentChanged.
    tabs_->blockSignals(true);
    tabs_->removeTab(index);
    tabs_->insertTab(index, scroll, icon, text);
    tabs_->setCurrentIndex(current);
    tabs_->blockSignals(false);
    old->hide();
    old->setParent(nullptr);
    // removeTab leaves the page alive, so it must be disposed of here. Deletion waits for the
    // event loop because a rebuild can start inside a click handler of a button on this very page.
    old->deleteLater();
}

void SettingsWindow::rebuild() {
    setPage(0, general());
    setPage(1, sound());
    setPage(2, devices());
}

QWidget* SettingsWindow::general() {
    const QPalette& p = palette();
    const HostSnapshot& s = model_.snapshot();
    auto* page = new QWidget;
    page->setObjectName("general");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 14, 16, 14);

    Section main = section(column, p, {}, "generalMain");
    auto* login = new QCheckBox;
    login->setObjectName("opensAtLogin");
    // Set before the connection below, so showing the stored value does not count as the user's
    // click.
    login->setChecked(model_.opensAtLogin());
    QObject::connect(login, &QCheckBox::toggled, this, [this, login](bool on) {
        if (!model_.setOpensAtLogin(on)) QApplication::beep();
        // The box goes back to what the model reports, so a refused change does not stay ticked.
        // Without the blocker, setChecked would emit toggled again and run this handler a second
        // time.
        QSignalBlocker quiet(login);
        login->setChecked(model_.opensAtLogin());
    });
    main.rows->addRow(label("登录时打开", look::primary(p)), trailing({login}));
    main.rows->addRow(label("端口", look::primary(p)),
                      trailing({label(QString::number(OrvoWire::defaultPort), look::secondary(p), "port")}));
    auto* fingerprint = label(qs(s.fingerprint), look::secondary(p), "fingerprint", look::monospaced(12));
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // label() turned wrapping on; the fingerprint stays on one line, and can be selected for
    // copying.
    fingerprint->setWordWrap(false);
    main.rows->addRow(label("本机指纹", look::primary(p)), trailing({fingerprint}));

    Section version = section(column, p, {}, "versionSection");
    auto* versionText = label(qs(s.version + " (" + s.build + ")"), look::secondary(p), "version");
    versionText->setWordWrap(false);
    // The check button exists only while updates are enabled. Otherwise the row shows the bare
    // version, and the footer gives the snapshot's reason, updatesOff.
    QWidget* versionRow = s.updatesEnabled
                              ? trailing({versionText, button("检查更新…", "checkUpdates", this,
                                                              [this] { model_.checkForUpdates(); })})
                              : trailing({versionText});
    version.rows->addRow(label("版本", look::primary(p)), versionRow);
    footer(column, p,
           s.updatesEnabled ? QString("每天自动检查更新。新版本在后台下载，没有 iPad 连接时自动安装并重新打开。")
                            : qs(s.updatesOff),
           "updatesFooter");

    if (s.startupError) {
        Section problem = section(column, p, {}, "startupSection");
        auto* text = label(qs(*s.startupError), look::secondary(p), "startupError");
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        problem.rows->addRow(label("启动问题", look::primary(p)), text);
    }
    column->addStretch(1);
    return page;
}

QWidget* SettingsWindow::sound() {
    const QPalette& p = palette();
    const HostSnapshot& s = model_.snapshot();
    auto* page = new QWidget;
    page->setObjectName("sound");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 14, 16, 14);

    Section driver = section(column, p, {}, "driverSection");
    QWidget* content = nullptr;
    using Status = AudioDriverInstaller::Status;
    // The status decides both the text and the offered action. Outdated and not installed differ
    // in the button's wording but share the name "install" and the call to installDriver; removal
    // is offered for an installed driver only.
    switch (s.driverStatus) {
        case Status::installed: {
            auto* mark = new QLabel;
            mark->setPixmap(symbol("checkmark.circle.fill", look::green(p), 14, devicePixelRatioF()));
            content = trailing({mark, label("已安装", look::primary(p), "driverInstalled"),
                                button("移除…", "uninstall", this, [this] { model_.uninstallDriver(); })});
            break;
        }
        case Status::outdated:
            content = trailing({button("更新…", "install", this, [this] { model_.installDriver(); })});
            break;
        case Status::unavailable:
            content = trailing({label("不可用", look::secondary(p), "driverUnavailable")});
            break;
        case Status::notInstalled:
            content = trailing({button("安装…", "install", this, [this] { model_.installDriver(); })});
            break;
    }
    driver.rows->addRow(label("虚拟麦克风", look::primary(p)), content);
    footer(column, p,
           "iPad 的麦克风会以「Orvo Window Microphone」出现在这台 Mac 上，听写和通话 App 都能用。在听写 App "
           "的麦克风列表里把它排在最前，用 iPad 说话时就会自动用它，平时仍用 Mac 自己的麦克风。安装时要输入管理员密码，Mac "
           "的声音会中断一两秒。",
           "driverFooter");
    if (s.driverError) column->addWidget(label(qs(*s.driverError), look::red(p), "driverError", look::callout()));

    Section sound = section(column, p, {}, "soundSection");
    // Added to the column rather than as a form row, since the note has no label and uses the full
    // width.
    sound.column->addWidget(label("Mac 的声音默认传到 iPad，并在连接期间让 Mac 本机静音，断开后恢复。这两项都在 iPad 的侧栏里切换。",
                                  look::secondary(p), "soundNote"));
    column->addStretch(1);
    return page;
}

// Used for paired and blocked devices alike; the caller supplies the finished detail text and what
// removal does. The name "deviceDetail" is how devices() finds the label again, so the two places
// must change together.
QWidget* SettingsWindow::deviceRow(const QString& name, const QString& detail, std::function<void()> remove) {
    const QPalette& p = palette();
    auto* box = new QWidget;
    box->setObjectName("device");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 2, 0, 2);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // Names and models come from the devices: one line each, cut to the row.
    for (QLabel* line : {label(look::oneLine(name, look::body(), deviceTextWidth), look::primary(p), "deviceName"),
                         label(look::oneLine(detail, look::caption(), deviceTextWidth), look::secondary(p),
                               "deviceDetail", look::caption())}) {
        // The text is already cut to deviceTextWidth for its font; wrapping would let it break
        // over a second line all the same.
        line->setWordWrap(false);
        lines->addWidget(line);
    }
    row->addLayout(lines, 1);
    auto* removeButton = button("移除", "remove", this, std::move(remove));
    removeButton->setFont(look::caption());
    row->addWidget(removeButton);
    return box;
}

QWidget* SettingsWindow::devices() {
    const QPalette& p = palette();
    const HostSnapshot& s = model_.snapshot();
    auto* page = new QWidget;
    page->setObjectName("devices");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 14, 16, 14);
    // This early return leaves dates_ as it was. Entries from the page being replaced may remain,
    // and updateDates skips them once their labels are deleted.
    if (s.trustedDevices.empty() && s.blockedDevices.empty()) {
        auto* empty = new QWidget;
        empty->setObjectName("noDevices");
        auto* lines = new QVBoxLayout(empty);
        lines->setSpacing(8);
        auto* image = new QLabel;
        image->setPixmap(symbol("ipad.landscape", look::secondary(p), 40, devicePixelRatioF()));
        image->setAlignment(Qt::AlignHCenter);
        lines->addWidget(image);
        auto* title = label("还没有配对的设备", look::primary(p), "noDevicesTitle", look::headline());
        title->setAlignment(Qt::AlignHCenter);
        lines->addWidget(title);
        auto* text = label("在 iPad 上连接这台 Mac 时会请求配对。", look::secondary(p), "noDevicesText");
        text->setAlignment(Qt::AlignHCenter);
        lines->addWidget(text);
        column->addStretch(1);
        column->addWidget(empty);
        column->addStretch(1);
        return page;
    }
    // Read once, so the rows of one build are measured against the same moment.
    const Date now = now_();
    Section trusted = section(column, p, "已配对", "trusted");
    // Reached when there are blocked devices but no paired ones.
    if (s.trustedDevices.empty()) trusted.column->addWidget(label("没有", look::secondary(p), "none"));
    dates_.clear();
    for (const TrustedDevice& d : s.trustedDevices) {
        // The key is copied into the action, because `d` belongs to the snapshot and the click
        // comes later.
        QWidget* row = deviceRow(look::peerText(d.name), trustedDetail(d, now), [this, key = d.publicKey] { model_.removeTrusted(key); });
        // The device is stored beside its label so that updateDates can write the text again
        // without looking the record up.
        dates_.push_back({row->findChild<QLabel*>("deviceDetail"), d});
        trusted.column->addWidget(row);
    }
    if (!s.blockedDevices.empty()) {
        Section blocked = section(column, p, "已屏蔽", "blocked");
        // Blocked rows show a calendar date, which does not age, so they are not entered in
        // dates_.
        for (const BlockedDevice& d : s.blockedDevices)
            blocked.column->addWidget(
                deviceRow(look::peerText(d.name), blockedDetail(d), [this, key = d.publicKey] { model_.removeBlocked(key); }));
        footer(column, p, "这些设备的连接请求会被直接拒绝，不再询问。移除后，它们可以重新请求配对。", "blockedFooter");
    }
    column->addStretch(1);
    return page;
}

}  // namespace orvo::ui
