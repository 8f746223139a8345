// The pairing prompt in an offscreen Qt: its answers and their keys, the delay before a
// Return or a click can allow, the time limit of each prompt, replacement by a newer
// prompt, a close by the window manager, its texts and its picture.
#include <optional>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "apps/shared/orvo_logo.h"
#include "ui/look.h"
#include "ui_support.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using ui::PairingPanelController;

// Each request gets a random id, so two prompts come from different devices. The code and the
// fingerprint are fixed, which lets the tests compare the label texts exactly.
PairingRequest request(std::string name = "Anna 的 iPad") {
    return PairingRequest{randomUuid(), std::move(name), "iPad14,1", "123 456", "0a1b 2c3d 4e5f 6789"};
}

class PairingPrompt : public ::testing::Test {
public:
    // A QWidget needs a QApplication, so this must have run before the first ask().
    void SetUp() override { qtApp(); }

    // Asks and records the answers the caller gets.
    void ask(PairingRequest r = request()) {
        // The callback keeps the index and not a reference to the slot: a later ask() may make the
        // vector grow and move its elements.
        const std::size_t index = answers.size();
        // The slot exists before the prompt is asked, so the callback has a place to write
        // whenever it comes. Asking while a prompt is open makes the old callback run during the
        // call, with its own index.
        answers.emplace_back();
        prompt.ask(std::move(r), [this, index](PairingDecision d) {
            // Tests whether an answer is present, not which one it is. A second answer to the same
            // request is counted here and still replaces the first.
            if (answers[index]) ++extraAnswers;
            answers[index] = d;
        });
        // The delay before allowing runs from the first expose.
        EXPECT_TRUE(waitExposed(prompt.panel()));
    }
    // Finds the button by its object name. There must be an open prompt: after an answer panel()
    // is null.
    QPushButton* button(const char* name) { return prompt.panel()->findChild<QPushButton*>(name); }
    QString text(const char* name) { return prompt.panel()->findChild<QLabel*>(name)->text(); }

    // The answers outlive the prompt, which refuses what is open when it goes.
    std::vector<std::optional<PairingDecision>> answers;
    int extraAnswers = 0;
    // Time passes for the prompt only when a test calls advance(), so the limits can be checked to
    // the millisecond without waiting. It is declared before prompt, whose constructor receives
    // it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Built with the default timings, which the tests meet as 1 s before allowing and 120 s for an
    // answer.
    PairingPanelController prompt{ui::PairingPanelTimings{}, clock};
};

TEST_F(PairingPrompt, KeysAndButtonsAnswerAndClose) {
    struct Case {
        const char* name;
        std::function<void(PairingPrompt&)> act;
        PairingDecision expected;
    };
    const std::vector<Case> cases{
        {"Escape at once", [](PairingPrompt& t) { QTest::keyClick(t.prompt.panel(), Qt::Key_Escape); },
         PairingDecision::refuse},
        {"Return after the delay",
         [](PairingPrompt& t) {
             t.clock->advance(1s);
             QTest::keyClick(t.prompt.panel(), Qt::Key_Return);
         },
         PairingDecision::allow},
        {"click on 允许 after the delay",
         [](PairingPrompt& t) {
             t.clock->advance(1s);
             QTest::mouseClick(t.button("allow"), Qt::LeftButton);
         },
         PairingDecision::allow},
        {"拒绝", [](PairingPrompt& t) { QTest::mouseClick(t.button("refuse"), Qt::LeftButton); }, PairingDecision::refuse},
        {"the block button", [](PairingPrompt& t) { QTest::mouseClick(t.button("block"), Qt::LeftButton); },
         PairingDecision::block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the next answer land at index 0 again. That is sound because each case has closed
        // its prompt, so no older callback still holds an index.
        answers.clear();
        ask();
        ASSERT_TRUE(prompt.panel());
        EXPECT_TRUE(prompt.panel()->isVisible());
        c.act(*this);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.expected);
        // Read right after the action, with no events processed in between: the controller lets go
        // of the panel while it handles the answer.
        EXPECT_EQ(prompt.panel(), nullptr) << "the prompt closes at once";
    }
    EXPECT_EQ(extraAnswers, 0);
}

