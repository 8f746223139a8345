// The status panel over a model the test sets: which sections and widgets show in each
// state, their texts and the pill's colour, the copy button, the elapsed time, pictures.
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "apps/shared/orvo_logo.h"
#include "ui/status_panel.h"
#include "ui_support.h"

namespace orvo::test {
namespace {

using ui::HostSnapshot;
using Status = AudioDriverInstaller::Status;
using Listener = HostServer::ListenerState;

// A host with nothing to report: permissions granted, listening, driver installed, one local
// address and no session. Each test changes only what it is about, so a difference in the panel
// comes from that change.
HostSnapshot base() {
    HostSnapshot s;
    s.permissions = {true, true};
    s.listenerState = Listener::listening(47420);
    s.hostName = "Studio";
    s.driverStatus = Status::installed;
    s.addresses = {{"192.168.1.20", NetworkAddress::Kind::local}};
    return s;
}

// Without a source the session counts as still preparing; without a title the description is the
// kind of source alone.
HostServer::ActiveSession session(std::optional<Source> source, std::optional<std::string> title = std::nullopt) {
    return {"Anna 的 iPad", "192.168.1.30", std::move(source), std::move(title)};
}

class StatusPanelTest : public ::testing::Test {
protected:
    // Processing events lets posted updates and layout finish before a test looks. Widgets found
    // before a call should be looked up again after it.
    void show(HostSnapshot s) {
        model.set(std::move(s));
        panel.show();
        QApplication::processEvents();
    }
    template <typename W = QWidget>
    W* find(const char* name) {
        return panel.findChild<W*>(name);
    }
    QString text(const char* name) {
        auto* l = find<QLabel>(name);
        return l ? l->text() : QString("<none>");
    }
    // True when the widget exists in the panel, whether or not it is shown on screen. The panel
    // therefore has to leave out the parts that do not apply; hiding them would not satisfy these
    // tests.
    bool visible(const char* name) { return find(name) != nullptr; }

