// The logo and the accent colours: the light and dark values by the palette, the
// rounded clip of the logo, and windows recolouring when the palette changes.
#include <QPushButton>
#include <QTest>

#include "apps/shared/orvo_logo.h"
#include "ui_support.h"

namespace orvo::test {
namespace {

using ui::OrvoLogo;

QPalette withWindow(QColor window) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, window.lightness() < 128 ? Qt::white : Qt::black);
    return p;
}

TEST(OrvoColours, FollowTheLightOrDarkPalette) {
    qtApp();
    struct Case {
        const char* name;
        QColor window;
        QRgb accent, accentSoft, onAccent;
    };
    const Case cases[] = {
        {"light", QColor(0xECECEC), 0x3D6A72, 0xDCE7E6, 0xFFFFFF},
        {"dark", QColor(0x1E1E1E), 0x8DB5BA, 0x24363A, 0x141719},
        {"neither: lightness 128 counts as light", QColor(128, 128, 128), 0x3D6A72, 0xDCE7E6, 0xFFFFFF},
        {"just below the middle", QColor(127, 127, 127), 0x8DB5BA, 0x24363A, 0x141719},
        {"a bright colour", QColor(0xFFEE00), 0x3D6A72, 0xDCE7E6, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPalette p = withWindow(c.window);
        EXPECT_EQ(OrvoLogo::accent(p).rgb() & 0xFFFFFF, c.accent);
        EXPECT_EQ(OrvoLogo::accentSoft(p).rgb() & 0xFFFFFF, c.accentSoft);
        EXPECT_EQ(OrvoLogo::onAccent(p).rgb() & 0xFFFFFF, c.onAccent);
        EXPECT_EQ(OrvoLogo::accent(p).alpha(), 255);
    }
}

TEST(OrvoLogoImage, IsClippedToARoundedSquare) {
    qtApp();
    for (int size : {32, 100}) {
        SCOPED_TRACE(size);
        OrvoLogo logo(size);
        EXPECT_EQ(logo.size(), size);
        EXPECT_EQ(logo.width(), size);
        EXPECT_EQ(logo.height(), size);
        EXPECT_DOUBLE_EQ(OrvoLogo::cornerRadius(size), 0.27 * size);
        const QImage image = OrvoLogo::render(size).toImage();
        ASSERT_EQ(image.width(), size);
        const double r = 0.27 * size;
        // Corners clear; just inside the arc and the middle of each edge drawn.
        const int last = size - 1;
        for (QPoint corner : {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)})
            EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
        // On the diagonal the arc lies r(1 - 1/sqrt 2) in from the corner.
        const int outside = static_cast<int>(r * (1 - 1 / std::sqrt(2.0))) - 1;
        const int inside = static_cast<int>(std::ceil(r * (1 - 1 / std::sqrt(2.0)))) + 1;
        EXPECT_LT(image.pixelColor(outside, outside).alpha(), 40);
        EXPECT_EQ(image.pixelColor(inside + 1, inside + 1).alpha(), 255);
        for (QPoint edge : {QPoint(size / 2, 0), QPoint(0, size / 2), QPoint(last, size / 2), QPoint(size / 2, last)})
            EXPECT_EQ(image.pixelColor(edge).alpha(), 255);
        if (size == 100) screenshot(logo, "logo-100");
    }
}

TEST(OrvoColours, WindowsRecolourWhenThePaletteChanges) {
    qtApp();
    const QPalette original = QApplication::palette();
    auto prompt = std::make_shared<ManualClock>();
    ui::PairingPanelController controller({}, prompt);
    controller.ask(PairingRequest{randomUuid(), "iPad", "iPad", "111 222", "ab"}, [](PairingDecision) {});
    ASSERT_TRUE(waitExposed(controller.panel()));
    prompt->advance(std::chrono::seconds(1));
    auto* panel = controller.panel();
    auto* allow = panel->findChild<QPushButton*>("allow");
    auto sampled = [&] { return screenshot(*panel, "prompt-palette").pixelColor(allow->mapTo(panel, QPoint(12, 17))); };
    EXPECT_TRUE(near(sampled(), QColor(0x3D6A72))) << sampled().name().toStdString();

    QApplication::setPalette(withWindow(QColor(0x202020)));
    QApplication::processEvents();
    EXPECT_TRUE(near(sampled(), QColor(0x8DB5BA))) << sampled().name().toStdString();
    screenshot(*panel, "pairing-prompt-dark");

    QApplication::setPalette(original);
    QApplication::processEvents();
    EXPECT_TRUE(near(sampled(), QColor(0x3D6A72)));
}

}  // namespace
}  // namespace orvo::test

// Fontconfig's caches, which Qt's font database lets go without freeing, are not ours to
// report; one definition for the whole test program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
