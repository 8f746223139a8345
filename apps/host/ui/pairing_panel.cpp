/*
 * Shows the pairing prompt and turns a click, a key, a close or a timeout into one decision for
 * whoever asked. PairingPanelController::ask() refuses an open prompt, stores the new callback and
 * shows a PairingView, which reports back through `decide_`. Those reports, the timeout and the
 * destructor meet in finish(), which takes the window down and then hands over the answer. Delayed
 * calls are not cancelled: each carries the prompt's number and a weak reference to the
 * controller, and does nothing once either is out of date.
 */
#include "ui/pairing_panel.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "apps/shared/orvo_logo.h"
#include "common/text_escape.h"
#include "ui/look.h"

namespace orvo::ui {

void QtPromptClock::after(std::chrono::milliseconds delay, std::function<void()> call) {
    // With qApp as the context, the call runs on the application's thread and is dropped if the
    // application object has gone.
    QTimer::singleShot(delay, qApp, std::move(call));
}

DecisionButton::DecisionButton(const QString& text, Kind kind, QWidget* parent) : QPushButton(text, parent), kind_(kind) {
    setFocusPolicy(Qt::NoFocus);  // only the prompt's own keys answer it
    setCursor(Qt::PointingHandCursor);
    setFont(look::body(kind == Kind::allow ? QFont::DemiBold : QFont::Medium));
    setMinimumHeight(34);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DecisionButton::restyle(const QPalette& palette) {
    QColor text, fill;
    switch (kind_) {
        case Kind::plain:
            text = look::primary(palette);
            fill = look::withAlpha(look::primary(palette), 0.09);
            break;
        case Kind::allow:
            text = OrvoLogo::onAccent(palette);
            fill = OrvoLogo::accent(palette);
            break;
        case Kind::block:
            text = look::red(palette);
            fill = look::withAlpha(look::red(palette), 0.13);
            break;
    }
    // Scales the colour's own alpha, so a faint fill stays faint: the plain button's 0.09 fill
    // becomes 0.063 when pressed.
    auto dimmed = [](QColor c, qreal by) { return look::withAlpha(c, c.alphaF() * by); };
    const QString sheet = QString("QPushButton { color: %1; background: %2; border: none; border-radius: 17px; "
                                  "min-height: 34px; padding: 0 12px; }"
                                  "QPushButton:pressed { color: %3; background: %4; }"
                                  "QPushButton:disabled { color: %5; background: %6; }")
                              .arg(css(text), css(fill), css(dimmed(text, 0.7)), css(dimmed(fill, 0.7)),
                                   css(dimmed(text, 0.6)), css(dimmed(fill, 0.45)));
    // A new style sheet makes Qt polish the button again, so an unchanged one is not set.
    if (styleSheet() != sheet) setStyleSheet(sheet);
}

namespace {

QLabel* plainLabel(const QString& text, const QFont& font, const char* name) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);  // device names and fingerprints come from the peer
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    label->setObjectName(name);
    return label;
}

constexpr int promptWidth = 380;
constexpr int promptMargin = 28;

// The lines of `text` at `width`: broken between words, and a word too long for a line
// anywhere, so that no line is wider than the prompt.
QStringList wrapped(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    // Each line needs its width before the next is created, because the width decides where the
    // next one starts. An invalid line means the text is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// The title on at most `maxLines` lines; a name too long for them ends in an ellipsis.
QString titleText(const std::string& deviceName, const QFont& font, int width, int maxLines) {
    const QChar ellipsis(0x2026);
    QString name = QString::fromStdString(displayText(deviceName));
    // Each pass shortens the name by one character and measures the whole question again: "Abcd"
    // becomes "Abc…", then "Ab…". An empty name ends the loop even if the fixed words alone need
    // more than `maxLines`.
    for (;;) {
        const QStringList lines = wrapped("允许「" + name + "」控制这台 Mac？", font, width);
        if (lines.size() <= maxLines || name.isEmpty()) return lines.join('\n');
        // Takes off the ellipsis added by the last pass; otherwise the next chop would remove only
        // that and the name would never get shorter.
        if (name.endsWith(ellipsis)) name.chop(1);
        name.chop(1);
        // A character outside the basic plane takes two QChars. When the chop removed its low
        // half, the high half left behind must go too.
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
        if (!name.isEmpty()) name += ellipsis;
    }
}

}  // namespace

PairingView::PairingView(const PairingRequest& request, std::function<void(PairingDecision)> decide)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      decide_(std::move(decide)),
      deviceName_(request.deviceName) {
    setWindowTitle("Orvo Window Host");
    // The controller deletes the view itself, so closing the window must not.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The user may be typing into another window: the prompt does not take the keyboard
    // as it appears; a click on it does.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(promptWidth);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->setContentsMargins(promptMargin, promptMargin, promptMargin, promptMargin);

    icon_ = new QLabel;
    icon_->setObjectName("icon");
    icon_->setAlignment(Qt::AlignHCenter);
    column->addWidget(icon_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    title_ = plainLabel({}, look::headline(), "title");
    title_->setWordWrap(false);  // wrapped here, to a bounded number of lines
    // The title has 380 - 2 * 28 = 324 pixels of width. The same sum is used in fitHeight(), and
    // both must follow the layout's margins.
    title_->setText(titleText(deviceName_, title_->font(), promptWidth - 2 * promptMargin, 3));
    texts->addWidget(title_);
    hint_ = plainLabel("请确认 iPad 上显示的配对码与下面相同。", look::callout(), "hint");
    texts->addWidget(hint_);
    column->addLayout(texts);

    QFont codeFont;
    codeFont.setPixelSize(40);
    codeFont.setWeight(QFont::DemiBold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    codeFont.setStyleHint(QFont::SansSerif);
    column->addWidget(plainLabel(QString::fromStdString(request.code), codeFont, "code"));

    fingerprint_ = plainLabel(QString::fromStdString("设备指纹 " + request.fingerprint), look::monospaced(11),
                              "fingerprint");
    column->addWidget(fingerprint_);

    keysNote_ = plainLabel("收到了其他按键：为防误按，现在只能点按「允许」来允许。", look::callout(), "keysNote");
    // A hidden widget takes no room in the layout, so the height has to be fitted again when this
    // note appears.
    keysNote_->hide();
    column->addWidget(keysNote_);

    auto* answers = new QVBoxLayout;
    answers->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    refuse_ = new DecisionButton("拒绝", DecisionButton::Kind::plain);
    refuse_->setObjectName("refuse");
    allow_ = new DecisionButton("允许", DecisionButton::Kind::allow);
    allow_->setObjectName("allow");
    allow_->setEnabled(false);
    row->addWidget(refuse_);
    row->addWidget(allow_);
    answers->addLayout(row);
    block_ = new DecisionButton("拒绝，不再接受这台设备的请求", DecisionButton::Kind::block);
    block_->setObjectName("block");
    answers->addWidget(block_);
    column->addLayout(answers);

    connect(refuse_, &QPushButton::clicked, this, [this] { decide_(PairingDecision::refuse); });
    connect(allow_, &QPushButton::clicked, this, [this] {
        if (allowEnabled_) decide_(PairingDecision::allow);
    });
    connect(block_, &QPushButton::clicked, this, [this] { decide_(PairingDecision::block); });
    restyle();
}

// Colours in style sheets and in the icon's pixmap don't follow the palette by themselves, so they
// are made again here, at construction and after each palette change.
void PairingView::restyle() {
    const QPalette& p = palette();
    icon_->setPixmap(symbol("ipad.landscape", look::secondary(p), 44, devicePixelRatioF()));
    hint_->setStyleSheet(look::textColour(look::secondary(p)));
    fingerprint_->setStyleSheet(look::textColour(look::tertiary(p)));
    keysNote_->setStyleSheet(look::textColour(look::orange(p)));
    for (auto* b : {refuse_, allow_, block_}) b->restyle(p);
}

void PairingView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void PairingView::showEvent(QShowEvent* event) {
    // Expose events go to the native QWindow and not to the widget, so they are caught with a
    // filter on it. The handle exists by the time the show event arrives.
    if (QWindow* window = windowHandle()) window->installEventFilter(this);
    QWidget::showEvent(event);
}

bool PairingView::eventFilter(QObject* watched, QEvent* event) {
    // An expose event is also sent when a window stops being exposed, hence the isExposed() test.
    // Removing the filter and emptying `exposed_` before the call keep it to one run.
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        if (auto call = std::exchange(exposed_, nullptr)) call();
    }
    return QWidget::eventFilter(watched, event);
}

// The flag governs the Return key and the button state governs clicks, so both must change
// together. A Return already held down at this moment still doesn't count, since its press was
// judged earlier.
void PairingView::enableAllow() {
    allowEnabled_ = true;
    allow_->setEnabled(true);
}

void PairingView::closeQuietly() {
    // Set before hiding, so a close event that still arrives sends no second decision.
    closing_ = true;
    hide();
}

void PairingView::fitHeight(int limit) {
    // On a short screen the title gets one line, so the code and the buttons stay on it.
    for (int lines : {3, 1}) {
        title_->setText(titleText(deviceName_, title_->font(), promptWidth - 2 * promptMargin, lines));
        // Makes the layout take in the new title before its height is measured.
        layout()->activate();
        // heightForWidth() is negative when the layout's height doesn't depend on its width; the
        // size hint serves then.
        const int height = heightForWidth(promptWidth) > 0 ? heightForWidth(promptWidth) : sizeHint().height();
        // With a limit of 400, a three-line height of 430 leads to a second try with one line. If
        // that still needs 410, the window is held at 400.
        if (height <= limit || lines == 1) {
            setFixedHeight(std::min(height, limit));
            return;
        }
    }
}

// The first other key settles this for the prompt's whole life, and modifier keys such as Shift
// count too. Clearing `returnDown_` also cancels a Return in progress: Return down, A down, Return
// up allows nothing.
void PairingView::noteOtherKey() {
    if (otherKey_) return;
    otherKey_ = true;
    returnDown_ = false;
    keysNote_->show();
    const QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
    // Without a screen, a very tall area stands for no limit.
    const QRect area = on ? on->availableGeometry() : QRect(0, 0, width(), 100000);
    fitHeight(area.height());
    // The note makes the window taller, so its lower edge may leave the screen. QRect::bottom() is
    // the last row inside, hence the + 1: with a bottom of 799 and a height of 300, the window
    // moves to y = 500, but never above the area's top.
    if (geometry().bottom() > area.bottom()) move(x(), std::max(area.top(), area.bottom() + 1 - height()));
}

void PairingView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            decide_(PairingDecision::refuse);
            return;
        // A press before the delay is over leaves `returnDown_` false. With the default one
        // second, a Return pressed at 0.8 s and released at 1.2 s does nothing and must be pressed
        // again.
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A repeat is a Return held down since before the prompt: it never counts.
            if (!event->isAutoRepeat()) returnDown_ = allowEnabled_ && !otherKey_;
            return;
        default:
            noteOtherKey();
    }
}