// Keys as a window system delivers them: auto-repeat comes as release and press pairs.
void key(QWidget* to, QEvent::Type type, int key, bool autoRepeat = false, const QString& text = {}) {
    // Sent straight to the widget and handled before sendEvent returns, so neither focus nor the
    // event loop plays a part. QTest::keyClick would not allow the autoRepeat flag to be set.
    QKeyEvent event(type, key, Qt::NoModifier, text, autoRepeat);
    QApplication::sendEvent(to, &event);
}
void typed(QWidget* to, const QString& text) {
    for (QChar c : text) {
        // Qt's codes for letters are those of the capitals, so "h" is sent as Key_H while the text
        // of the event stays "h".
        const int code = c == ' ' ? int(Qt::Key_Space) : int(QChar(c).toUpper().unicode());
        key(to, QEvent::KeyPress, code, false, c);
        key(to, QEvent::KeyRelease, code, false, c);
    }
}

// Only a deliberate allow: a Return pressed and released in the prompt after its delay,
// before any other key reached it; a click on 允许 after the delay; Escape at any time.
TEST_F(PairingPrompt, OnlyADeliberateReturnOrClickAllows) {
    // The time counts from when the prompt was ready, not from the step before.
    struct Step {
        std::chrono::milliseconds at;
        std::function<void(PairingPrompt&)> act;
    };
    // An expected value of nullopt means that the prompt is still unanswered when the steps are
    // done.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<PairingDecision> expected;
        bool keysNoted = false;  // the prompt says that only a click allows now
    };
    auto press = [](int k, bool repeat = false) {
        return [=](PairingPrompt& t) { key(t.prompt.panel(), QEvent::KeyPress, k, repeat); };
    };
    auto release = [](int k, bool repeat = false) {
        return [=](PairingPrompt& t) { key(t.prompt.panel(), QEvent::KeyRelease, k, repeat); };
    };
    auto click = [](PairingPrompt& t) { QTest::mouseClick(t.button("allow"), Qt::LeftButton); };
    std::vector<Step> typing;
    // Fifteen rounds from 200 ms to 200 + 14 * 200 = 3000 ms, so the typing begins before the 1 s
    // delay is over and goes on well after it.
    for (int i = 0; i < 15; ++i)
        typing.push_back({200ms + i * 200ms, [](PairingPrompt& t) { typed(t.prompt.panel(), "hello "); }});
    std::vector<Step> typedThenReturn = typing;
    typedThenReturn.push_back({3500ms, press(Qt::Key_Return)});
    typedThenReturn.push_back({3600ms, release(Qt::Key_Return)});
    std::vector<Step> typedThenClick = typing;
    typedThenClick.push_back({3500ms, click});
    std::vector<Step> held;  // Return went down in another window before the prompt appeared
    // The repeats run from 100 ms to 2000 ms, each a release followed by a press, and the real
    // release comes at 2100 ms. The prompt thus sees presses and releases after its delay, but no
    // press that is not a repeat. These repeats do not count as other keys either, so the note
    // stays hidden.
    for (int i = 0; i < 20; ++i) {
        held.push_back({100ms + i * 100ms, release(Qt::Key_Return, true)});
        held.push_back({100ms + i * 100ms, press(Qt::Key_Return, true)});
    }
    held.push_back({2100ms, release(Qt::Key_Return)});

    // Two Returns fail for different reasons. The one pressed at 900 ms began before the delay
    // ended, and its release at 1200 ms does not make up for that. The one at 1200 ms follows a
    // Shift, and a modifier alone counts as another key, so the note appears.
    const std::vector<Case> cases{
        {"keys typed at 0.2-3 s, then Return at 3.5 s", typedThenReturn, std::nullopt, true},
        {"keys typed, then a click on 允许", typedThenClick, PairingDecision::allow, true},
        {"Return held from before the prompt", held, std::nullopt},
        {"Return pressed before the delay, released after it",
         {{900ms, press(Qt::Key_Return)}, {1200ms, release(Qt::Key_Return)}},
         std::nullopt},
        {"a modifier, then Return", {{1100ms, press(Qt::Key_Shift)}, {1150ms, release(Qt::Key_Shift)},
                                     {1200ms, press(Qt::Key_Return)}, {1250ms, release(Qt::Key_Return)}},
         std::nullopt, true},
        {"the first Return at 1.2 s", {{1200ms, press(Qt::Key_Return)}, {1250ms, release(Qt::Key_Return)}},
         PairingDecision::allow},
        {"Enter on the keypad at 1.2 s", {{1200ms, press(Qt::Key_Enter)}, {1250ms, release(Qt::Key_Enter)}},
         PairingDecision::allow},
        {"a click on 允许 at 1.2 s", {{1200ms, click}}, PairingDecision::allow},
        {"Escape at 0.1 s", {{100ms, press(Qt::Key_Escape)}}, PairingDecision::refuse},
        {"keys typed, then Escape", [&] {
             auto steps = typing;
             steps.push_back({3500ms, press(Qt::Key_Escape)});
             return steps;
         }(),
         PairingDecision::refuse, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        ask();
        // A QPointer, because an answer closes the prompt and its label may be deleted with it;
        // the pointer then reads as null.
        QPointer<QLabel> note = prompt.panel()->findChild<QLabel*>("keysNote");
        ASSERT_TRUE(note);
        EXPECT_FALSE(note->isVisible());
        const auto start = clock->now;
        bool noted = false;
        for (const Step& s : c.steps) {
            // Turns the absolute time of the step into the distance still to go. Typing at 3000 ms
            // followed by a click at 3500 ms advances by 500 ms, and two steps at the same time
            // advance by zero.
            clock->advance(start + s.at - clock->now);
            // The prompt may have been answered already, and the remaining steps would then have
            // no panel to send keys to.
            if (!prompt.panel()) break;
            s.act(*this);
            if (prompt.panel() && note && note->isVisible()) {
                // Remembered here, since an answer in a later step closes the prompt and the note
                // can no longer be asked.
                noted = true;
                EXPECT_EQ(note->text(), "收到了其他按键：为防误按，现在只能点按「允许」来允许。");
            }
        }
        // Gives a late answer time to show up. The longest case ends at 3.6 + 5 = 8.6 s, far from
        // the 120 s limit, so an unanswered prompt is still unanswered and not refused by time.
        clock->advance(5s);
        EXPECT_EQ(answers[0], c.expected);
        EXPECT_EQ(noted, c.keysNoted);
        // Closes a prompt that is still open before the next round clears the answers. Otherwise
        // the next ask() would refuse it, and its callback would write into slot 0, which by then
        // belongs to the new request.
        if (prompt.panel()) QTest::keyClick(prompt.panel(), Qt::Key_Escape);
    }
    EXPECT_EQ(extraAnswers, 0);
}

