// Installed applications and their icons from a desktop-entry tree in tests/data.
#include <gtest/gtest.h>
#include <png.h>

#include <asio/io_context.hpp>

#include "hostkit/apps/desktop_app_catalog.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/xdg_desktop_entries.h"
#include "platform/memory/memory_applications.h"
#include "platform/memory/memory_window_system.h"
#include "support/paths.h"

namespace orvo {
namespace {

// The order of the folders is their precedence, and the locale picks translated names: tools-calc
// is expected as "Rechner".
platform::XdgLocations testTree() {
    const auto root = test::testdataDir() / "xdg";
    platform::XdgLocations l;
    l.dataDirs = {root / "home", root / "system", root / "other"};
    l.locale = "de";
    return l;
}

struct DecodedPng {
    png_uint_32 width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // Four bytes per pixel in rows without padding, alpha last. In a picture 128 wide, (64, 2) is
    // byte (2 * 128 + 64) * 4 + 3 = 1283. Nothing checks the range, so x and y must lie inside the
    // picture.
    std::uint8_t alphaAt(int x, int y) const { return rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3]; }
};

// Gives nullopt when libpng rejects the header or the pixel data, so a test can tell a broken
// picture from a wrong one.
std::optional<DecodedPng> decode(const Bytes& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    // Set between the two libpng calls, so that the pixels come out as RGBA whatever the file
    // stores. PNG_IMAGE_SIZE depends on it: 128 by 128 gives 65536 bytes.
    image.format = PNG_FORMAT_RGBA;
    DecodedPng d;
    d.width = image.width;
    d.height = image.height;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    // No background colour is given because alpha is kept, and a row stride of 0 means rows packed
    // tightly, as alphaAt expects.
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
    return d;
}

class InstalledAppsTest : public ::testing::Test {
protected:
    // Never run. The catalog is not started in these tests, and the calls they make answer
    // directly.
    asio::io_context io;
    std::shared_ptr<platform::MemoryWindowSystem> windows = std::make_shared<platform::MemoryWindowSystem>();
    std::shared_ptr<platform::X11Applications> applications =
        std::make_shared<platform::X11Applications>(windows, testTree());
    DesktopAppCatalog catalog{io.get_executor(), io.get_executor(), windows, applications, 1};
};

TEST_F(InstalledAppsTest, ListsShownEntriesOncePerIdInFolderPrecedenceSortedByName) {
    // The home folder's editor wins, its hidden entry masks the system's, NoDisplay and
    // links stay out, a subfolder joins the id with "-", names are German where they can
    // be, and App 2 comes before App 10.
    const std::vector<InstalledApp> expected = {
        {"app2", "App 2"},
        {"app10", "App 10"},
        {"editor", "Editor from home"},
        {"later", "Later folder"},
        {"no-icon", "Missing icon"},
        {"napper", "Napper"},
        {"png-icon", "PNG icon"},
        {"tools-calc", "Rechner"},
        {"true-app", "Runs true"},
        {"svg-icon", "SVG icon"},
        {"terminal", "Terminal"},
        {"orvo-test-window", "Test windows"},
        {"gtk3-widget-factory", "Widget Factory"},
        {"xpm-icon", "XPM icon"},
    };
    EXPECT_EQ(catalog.installedApps(), expected);
}

TEST(ExecArguments, FieldCodesAreRemovedAndQuotingKept) {
    // A field code standing alone leaves no argument at all, while one inside an argument leaves
    // the rest, so "--name=%c" becomes "--name=". A doubled percent sign gives one. An
    // unterminated quote makes the whole line give no arguments, not a partial list.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"orvo-editor %F", {"orvo-editor"}},
        {"orvo-app --name=%c %u --icon %i", {"orvo-app", "--name=", "--icon"}},
        {"\"/opt/My App/run\" --percent 100%%", {"/opt/My App/run", "--percent", "100%"}},
        {"sh -c 'echo; rm -rf x'", {"sh", "-c", "echo; rm -rf x"}},  // one argument, no shell of ours
        {"\"unterminated", {}},
        {"", {}},
    };
    for (const auto& [exec, argv] : cases) {
        SCOPED_TRACE(exec);
        EXPECT_EQ(platform::execArguments(exec), argv);
    }
}

