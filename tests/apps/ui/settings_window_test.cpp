// The settings window over a model the test sets, and once over the real controller: the
// tabs and their rows by state, the device details and dates, removal through the
// stores, and a picture of each tab.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "controller_rig.h"
#include "ui/relative_date.h"
#include "ui/settings_window.h"
#include "ui_support.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using ui::HostSnapshot;
using Status = AudioDriverInstaller::Status;

// The parse result is dereferenced unchecked, so the text must be a date parseStoreDate accepts,
// written like the literals below.
Date at(const char* text) { return *parseStoreDate(text); }
// The fixed present for every relative date here. The fixture also hands it to the window as its
// clock, so a device last seen at now - 5min reads "5 分钟前" whenever the test runs.
const Date now = at("2026-12-19T12:00:00Z");

// The key is 32 bytes, each holding the length of the name: "Anna" gets fours and "Ben" threes.
// Two names of equal length would share a key, so give the devices of one snapshot names of
// different lengths.
TrustedDevice trusted(std::string name, Date lastSeen) {
    return {Bytes(32, static_cast<std::uint8_t>(name.size())), std::move(name), "iPad14,1", at("2026-01-01T00:00:00Z"),
            lastSeen};
}
// The key is the same for every device made here, so put at most one of them in a snapshot whose
// devices must differ.
BlockedDevice blocked(std::string name, std::int64_t refusals) {
    return {Bytes(32, 0xB0), std::move(name), "iPad8,6", at("2026-03-04T10:00:00Z"), refusals};
}