TEST_F(PairingPrompt, ReturnAndClicksBeforeTheDelayDoNothing) {
    ask();
    QTest::keyClick(prompt.panel(), Qt::Key_Return);
    QTest::keyClick(prompt.panel(), Qt::Key_Enter);
    QTest::mouseClick(button("allow"), Qt::LeftButton);
    // One millisecond short of the delay.
    clock->advance(999ms);
    QTest::keyClick(prompt.panel(), Qt::Key_Return);
    EXPECT_FALSE(answers[0]) << "allowed before the prompt was seen";
    EXPECT_FALSE(button("allow")->isEnabled());
    // Completes exactly 1000 ms, and the button is enabled at that moment, not later.
    clock->advance(1ms);
    EXPECT_TRUE(button("allow")->isEnabled());
    // Still allows, although Return and Enter were pressed early: those presses are ignored and do
    // not count as other keys.
    QTest::keyClick(prompt.panel(), Qt::Key_Return);
    EXPECT_EQ(answers[0], PairingDecision::allow);
}

TEST_F(PairingPrompt, TheDelayRunsFromWhenThePromptIsOnTheScreen) {
    std::optional<PairingDecision> answer;
    // Asks directly, because the fixture's ask() waits for the window to be exposed, and the time
    // before that is what matters here.
    prompt.ask(request(), [&](PairingDecision d) { answer = d; });
    clock->advance(5s);  // before the window was exposed
    ASSERT_TRUE(waitExposed(prompt.panel()));
    // The 5 s before the expose count for nothing; if they did, the button would be enabled by
    // now.
    EXPECT_FALSE(button("allow")->isEnabled());
    QTest::keyClick(prompt.panel(), Qt::Key_Return);
    EXPECT_FALSE(answer);
    clock->advance(1s);
    QTest::keyClick(prompt.panel(), Qt::Key_Return);
    EXPECT_EQ(answer, PairingDecision::allow);
}