TEST_F(InstalledAppsTest, OpensOnlyShownEntriesWhoseProgramExists) {
    EXPECT_TRUE(applications->open("true-app")) << "Exec=true starts";
    // "editor" is listed but its program does not exist; "quiet" and "masked" are not among the
    // shown entries. The last id would reach an existing entry if ids were joined to a path, so it
    // must be refused as well.
    for (const char* id : {"editor", "quiet", "masked", "com.example.nobody", "../system/applications/true-app"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(applications->open(id));
    }
}

TEST_F(InstalledAppsTest, IconsOfEachKindAre128SquarePngsFittedOnTransparent) {
    struct Case {
        const char* id;
        bool wide;  // the source is wider than high (else higher than wide)
    };
    // The shapes matter for the bars: a wide picture fills the width and leaves rows free above
    // and below, a tall one leaves columns free at the sides.
    const std::vector<Case> cases = {{"png-icon", true}, {"svg-icon", false}, {"xpm-icon", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto png = catalog.iconPNG(c.id);
        ASSERT_TRUE(png);
        auto decoded = decode(*png);
        ASSERT_TRUE(decoded) << "libpng cannot read it";
        EXPECT_EQ(decoded->width, 128u);
        EXPECT_EQ(decoded->height, 128u);
        EXPECT_EQ(decoded->alphaAt(64, 64), 255) << "the picture is in the middle";
        if (c.wide) {
            // Row 2 of 128 lies well inside the upper bar, clear of the soft edge that scaling
            // leaves on the picture.
            EXPECT_EQ(decoded->alphaAt(64, 2), 0) << "bars above a wide picture are transparent";
        } else if (std::string(c.id) == "svg-icon") {
            EXPECT_EQ(decoded->alphaAt(2, 64), 0) << "bars beside a tall one";
        }
    }
}

TEST_F(InstalledAppsTest, NoIconForMissingFilesUnknownIdsOrPaths) {
    // The first two are listed applications without a usable icon. The rest are not ids: even
    // "tools/calc" is refused, though the same entry is listed as "tools-calc".
    for (const char* id : {"no-icon", "editor", "com.example.nobody", "../system/applications/png-icon",
                           "../../../../../../etc/passwd", "/etc/passwd", "", "tools/calc"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(catalog.iconPNG(id));
    }
}

// Counts the icons asked of the desktop behind the catalog.
class CountingApplications : public platform::MemoryApplications {
public:
    using MemoryApplications::MemoryApplications;
    // Counts the request before deciding the answer, so failures are counted too. The bytes are no
    // real picture, which is enough because the test looks only at how often it was asked.
    std::optional<Bytes> iconPNG(const std::string& id, int) override {
        ++asked[id];
        if (id == "none") return std::nullopt;
        return Bytes{1, 2, 3};
    }
    std::map<std::string, int> asked;
};

TEST(IconCache, KeepsPicturesNotFailuresAndEmptiesWhenFull) {
    asio::io_context io;
    auto windows = std::make_shared<platform::MemoryWindowSystem>();
    auto apps = std::make_shared<CountingApplications>(windows);
    DesktopAppCatalog catalog(io.get_executor(), io.get_executor(), windows, apps, 1);

    catalog.iconPNG("first");
    catalog.iconPNG("first");
    EXPECT_EQ(apps->asked["first"], 1) << "drawn once";
    catalog.iconPNG("none");
    catalog.iconPNG("none");
    EXPECT_EQ(apps->asked["none"], 2) << "a failure is not kept";

    // Starts at 1 because "first" already holds a place: with a limit of 300 this adds 299 and
    // fills the cache exactly.
    for (std::size_t i = 1; i < DesktopAppCatalog::kIconCacheLimit; ++i) catalog.iconPNG("app" + std::to_string(i));
    catalog.iconPNG("first");
    EXPECT_EQ(apps->asked["first"], 1) << "300 entries are still kept";
    catalog.iconPNG("one more");  // the 301st empties the cache first
    catalog.iconPNG("first");
    // "first" was read just before the cache filled up, so dropping only the least recently used
    // picture would have kept it. The second request shows that everything went.
    EXPECT_EQ(apps->asked["first"], 2);
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// The defaults describe a window that can be chosen, so a test names only what makes a window
// different.
platform::WindowDescription window(platform::WindowId id, std::int32_t pid, std::string app, std::string title,
                                   platform::WindowType type = platform::WindowType::normal,
                                   platform::PixelRect frame = {0, 0, 400, 300}) {
    platform::WindowDescription w;
    w.id = id;
    w.pid = pid;
    w.className = std::move(app);
    w.title = std::move(title);
    w.type = type;
    w.frame = frame;
    return w;
}

TEST(AssembledList, OneEntryPerApplicationSortedByNameWithItsChoosableWindowsFrontToBack) {
    auto windows = std::make_shared<platform::MemoryWindowSystem>();
    platform::MemoryApplications apps(windows);
    // Supplies the names shown in the list. The windows are matched to these entries by their
    // class name.
    apps.setInstalled({{"app10", "App 10"}, {"app2", "App 2"}, {"editor", "Editor"}});
    // Opened back to front: the last is in front.
    windows->open(window(1, 100, "editor", "Notes"));
    windows->open(window(2, 200, "app10", "Ten"));
    // app2 has only this window and the 119 pixel wide one below, and neither can be chosen. It
    // still gets an entry with an empty window list, unlike "panel", which has nothing but a dock.
    windows->open(window(3, 300, "app2", "", platform::WindowType::normal));          // untitled
    windows->open(window(4, 300, "app2", "Tiny", platform::WindowType::normal, {0, 0, 119, 300}));
    // Another pid with the same class: windows are grouped by application and not by process.
    windows->open(window(5, 101, "editor", "Second process"));                         // same application
    windows->open(window(6, 100, "editor", "About", platform::WindowType::dialog));
    windows->open(window(7, 400, "panel", "Panel", platform::WindowType::other));     // docks only
    // Its pid equals the one passed to assemble below, so it is left out as the host's own. The
    // next window, with pid 0, is left out too.
    windows->open(window(8, 1, "host", "Our own"));
    windows->open(window(9, 0, "nobody", "No owner"));
    // Makes the whole editor entry active, although window 6 is in front of this one.
    windows->setActive(5);

    // The editor's windows come out as 6, 5, 1, the reverse of the order they were opened in. App
    // 2 precedes App 10 because the digits are compared as a number.
    const std::vector<AppInfo> expected = {
        {"app2", "App 2", false, {}},
        {"app10", "App 10", false, {{2, "Ten"}}},
        {"editor", "Editor", true, {{6, "About"}, {5, "Second process"}, {1, "Notes"}}},
    };
    EXPECT_EQ(DesktopAppCatalog::assemble(*windows, apps, 1), expected);
}

}  // namespace
}  // namespace orvo