TEST(RelativeDates, NamedInChinese) {
    struct Case {
        std::chrono::seconds ago;
        const char* text;
    };
    // The pairs sit on both sides of a change of wording: 59s is still "现在" and 60s is a minute,
    // 47h is yesterday and 48h the day before. Larger units round down, so 20 days are 2 weeks and
    // 1000 days 2 years. The negative entry is a time 30 seconds after now, which reads as the
    // present.
    const Case cases[] = {
        {0s, "现在"},       {59s, "现在"},          {60s, "1 分钟前"},      {59min, "59 分钟前"},
        {1h, "1 小时前"},   {23h, "23 小时前"},     {24h, "昨天"},          {47h, "昨天"},
        {48h, "前天"},      {72h, "3 天前"},        {6 * 24h, "6 天前"},    {7 * 24h, "上周"},
        {20 * 24h, "2 周前"}, {45 * 24h, "上个月"}, {100 * 24h, "3 个月前"}, {400 * 24h, "去年"},
        {1000 * 24h, "2 年前"}, {-30s, "现在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ui::relativeDate(now - c.ago, now), c.text);
    }
}

TEST(DeviceDetails, TrustedAndBlocked) {
    EXPECT_EQ(ui::trustedDetail(trusted("A", now - 3h), now), "iPad14,1 · 上次连接 3 小时前");
    // The expected day comes from shortDate itself, so this checks how the line is put together
    // and not how a date is written. With no refusals the last part is left out.
    EXPECT_EQ(ui::blockedDetail(blocked("B", 0)), "iPad8,6 · " + ui::shortDate(at("2026-03-04T10:00:00Z")) + " 屏蔽");
    EXPECT_EQ(ui::blockedDetail(blocked("B", 2)),
              "iPad8,6 · " + ui::shortDate(at("2026-03-04T10:00:00Z")) + " 屏蔽 · 之后又拒绝了 2 次请求");
    // Only year and month are fixed: 10:00 UTC on 4 March falls in March in every time zone, but
    // not on the same day in all of them.
    EXPECT_TRUE(ui::shortDate(at("2026-03-04T10:00:00Z")).startsWith("2026年3月"));
}

class SettingsTest : public ::testing::Test {
protected:
    // Events are processed before returning, so that posted updates and layout are done when a
    // test looks. Tests look widgets up again after each call instead of keeping pointers from an
    // earlier state.
    void show(HostSnapshot s) {
        model.set(std::move(s));
        window.show();
        QApplication::processEvents();
    }
    QWidget* page(int index) { return window.tabs()->widget(index); }
    template <typename W = QWidget>
    W* in(int index, const char* name) {
        // Null when the page has no such child, which is how the tests check that a row is absent.
        // The default type matches a widget of any class by its object name.
        return page(index)->findChild<W*>(name);
    }
    QString text(int index, const char* name) {
        auto* l = in<QLabel>(index, name);
        return l ? l->text() : QString("<none>");
    }
    // The tab is selected first because a tab widget shows only its current page; the others would
    // be neither visible nor in the picture.
    QImage picture(int index, const std::string& name) {
        window.tabs()->setCurrentIndex(index);
        QApplication::processEvents();
        return screenshot(window, name);
    }

    QApplication& app = qtApp();  // before any widget
    FakeHostModel model;
    // Declared after the model, so it is built on a live model and destroyed before it.
    ui::SettingsWindow window{model, [] { return now; }};
};

TEST_F(SettingsTest, GeneralTab) {
    HostSnapshot s;
    s.fingerprint = "0123 4567 89ab cdef";
    show(s);
    EXPECT_EQ(window.size(), QSize(480, 340));
    EXPECT_EQ(window.tabs()->count(), 3);
    EXPECT_EQ(window.tabs()->tabText(0), "通用");
    EXPECT_EQ(window.tabs()->tabText(1), "声音");
    EXPECT_EQ(window.tabs()->tabText(2), "设备");
    EXPECT_EQ(text(0, "port"), "47420");
    EXPECT_EQ(text(0, "fingerprint"), "0123 4567 89ab cdef");
    EXPECT_EQ(text(0, "version"), "0 (0)");
    // A default snapshot has updates off: there is no button, and the footer falls back to the
    // text for development builds until updatesOff gives another reason.
    EXPECT_FALSE(in(0, "checkUpdates"));
    EXPECT_EQ(text(0, "updatesFooter"), "开发版本不检查更新。");
    EXPECT_FALSE(in(0, "startupError"));
    s.updatesOff = "这个版本没有构建编号，不检查更新。";
    show(s);
    EXPECT_EQ(text(0, "updatesFooter"), "这个版本没有构建编号，不检查更新。");

    auto* login = in<QCheckBox>(0, "opensAtLogin");
    EXPECT_FALSE(login->isChecked());
    QTest::mouseClick(login, Qt::LeftButton);
    EXPECT_TRUE(model.login);
    // The box is fetched again, so the check reads what the window shows after the model has
    // changed.
    EXPECT_TRUE(in<QCheckBox>(0, "opensAtLogin")->isChecked());

    s.version = "1.2";
    s.build = "34";
    // updatesOff is still set from the step above, so the footer below also shows that enabled
    // updates take precedence over that reason.
    s.updatesEnabled = true;
    s.startupError = "CryptoError.invalidKey";
    show(s);
    EXPECT_EQ(text(0, "version"), "1.2 (34)");
    EXPECT_EQ(text(0, "updatesFooter"), "每天自动检查更新。新版本在后台下载，没有 iPad 连接时自动安装并重新打开。");
    EXPECT_EQ(text(0, "startupError"), "CryptoError.invalidKey");
    QTest::mouseClick(in<QPushButton>(0, "checkUpdates"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "checkForUpdates");
    picture(0, "settings-general");
}

TEST_F(SettingsTest, SoundTabByDriverStatus) {
    // buttons and texts run in parallel, one text per button. A null label means the case makes no
    // claim about one.
    struct Case {
        Status status;
        std::vector<const char*> buttons;  // names and texts
        std::vector<QString> texts;
        const char* label;
    };
    const Case cases[] = {
        {Status::installed, {"uninstall"}, {"移除…"}, "driverInstalled"},
        {Status::outdated, {"install"}, {"更新…"}, nullptr},
        {Status::notInstalled, {"install"}, {"安装…"}, nullptr},
        {Status::unavailable, {}, {}, "driverUnavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        HostSnapshot s;
        s.driverStatus = c.status;
        show(s);
        // Every button on the page is collected, so one too many fails as well as one missing. The
        // count is asserted because the loop below indexes by it.
        const auto buttons = page(1)->findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), static_cast<qsizetype>(c.buttons.size()));
        for (std::size_t i = 0; i < c.buttons.size(); ++i) {
            EXPECT_EQ(buttons[static_cast<qsizetype>(i)]->objectName(), c.buttons[i]);
            EXPECT_EQ(buttons[static_cast<qsizetype>(i)]->text(), c.texts[i]);
        }
        if (c.label) {
            EXPECT_TRUE(in(1, c.label));
        }
        EXPECT_FALSE(in(1, "driverError"));
    }
    // This reads the page left by the last case, so unavailable has to stay at the end of the
    // table.
    EXPECT_EQ(text(1, "driverUnavailable"), "不可用");

    HostSnapshot s;
    s.driverStatus = Status::installed;
    // An error is shown in addition to the state: the installed label and the remove button are
    // still expected below.
    s.driverError = "helper exited with 1";
    show(s);
    EXPECT_EQ(text(1, "driverInstalled"), "已安装");
    EXPECT_EQ(text(1, "driverError"), "helper exited with 1");
    EXPECT_TRUE(text(1, "driverFooter").startsWith("iPad 的麦克风会以「Orvo Window Microphone」出现在这台 Mac 上"));
    EXPECT_EQ(text(1, "soundNote"), "Mac 的声音默认传到 iPad，并在连接期间让 Mac 本机静音，断开后恢复。这两项都在 iPad 的侧栏里切换。");
    QTest::mouseClick(in<QPushButton>(1, "uninstall"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "uninstallDriver");
    picture(1, "settings-sound");
}

TEST_F(SettingsTest, DevicesTabByLists) {
    // empty means both lists are empty and a placeholder replaces the sections. none means that
    // only the trusted list is empty, so its header stays with "没有" under it. rows counts both
    // lists together.
    struct Case {
        const char* name;
        std::vector<TrustedDevice> trusted;
        std::vector<BlockedDevice> blocked;
        bool empty, none, blockedSection;
        int rows;
    };
    // "both" comes last because the checks after the loop read the page it leaves, with the rows
    // in the order Anna, Ben, Old.
    const Case cases[] = {
        {"nothing", {}, {}, true, false, false, 0},
        {"only blocked", {}, {blocked("Old", 0)}, false, true, true, 1},
        {"only trusted", {trusted("Anna", now - 5min)}, {}, false, false, false, 1},
        {"both", {trusted("Anna", now - 5min), trusted("Ben", now - 30h)}, {blocked("Old", 2)}, false, false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSnapshot s;
        s.trustedDevices = c.trusted;
        s.blockedDevices = c.blocked;
        show(s);
        EXPECT_EQ(in(2, "noDevices") != nullptr, c.empty);
        EXPECT_EQ(in(2, "trustedHeader") != nullptr, !c.empty);
        EXPECT_EQ(text(2, "none") == "没有", c.none);
        EXPECT_EQ(in(2, "blockedHeader") != nullptr, c.blockedSection);
        EXPECT_EQ(in(2, "blockedFooter") != nullptr, c.blockedSection);
        EXPECT_EQ(page(2)->findChildren<QWidget*>("device").size(), c.rows);
    }
    EXPECT_EQ(text(2, "trustedHeader"), "已配对");
    EXPECT_EQ(text(2, "blockedHeader"), "已屏蔽");
    EXPECT_EQ(text(2, "blockedFooter"), "这些设备的连接请求会被直接拒绝，不再询问。移除后，它们可以重新请求配对。");
    const auto rows = page(2)->findChildren<QWidget*>("device");
    EXPECT_EQ(rows[0]->findChild<QLabel*>("deviceName")->text(), "Anna");
    EXPECT_EQ(rows[0]->findChild<QLabel*>("deviceDetail")->text(), "iPad14,1 · 上次连接 5 分钟前");
    // Ben was last seen 30 hours ago, which lies between 24 and 48 and so reads as yesterday.
    EXPECT_EQ(rows[1]->findChild<QLabel*>("deviceDetail")->text(), "iPad14,1 · 上次连接 昨天");
    EXPECT_TRUE(rows[2]->findChild<QLabel*>("deviceDetail")->text().endsWith(" 屏蔽 · 之后又拒绝了 2 次请求"));
    // The logged call tells which list a row belongs to: the third row is the blocked device, the
    // first a trusted one.
    QTest::mouseClick(rows[2]->findChild<QPushButton*>("remove"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "removeBlocked");
    QTest::mouseClick(rows[0]->findChild<QPushButton*>("remove"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "removeTrusted");
    picture(2, "settings-devices");

    show(HostSnapshot{});
    EXPECT_EQ(text(2, "noDevicesTitle"), "还没有配对的设备");
    EXPECT_EQ(text(2, "noDevicesText"), "在 iPad 上连接这台 Mac 时会请求配对。");
    picture(2, "settings-devices-empty");
}

// Each name is used as the model too, so both the name line and the detail line must cope with it.
TEST_F(SettingsTest, DeviceNamesAndModelsStayOneShortLine) {
    for (const auto& [what, name] : hostileNames()) {
        SCOPED_TRACE(what);
        HostSnapshot s;
        TrustedDevice t = trusted(name, now - 5min);
        t.model = name;
        BlockedDevice b = blocked(name, 1);
        b.model = name;
        s.trustedDevices = {t};
        s.blockedDevices = {b};
        show(s);
        // Besides saving the picture this selects the devices tab. On a hidden page isVisible() is
        // false for the scroll bar whatever the width of the rows, so the check below would prove
        // nothing.
        picture(2, "settings-devices-hostile");
        const auto rows = page(2)->findChildren<QWidget*>("device");
        ASSERT_EQ(rows.size(), 2);
        auto* scroll = qobject_cast<QScrollArea*>(page(2));
        ASSERT_TRUE(scroll);
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the rows are wider than the window";
        for (QWidget* row : rows) {
            for (const char* which : {"deviceName", "deviceDetail"}) {
                auto* label = row->findChild<QLabel*>(which);
                expectOneShortLine(label->text());
                EXPECT_LE(label->sizeHint().width(), 320);
                // The height may exceed one line of the label's own font by 4 pixels, too little
                // for a second line.
                EXPECT_LE(label->height(), QFontMetrics(label->font()).height() + 4) << "more than one line";
            }
            // The remove button stays in view beside them.
            auto* remove = row->findChild<QPushButton*>("remove");
            // The point is the button's right edge, mapped into the viewport; beyond the
            // viewport's width the button would be cut off.
            EXPECT_LE(remove->mapTo(scroll->viewport(), QPoint(remove->width(), 0)).x(), scroll->viewport()->width());
        }
    }
}

TEST(SettingsOverTheController, RemovingADeviceGoesThroughItsStore) {
    qtApp();
    ControllerRig rig;
    // The stores belong to the controller, so they are filled, and later read, through onMain. The
    // two keys differ, so removing one device cannot match the other.
    rig.onMain([&] {
        rig.controller->server().trustStore().trust(Bytes(32, 1), "Anna", "iPad14,1");
        rig.controller->server().blockList().block(Bytes(32, 2), "Old", "iPad8,6");
    });
    QObject context;
    auto poster = std::make_shared<ui::UiPoster>(&context);
    ui::EngineHostModel model(rig.main.executor(), rig.controller.get(), poster, [] {});
    {
        ui::SettingsWindow window(model);
        window.show();
        // Searches afresh on every call, because the set of rows changes with each removal.
        auto rows = [&] { return window.tabs()->widget(2)->findChildren<QWidget*>("device"); };
        // The model's state reaches the window through the poster, so the test runs the event loop
        // until the rows appear instead of expecting them right after show().
        ASSERT_TRUE(processUntil([&] { return rows().size() == 2; }));
        QTest::mouseClick(rows()[0]->findChild<QPushButton*>("remove"), Qt::LeftButton);
        ASSERT_TRUE(processUntil([&] { return rows().size() == 1; }));
        EXPECT_EQ(rows()[0]->findChild<QLabel*>("deviceName")->text(), "Old");
        // The row is gone from the window; this makes sure the device has left the store as well.
        EXPECT_TRUE(rig.onMain([&] { return rig.controller->server().trustStore().all().empty(); }));
        EXPECT_EQ(window.tabs()->widget(2)->findChild<QLabel*>("none")->text(), "没有");
        QTest::mouseClick(rows()[0]->findChild<QPushButton*>("remove"), Qt::LeftButton);
        // With the second list empty too, the page goes from sections to its placeholder.
        ASSERT_TRUE(processUntil([&] { return window.tabs()->widget(2)->findChild<QWidget*>("noDevices") != nullptr; }));
        EXPECT_TRUE(rig.onMain([&] { return rig.controller->server().blockList().all().empty(); }));
    }
    // The window is already destroyed at the end of the block above. The poster is closed next,
    // and the model then detaches on the rig's main executor while the controller still exists.
    poster->close();
    rig.onMain([&] { model.detach(); });
}

}  // namespace
}  // namespace orvo::test