TEST_F(PairingPrompt, EachPromptHasItsOwnTimeLimit) {
    ask();
    // 119 s pass without an answer, and the next second completes the limit.
    clock->advance(119s);
    EXPECT_FALSE(answers[0]);
    clock->advance(1s);
    EXPECT_EQ(answers[0], PairingDecision::refuse) << "unanswered after 120 s";
    EXPECT_EQ(prompt.panel(), nullptr);

    // Answered after 10 s; a new prompt 50 s later outlives the first one's limit.
    ask();
    clock->advance(10s);
    QTest::mouseClick(button("refuse"), Qt::LeftButton);
    EXPECT_EQ(answers[1], PairingDecision::refuse);
    clock->advance(50s);
    ask();
    // The first of these two prompts opened at 0 s and was answered at 10 s, and the second opened
    // at 60 s. This step reaches 120 s, where a timer left over from the first would refuse the
    // second, which has been open for only 60 s.
    clock->advance(60s);  // 120 s after the first prompt appeared
    EXPECT_FALSE(answers[2]) << "the first prompt's limit ended the second";
    EXPECT_TRUE(prompt.panel());
    // Brings the second prompt to 119 s of its own time; one more second refuses it.
    clock->advance(59s);
    EXPECT_FALSE(answers[2]);
    clock->advance(1s);
    EXPECT_EQ(answers[2], PairingDecision::refuse);
    EXPECT_EQ(extraAnswers, 0);
}

TEST_F(PairingPrompt, ANewRequestRefusesTheOpenOne) {
    ask(request("First"));
    // Kept only to compare addresses. It is not dereferenced after the second request has replaced
    // the panel.
    auto* first = prompt.panel();
    ask(request("Second"));
    EXPECT_EQ(answers[0], PairingDecision::refuse);
    EXPECT_FALSE(answers[1]);
    EXPECT_NE(prompt.panel(), first);
    EXPECT_EQ(text("title"), "允许「Second」控制这台 Mac？");
    // The new prompt has a delay of its own, so Return allows only after another second.
    clock->advance(1s);
    QTest::keyClick(prompt.panel(), Qt::Key_Return);
    EXPECT_EQ(answers[1], PairingDecision::allow);
    EXPECT_EQ(extraAnswers, 0);
}

TEST_F(PairingPrompt, AWindowManagerCloseRefusesOnce) {
    ask();
    auto* panel = prompt.panel();
    // Closes the widget without going through a button or a key. This has to give the caller an
    // answer as well, or the request would stay open.
    panel->close();
    EXPECT_EQ(answers[0], PairingDecision::refuse);
    EXPECT_EQ(prompt.panel(), nullptr);
    // Well past the 120 s limit: the closed prompt must not answer a second time when its time
    // would have run out.
    clock->advance(200s);  // its limit passes too
    EXPECT_EQ(extraAnswers, 0);
}

TEST_F(PairingPrompt, ShowsTheTextsAndTheCodeAsPlainText) {
    ask(request("<b>Bob</b>"));
    EXPECT_EQ(text("title"), "允许「<b>Bob</b>」控制这台 Mac？");
    // A QLabel guesses the format by default and would show a name like this one in bold. With the
    // plain format the tags stay visible as characters.
    EXPECT_EQ(prompt.panel()->findChild<QLabel*>("title")->textFormat(), Qt::PlainText);
    EXPECT_EQ(text("hint"), "请确认 iPad 上显示的配对码与下面相同。");
    EXPECT_EQ(text("code"), "123 456");
    EXPECT_EQ(text("fingerprint"), "设备指纹 0a1b 2c3d 4e5f 6789");
    EXPECT_EQ(button("refuse")->text(), "拒绝");
    EXPECT_EQ(button("allow")->text(), "允许");
    EXPECT_EQ(button("block")->text(), "拒绝，不再接受这台设备的请求");
    const auto flags = prompt.panel()->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(prompt.panel()->width(), 380);
}

