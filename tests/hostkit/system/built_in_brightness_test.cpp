// Built-in brightness over a fake sysfs backlight tree, with and without logind.
#include "hostkit/system/built_in_brightness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "hostkit/system/login1_rig.h"
#include "platform/linux/sysfs_backlight.h"
#include "support/paths.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// One fake backlight directory, with each field holding the text of the file of that name. Plain
// strings let a row supply a level such as "bright" that is not a number.
struct Device {
    std::string name, type, brightness, maximum;
};

class BacklightTree {
public:
    explicit BacklightTree(const std::vector<Device>& devices) : root_(test::freshTempDir("backlight")) {
        for (auto& d : devices) {
            fs::create_directories(root_ / d.name);
            write(d.name, "type", d.type);
            // An empty level means no brightness file at all, which the "missing" row relies on;
            // type and max_brightness are written for each device.
            if (!d.brightness.empty()) write(d.name, "brightness", d.brightness);
            write(d.name, "max_brightness", d.maximum);
        }
    }
    ~BacklightTree() { fs::remove_all(root_); }
    const fs::path& root() const { return root_; }
    // Returns the first line without its newline, so it compares directly with a number as text. A
    // file that cannot be opened gives an empty string.
    std::string brightness(const std::string& device) const {
        std::ifstream in(root_ / device / "brightness");
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    void write(const std::string& device, const std::string& file, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before anything reads the tree.
        std::ofstream(root_ / device / file) << text << "\n";
    }
    fs::path root_;
};

// With no logind given, a level that is set ends up in the tree's own brightness file. The tree
// must outlive the result, since its destructor deletes the directory.
BuiltInBrightness brightnessOver(const BacklightTree& tree, std::shared_ptr<platform::Logind> logind = nullptr) {
    return BuiltInBrightness(std::make_shared<platform::SysfsBacklight>(tree.root(), std::move(logind)));
}

TEST(BuiltInBrightness, SetClampsAndWritesTheLevel) {
    // Values outside 0 to 1 are clamped before scaling by the maximum: 1.5 becomes 1.0 and so
    // 1000, while 0.25 of 1000 is 250. NaN has no place in the range, so the starting level of 400
    // must stay.
    const struct {
        float value;
        std::string written;
    } cases[] = {{1.5f, "1000"}, {-0.2f, "0"}, {0.25f, "250"}, {1.0f, "1000"},
                 {std::numeric_limits<float>::quiet_NaN(), "400"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh tree for each row puts the level back to 400; otherwise the NaN row would find
        // the 1000 written by the row before it.
        BacklightTree tree({{"panel", "raw", "400", "1000"}});
        brightnessOver(tree).set(c.value);
        EXPECT_EQ(tree.brightness("panel"), c.written);
    }
}

TEST(BuiltInBrightness, CurrentIsTheFractionOrAbsent) {
    // The fraction is level over maximum, so 500 of 1000 is 0.5 and 255 of 255 is 1.0. A zero
    // maximum must give no value rather than a division by zero, and a device of type "keyboard"
    // is not taken for a display.
    const struct {
        const char* what;
        Device device;
        std::optional<float> current;
    } cases[] = {
        {"half", {"panel", "raw", "500", "1000"}, 0.5f},
        {"full", {"panel", "platform", "255", "255"}, 1.0f},
        {"unreadable", {"panel", "raw", "bright", "1000"}, std::nullopt},
        {"missing", {"panel", "raw", "", "1000"}, std::nullopt},
        {"no maximum", {"panel", "raw", "3", "0"}, std::nullopt},
        {"no backlight type", {"panel", "keyboard", "500", "1000"}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        BacklightTree tree({c.device});
        EXPECT_EQ(brightnessOver(tree).current(), c.current);
    }
}

TEST(BuiltInBrightness, PrefersFirmwareThenPlatformThenRaw) {
    // The names sort in the reverse of the expected preference, so taking the first by name would
    // give 0.1. Each level is different, so the fraction tells which device was read: 300 of 1000
    // is the firmware one.
    BacklightTree all({{"a_raw", "raw", "100", "1000"},
                       {"b_platform", "platform", "200", "1000"},
                       {"c_firmware", "firmware", "300", "1000"}});
    EXPECT_EQ(brightnessOver(all).current(), 0.3f);
    BacklightTree noFirmware({{"a_raw", "raw", "100", "1000"}, {"z_platform", "platform", "200", "1000"}});
    EXPECT_EQ(brightnessOver(noFirmware).current(), 0.2f);
}

TEST(BuiltInBrightness, WithoutABacklightNothingIsReadOrSet) {
    BacklightTree empty({});
    auto brightness = brightnessOver(empty);
    EXPECT_FALSE(brightness.functions());
    EXPECT_EQ(brightness.current(), std::nullopt);
    brightness.set(0.5f);
    // Setting a level without a device must not create files either.
    EXPECT_TRUE(fs::is_empty(empty.root()));

    // Here the directory itself does not exist, unlike the empty one above.
    BuiltInBrightness nowhere(std::make_shared<platform::SysfsBacklight>("/nonexistent/backlight"));
    EXPECT_FALSE(nowhere.functions());
}

TEST(BuiltInBrightness, SetGoesThroughLogindWhenItIsThere) {
    test::Login1Rig rig;
    // Without a working logind the writes would go to the file, and the checks below would test
    // the wrong route.
    ASSERT_TRUE(rig.logind->available());
    BacklightTree tree({{"intel_backlight", "raw", "400", "1000"}});
    auto brightness = brightnessOver(tree, rig.logind);
    brightness.set(1.5f);
    brightness.set(0.125f);
    // Logind receives the device name and a raw level, not a fraction: 1.5 is clamped to 1000 and
    // 0.125 of 1000 is 125.
    EXPECT_EQ(rig.login1.brightnessCalls(),
              (std::vector<test::FakeLogin1::BrightnessCall>{{"backlight", "intel_backlight", 1000},
                                                             {"backlight", "intel_backlight", 125}}));
    EXPECT_EQ(tree.brightness("intel_backlight"), "400");  // logind writes it, not we
}

TEST(BuiltInBrightness, SetWritesDirectlyWhenLogindIsAbsent) {
    test::PrivateBus bus;  // no login1 on it
    // The bus itself works but nobody answers for login1, so the client object exists and reports
    // itself unavailable.
    auto logind = platform::Logind::connect(bus.address());
    EXPECT_FALSE(logind->available());
    BacklightTree tree({{"panel", "raw", "400", "1000"}});
    brightnessOver(tree, logind).set(0.75f);
    EXPECT_EQ(tree.brightness("panel"), "750");
}

}  // namespace
}  // namespace orvo