void PairingView::keyReleaseEvent(QKeyEvent* event) {
    switch (event->key()) {
        // Has its own case so that it isn't taken for another key.
        case Qt::Key_Escape:
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A held key can send repeated releases; skipping them keeps the real press on record
            // until the real release.
            if (event->isAutoRepeat()) return;
            // The exchange uses up the press, so one press can answer at most once.
            if (std::exchange(returnDown_, false) && allowEnabled_ && !otherKey_) decide_(PairingDecision::allow);
            return;
        // A release alone is enough: a letter pressed in another window and let go here shows that
        // the user was typing.
        default:
            noteOtherKey();
    }
}

void PairingView::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        // Closed by the window manager: that is a refusal.
        closing_ = true;
        // `closing_` is already set, because the decision leads back into closeQuietly(). The view
        // outlives this call, since the controller deletes it later.
        decide_(PairingDecision::refuse);
    }
    event->accept();
}

void PairingView::mousePressEvent(QMouseEvent* event) {
    // The window has no title bar, so dragging its body moves it. Pressed at (500, 300) with the
    // window at (400, 250), the offset is (100, 50); a cursor at (520, 310) then puts the window
    // at (420, 260).
    if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void PairingView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - dragOffset_);
}

PairingPanelController::PairingPanelController(PairingPanelTimings timings, std::shared_ptr<PromptClock> clock)
    : timings_(timings), clock_(std::move(clock)) {}