// Whatever the device calls itself, the prompt stays on the screen with its own code and
// buttons in view, and the name is one short line of plain text.
TEST_F(PairingPrompt, ANameCannotPushTheCodeOffTheScreenOrFakeIt) {
    const auto names = hostileNames();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [what, name] = names[i];
        SCOPED_TRACE(what);
        answers.clear();
        ask(request(name));
        // Past the delay, so that 允许 is enabled when its colour is sampled below.
        clock->advance(1s);
        QWidget* panel = prompt.panel();
        QApplication::processEvents();
        const QString title = text("title");
        // The title may be wrapped at different places, so the breaks are taken out before its
        // fixed beginning and end are compared.
        const QString flat = QString(title).remove('\n');
        EXPECT_TRUE(flat.startsWith("允许「")) << title.toStdString();
        EXPECT_TRUE(flat.endsWith("」控制这台 Mac？")) << title.toStdString();
        // Two breaks are three lines, the most a title may take.
        EXPECT_LE(title.count('\n'), 2) << title.toStdString();
        // The Unicode line and paragraph separators, the right-to-left override and two of the
        // isolate marks. They would add lines or reorder the text around the name.
        for (QChar bad : {QChar(0x2028), QChar(0x2029), QChar(0x202e), QChar(0x2066), QChar(0x2069)})
            EXPECT_FALSE(title.contains(bad));
        EXPECT_LE(panel->height(), area.height());

        // Grabs the whole screen and not the panel alone, so a part that lies off the screen or is
        // covered is missing from the picture as it would be for the user.
        const QImage shot = screen->grabWindow(0).toImage();
        shot.save(QString::fromStdString((binaryDir() / "test-tmp" / "screenshots").string()) + "/pairing-name-" +
                  QString::number(i) + ".png");
        const QPalette& p = panel->palette();
        for (const char* which : {"code", "refuse", "allow", "block"}) {
            SCOPED_TRACE(which);
            QWidget* w = panel->findChild<QWidget*>(which);
            const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
            EXPECT_TRUE(area.contains(global)) << global.x() << "," << global.y() << " " << global.width() << "x"
                                               << global.height();
        }
        // On the picture of the screen: the code's digits and the accent of 允许.
        QWidget* code = panel->findChild<QWidget*>("code");
        // In global coordinates, which are used directly as pixels of the picture. This relies on
        // the screen starting at 0,0 and on a device pixel ratio of 1.
        const QRect codeArea(code->mapToGlobal(QPoint(0, 0)), code->size());
        int ink = 0;
        for (int y = codeArea.top(); y <= codeArea.bottom(); ++y)
            for (int x = codeArea.left(); x <= codeArea.right(); ++x)
                ink += near(shot.pixelColor(x, y), ui::look::primary(p), 40);
        // Counts pixels within 40 of the text colour. The digits' edges are blended and may fall
        // outside that, so the test asks for a minimum and not for an exact number.
        EXPECT_GT(ink, 200) << "no digits where the code is";
        QWidget* allow = panel->findChild<QWidget*>("allow");
        EXPECT_TRUE(near(shot.pixelColor(allow->mapToGlobal(QPoint(12, 17))), ui::OrvoLogo::accent(p)));
        // Refuses and closes this prompt, so the next round can clear the answers with no callback
        // pending.
        QTest::keyClick(panel, Qt::Key_Escape);
    }
}

// On a screen too short for three lines of title the name gets one, and the code and the
// buttons still fit.
TEST_F(PairingPrompt, OnAShortScreenTheTitleTakesOneLine) {
    ask(request(hostileNames()[0].second));
    auto* panel = prompt.panel();
    const int threeLines = panel->height();
    EXPECT_EQ(text("title").count('\n'), 2);
    // One pixel less than three lines need. The title goes straight to a single line, with no step
    // at two.
    panel->fitHeight(threeLines - 1);
    EXPECT_EQ(text("title").count('\n'), 0) << text("title").toStdString();
    EXPECT_LT(panel->height(), threeLines);
    QApplication::processEvents();
    for (const char* which : {"code", "refuse", "allow", "block"}) {
        SCOPED_TRACE(which);
        QWidget* w = panel->findChild<QWidget*>(which);
        // Measured against the panel itself, because the height was only given to fitHeight() and
        // the real screen is not shorter.
        EXPECT_TRUE(panel->rect().contains(QRect(w->mapTo(panel, QPoint(0, 0)), w->size())));
    }
    screenshot(*panel, "pairing-prompt-short-screen");
}

TEST_F(PairingPrompt, PictureHasTheAccentButtonsAndCentredLayout) {
    ask();
    clock->advance(1s);
    auto* panel = prompt.panel();
    QApplication::processEvents();
    const QImage image = screenshot(*panel, "pairing-prompt");
    const QPalette& p = panel->palette();
    // Either sample is enough to show the accent; both need the button to be enabled, hence the
    // second that has passed above.
    EXPECT_TRUE(near(colourAtCentre(image, *panel, *button("allow")).rgb(), ui::OrvoLogo::accent(p).rgb()) ||
                // the label may cover the very centre: sample just inside the left end
                near(image.pixelColor(button("allow")->mapTo(panel, QPoint(12, 17))), ui::OrvoLogo::accent(p)));
    // The block button's capsule is red at a low opacity over the window.
    const QColor block = image.pixelColor(button("block")->mapTo(panel, QPoint(20, 17)));
    // Compares the channels instead of an exact colour, because the blend depends on the window
    // colour of the palette.
    EXPECT_GT(block.red(), block.green() + 10) << block.name().toStdString();
    // Outside the buttons the window colour.
    EXPECT_TRUE(near(image.pixelColor(4, 4), p.color(QPalette::Window)));
}

}  // namespace
}  // namespace orvo::test