    QApplication& app = qtApp();  // before any widget
    FakeHostModel model;
    // The callback uses settingsOpened, which is initialised after the panel, so the panel must
    // not call it while it is being constructed.
    ui::StatusPanel panel{model, [this] { settingsOpened++; }};
    int settingsOpened = 0;
};

TEST_F(StatusPanelTest, SectionsFollowTheState) {
    const QPalette p = panel.palette();
    // state edits a fresh base(), and shown and hidden name only the widgets that matter to the
    // case; others are not checked.
    struct Case {
        const char* name;
        std::function<void(HostSnapshot&)> state;
        QString status;
        QColor dot;
        std::vector<const char*> shown, hidden;
    };
    const std::vector<Case> cases{
        {"waiting", [](HostSnapshot&) {}, "等待连接", QColor(0x28CD41), {"waiting", "waitingHint", "addressesCard"},
         {"permissionsCard", "updateNotice", "disconnect", "elapsed"}},
        {"in use, preparing", [](HostSnapshot& s) { s.activeSession = session(std::nullopt); }, "使用中",
         QColor(0x3D6A72), {"deviceName", "describe", "disconnect"}, {"waiting", "elapsed"}},
        {"failed whatever the session",
         [](HostSnapshot& s) {
             // A failed listener decides the status text and the dot even with a session active,
             // while the session's device name stays on the panel.
             s.listenerState = Listener::failed("address in use");
             s.activeSession = session(Source::desktop());
         },
         "无法监听", QColor(0xFF3B30), {"deviceName"}, {}},
        {"stopped", [](HostSnapshot& s) { s.listenerState = Listener::stopped(); }, "已停止", QColor(0x8E8E93), {}, {}},
        {"only Accessibility missing", [](HostSnapshot& s) { s.permissions = {true, false}; }, "等待连接",
         QColor(0x28CD41), {"permissionsCard", "screenRecording", "accessibility", "grant"}, {}},
        {"a waiting version", [](HostSnapshot& s) { s.waitingVersion = "1.4"; }, "等待连接", QColor(0x28CD41),
         {"updateNotice"}, {}},
        {"no network", [](HostSnapshot& s) { s.addresses.clear(); }, "等待连接", QColor(0x28CD41), {"noNetwork"},
         {"address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting again from base() keeps one case's changes out of the next.
        HostSnapshot s = base();
        c.state(s);
        show(s);
        EXPECT_EQ(text("status"), c.status);
        // rgb() compares only red, green and blue, so a difference in alpha or in how the colour
        // was specified does not matter.
        EXPECT_EQ(find("dot")->property("colour").value<QColor>().rgb(), c.dot.rgb());
        for (const char* w : c.shown) EXPECT_TRUE(visible(w)) << w;
        for (const char* w : c.hidden) EXPECT_FALSE(visible(w)) << w;
        EXPECT_EQ(text("title"), "Orvo Window Host");
        EXPECT_EQ(text("hostName"), "Studio");
        // The width is the same in every state, so the panel does not change width when sections
        // come and go.
        EXPECT_EQ(panel.width(), 340);
    }
    (void)p;
}

TEST_F(StatusPanelTest, WaitingAndSessionTexts) {
    show(base());
    EXPECT_EQ(text("waiting"), "等待 iPad 连接");
    EXPECT_EQ(text("waitingHint"), "在 iPad 上打开 Orvo Window，选择这台 Mac。");
    screenshot(panel, "status-waiting");

    struct Case {
        std::optional<Source> source;
        std::optional<std::string> title;
        const char* described;
    };
    // The part before the dot comes from the source, and a title follows it when there is one. The
    // last case has a title but no source, and still reads as preparing.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "正在准备"},
        {Source::desktop(), std::nullopt, "虚拟桌面"},
        {Source::app("org.gnome.TextEditor"), std::string("笔记.txt"), "应用 · 笔记.txt"},
        {Source::display(1), std::nullopt, "显示器"},
        {std::nullopt, std::string("Test pattern"), "正在准备 · Test pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described);
        HostSnapshot s = base();
        s.activeSession = session(c.source, c.title);
        show(s);
        // The function and the label are checked separately, so a failure tells whether the
        // wording or its display is wrong.
        EXPECT_EQ(ui::describe(*s.activeSession), c.described);
        EXPECT_EQ(text("describe"), c.described);
        EXPECT_EQ(text("deviceName"), "Anna 的 iPad");
    }
    // The session from the last case is still active, which is why the button is there to press.
    QTest::mouseClick(find<QPushButton>("disconnect"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "disconnect");
}

TEST_F(StatusPanelTest, TheDevicesNameStaysOneShortLine) {
    for (const auto& [what, name] : hostileNames()) {
        SCOPED_TRACE(what);
        HostSnapshot s = base();
        s.activeSession = session(Source::desktop());
        // Only the name is replaced, so whatever goes wrong with the line or the width comes from
        // it.
        s.activeSession->deviceName = name;
        show(s);
        expectOneShortLine(text("deviceName"));
        EXPECT_EQ(panel.width(), 340);
    }
}

TEST_F(StatusPanelTest, ElapsedTimeOnlyOnceTheSessionStartIsSet) {
    HostSnapshot s = base();
    s.activeSession = session(Source::desktop());
    show(s);
    // An active session alone is not enough; the time appears only when sessionStart is set.
    EXPECT_FALSE(visible("elapsed"));
    // The panel is given no clock here, so the start is taken from the real one: 65 seconds ago,
    // which reads as 1 minute 5 seconds. The cast is explicit because chrono does not convert to a
    // coarser unit by itself.
    s.sessionStart = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                     std::chrono::seconds(65);
    // The model is set without show(), so the change alone has to update a panel that is already
    // open.
    model.set(s);
    QApplication::processEvents();
    ASSERT_TRUE(visible("elapsed"));
    EXPECT_EQ(text("elapsed"), "已连接 1 分钟 5 秒");
    screenshot(panel, "status-in-use");

    struct Case {
        long long seconds;
        const char* text;
    };
    // From an hour on the seconds are dropped: 7322 is 2 × 3600 + 2 × 60 + 2 and reads as 2 hours
    // 2 minutes. A negative time, from a start in the future, counts as zero.
    for (const Case& c : {Case{0, "0 秒"}, Case{59, "59 秒"}, Case{60, "1 分钟 0 秒"}, Case{3599, "59 分钟 59 秒"},
                          Case{3600, "1 小时 0 分钟"}, Case{7322, "2 小时 2 分钟"}, Case{-5, "0 秒"}})
        EXPECT_EQ(ui::elapsedText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST_F(StatusPanelTest, ShowingItRefreshes) {
    model.set(base());
    panel.hide();
    // The log is cleared after the setup, so the comparison below sees only what show() causes:
    // exactly one refresh and no other call.
    model.calls.clear();
    panel.show();
    QApplication::processEvents();
    EXPECT_EQ(model.calls, std::vector<std::string>{"refresh"});
}

TEST_F(StatusPanelTest, PermissionRows) {
    HostSnapshot s = base();
    s.permissions = {false, false};
    show(s);
    // Both rows contain a button named "grant", so each is searched for inside its own row and not
    // in the whole panel.
    auto* screen = find("screenRecording");
    auto* access = find("accessibility");
    ASSERT_TRUE(screen && access);
    EXPECT_TRUE(screen->findChild<QWidget*>("exclamationmark.circle"));
    QTest::mouseClick(screen->findChild<QPushButton*>("grant"), Qt::LeftButton);
    QTest::mouseClick(access->findChild<QPushButton*>("grant"), Qt::LeftButton);
    // The first click is the last but one entry in the log, so this pair also checks that each row
    // opens its own settings page.
    EXPECT_EQ(model.calls.end()[-2], "openSettings screenRecording");
    EXPECT_EQ(model.calls.back(), "openSettings accessibility");
    screenshot(panel, "status-permissions");

    s.permissions = {true, false};
    show(s);
    // The row is fetched again, since the old pointer belongs to the state before the permission
    // was granted.
    screen = find("screenRecording");
    EXPECT_TRUE(screen->findChild<QWidget*>("checkmark.circle.fill"));
    EXPECT_FALSE(screen->findChild<QPushButton*>("grant")) << "a granted row has no button";
    EXPECT_TRUE(find("accessibility")->findChild<QPushButton*>("grant"));
}

TEST_F(StatusPanelTest, AddressesAndTheCopyButton) {
    HostSnapshot s = base();
    s.addresses = {{"192.168.1.20", NetworkAddress::Kind::local}, {"100.101.102.103", NetworkAddress::Kind::tailscale}};
    show(s);
    auto rows = panel.findChildren<QWidget*>("address");
    ASSERT_EQ(rows.size(), 2);
    const QPalette& p = panel.palette();
    EXPECT_EQ(rows[0]->findChild<QLabel*>("kind")->text(), "局域网");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("kind")->text(), "Tailscale");
    // QColor::name() gives the colour as "#rrggbb", the form searched for in the label's style
    // sheet.
    EXPECT_TRUE(rows[1]->findChild<QLabel*>("kind")->styleSheet().contains(ui::OrvoLogo::accent(p).name()));
    EXPECT_EQ(rows[1]->findChild<QLabel*>("addressText")->text(), "100.101.102.103");
    auto* copy = rows[1]->findChild<QPushButton*>("copy");
    EXPECT_EQ(copy->toolTip(), "复制");
    // Other text goes in first, so a button that copies nothing cannot pass on what an earlier run
    // left in the clipboard.
    QApplication::clipboard()->setText("something else entirely");
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "100.101.102.103");
}

TEST_F(StatusPanelTest, MicrophoneRowByDriverStatus) {
    // Exactly one of button and label is set: a driver that can be installed or updated has a
    // button, the other states have a text.
    struct Case {
        Status status;
        const char* button;
        const char* label;
    };
    for (const Case& c : {Case{Status::notInstalled, "安装…", nullptr}, Case{Status::outdated, "更新…", nullptr},
                          Case{Status::installed, nullptr, "已安装"}, Case{Status::unavailable, nullptr, "不可用"}}) {
        SCOPED_TRACE(static_cast<int>(c.status));
        HostSnapshot s = base();
        s.driverStatus = c.status;
        show(s);
        auto* row = find("microphone");
        // The explanation is the same in all four states, so it is checked before the branch.
        EXPECT_EQ(row->toolTip(), "让这台 Mac 上的听写和通话 App 使用 iPad 的麦克风。安装时要输入管理员密码。");
        auto* install = row->findChild<QPushButton*>("install");
        if (c.button) {
            ASSERT_TRUE(install);
            EXPECT_EQ(install->text(), c.button);
            // Emptied so that the exact comparison below covers this click alone.
            model.calls.clear();
            QTest::mouseClick(install, Qt::LeftButton);
            EXPECT_EQ(model.calls, std::vector<std::string>{"installDriver"});
        } else {
            EXPECT_FALSE(install);
            EXPECT_EQ(row->findChild<QLabel*>("driverState")->text(), c.label);
        }
    }
}

// Pixels of the widget's area in the picture that stand out from `background`: its text.
int inkIn(const QImage& image, QWidget& window, QWidget& widget, QColor background) {
    // Widgets are measured in logical pixels and the image in device pixels, so position and size
    // are both scaled. At a ratio of 2 a 100 × 30 label at (10, 20) covers 200 × 60 pixels from
    // (20, 40).
    const QRect area(widget.mapTo(&window, QPoint(0, 0)) * image.devicePixelRatio(), widget.size() * image.devicePixelRatio());
    int ink = 0;
    // QRect::bottom() and right() are the last row and column inside the area, top + height - 1
    // and left + width - 1, hence the inclusive comparisons.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!near(image.pixelColor(x, y), background, 60)) ++ink;
    return ink;
}

TEST_F(StatusPanelTest, SaysWhatASessionOtherThanX11LeavesToShow) {
    using platform::DisplaySession;
    // base() does not set the session, so this is also what a default snapshot shows.
    show(base());
    EXPECT_FALSE(visible("sessionNotice")) << "an X11 session needs no word";
    EXPECT_EQ(ui::sessionNotice(DisplaySession::x11).first, "");

    const struct {
        const char* name;
        DisplaySession session;
        QString title, text;
    } cases[] = {
        {"wayland", DisplaySession::wayland, "这是 Wayland 会话",
         "只能显示和控制 X11 窗口（XWayland）。要共享整个桌面，请登录 X11 会话。"},
        {"wayland-without-x", DisplaySession::waylandWithoutX, "这是 Wayland 会话",
         "没有打开的 X 显示（XWayland），没有可显示的内容。要共享桌面，请登录 X11 会话。"},
        {"no-display", DisplaySession::none, "没有 X 显示", "没有可显示或控制的内容。请在 X11 会话中启动本程序来共享桌面。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSnapshot s = base();
        s.session = c.session;
        show(s);
        // Asserted because the steps below dereference the card and its labels.
        ASSERT_TRUE(visible("sessionNotice"));
        EXPECT_EQ(text("sessionNoticeTitle"), c.title);
        EXPECT_EQ(text("sessionNoticeText"), c.text);
        EXPECT_TRUE(visible("waiting")) << "the rest of the panel stays";
        const QImage image = screenshot(panel, std::string("status-session-") + c.name);
        auto* card = find("sessionNotice");
        auto* line = find<QLabel>("sessionNoticeText");
        // The whole line is drawn inside the panel, wrapped rather than cut.
        const QRect drawn(line->mapTo(&panel, QPoint(0, 0)), line->size());
        EXPECT_TRUE(panel.rect().contains(drawn)) << drawn.x() << "," << drawn.y() << " " << drawn.width() << "x"
                                                  << drawn.height();
        // At least two line heights are required, as the text is too long for one line at this
        // width.
        EXPECT_GE(line->height(), 2 * line->fontMetrics().height()) << "the line did not wrap";
        // The card's own colour, sampled halfway across and 3 pixels below its top edge, above the
        // text. The point is scaled to device pixels like the area in inkIn.
        const QColor fill = image.pixelColor(card->mapTo(&panel, QPoint(card->width() / 2, 3)) * image.devicePixelRatio());
        // text() would be right even if the words were drawn in the card's colour or not at all,
        // so the picture itself is checked. The title is shorter and needs fewer pixels.
        EXPECT_GT(inkIn(image, panel, *line, fill), 200) << "no text in the picture";
        EXPECT_GT(inkIn(image, panel, *find<QLabel>("sessionNoticeTitle"), fill), 50) << "no title in the picture";
    }
}

TEST_F(StatusPanelTest, UpdateNoticeAndFooter) {
    HostSnapshot s = base();
    s.waitingVersion = "2.1";
    s.driverStatus = Status::notInstalled;
    // A second address and a driver still to install make the picture show a fuller panel together
    // with the update notice.
    s.addresses.push_back({"100.64.0.7", NetworkAddress::Kind::tailscale});
    show(s);
    EXPECT_EQ(text("updateText"), "新版本 2.1 会在这台 Mac 空闲时自动安装");
    screenshot(panel, "status-update-waiting");
    auto* settings = find<QPushButton>("settings");
    auto* quit = find<QPushButton>("quit");
    EXPECT_EQ(settings->text(), "设置…");
    EXPECT_EQ(quit->text(), "退出");
    QTest::mouseClick(settings, Qt::LeftButton);
    // Opening the settings goes through the callback given to the panel, whereas quitting is a
    // call on the model.
    EXPECT_EQ(settingsOpened, 1);
    QTest::mouseClick(quit, Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "quit");
}

TEST_F(StatusPanelTest, PictureOfASessionInTheDark) {
    // The palette belongs to the whole application, so it is saved here and put back at the end;
    // later tests in the same process would otherwise run in the dark one.
    const QPalette original = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x1E1E1E));
    dark.setColor(QPalette::WindowText, Qt::white);
    // The fixture has already built the panel, so its colours must follow a palette that changes
    // afterwards.
    QApplication::setPalette(dark);
    HostSnapshot s = base();
    s.activeSession = session(Source::app("org.gnome.TextEditor"), std::string("笔记.txt"));
    show(s);
    const QImage image = screenshot(panel, "status-dark");
    // The same state has a darker dot, 0x3D6A72, under the palette of the earlier test, so the
    // colour depends on the palette as well as on the state.
    EXPECT_EQ(find("dot")->property("colour").value<QColor>().rgb(), QColor(0x8DB5BA).rgb());
    auto* disconnect = find<QPushButton>("disconnect");
    // Three pixels in from the left edge at half height lies on the button's fill, clear of its
    // text. A small tolerance allows for rounding when the colour is blended.
    EXPECT_TRUE(near(image.pixelColor(disconnect->mapTo(&panel, QPoint(3, disconnect->height() / 2))), QColor(0x24363A), 8));
    // The checks above are EXPECTs, which carry on after a failure, so this line is reached. A
    // failed ASSERT would return before it.
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace orvo::test