PairingPanelController::~PairingPanelController() { finish(PairingDecision::refuse); }

void PairingPanelController::ask(PairingRequest request, Resume resume) {
    // Must come before `pending_` is replaced, or the earlier request would never get its answer.
    finish(PairingDecision::refuse);
    pending_ = std::move(resume);
    show(request);
    // Read after show(), which gives the new prompt its number.
    const std::uint64_t prompt = prompt_;
    std::weak_ptr<char> alive = alive_;
    // Only this prompt's own timeout ends it.
    clock_->after(timings_.unanswered, [this, alive, prompt] {
        // The weak reference is tested first, because `this` may be gone and its members must not
        // be read then. This limit counts from the request, unlike the delay before allowing.
        if (alive.lock() && prompt_ == prompt && panel_) finish(PairingDecision::refuse);
    });
}

void PairingPanelController::show(const PairingRequest& request) {
    ++prompt_;
    std::weak_ptr<char> alive = alive_;
    auto* view = new PairingView(request, [this, alive](PairingDecision d) {
        if (alive.lock()) finish(d);
    });
    view->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        view->fitHeight(area.height());
        const QPoint centred = area.center() - QPoint(view->width() / 2, view->height() / 2);
        // If the prompt is larger than the area, the centred position would start outside it;
        // clamping keeps the top left corner in view.
        view->move(std::max(area.left(), centred.x()), std::max(area.top(), centred.y()));
    } else {
        view->fitHeight(QWIDGETSIZE_MAX);
    }
    // The delay runs from when the prompt is on the screen, not from when it was asked for.
    const std::uint64_t prompt = prompt_;
    // Set before show(), so that the first exposure can't come before there is a callback for it.
    view->onFirstExposed([this, alive, prompt] {
        clock_->after(timings_.answerDelay, [this, alive, prompt] {
            if (alive.lock() && prompt_ == prompt && panel_) panel_->enableAllow();
        });
    });
    view->show();
    view->raise();
    panel_ = view;
}

// Safe to call with nothing open: both parts are then skipped.
void PairingPanelController::finish(PairingDecision decision) {
    if (panel_) {
        panel_->closeQuietly();
        // The decision often comes from the view's own click, key or close handler, which still
        // has to return, so the view can't be deleted at once.
        panel_->deleteLater();
        panel_ = nullptr;
    }
    // The callback runs last, after the panel and `pending_` are cleared. It may therefore call
    // ask() again, and a second finish() finds nothing to answer.
    if (auto resume = std::exchange(pending_, nullptr)) resume(decision);
}

}  // namespace orvo::ui
