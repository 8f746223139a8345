#pragma once
// The pairing prompt: a small always-on-top window with the device's name, the pairing
// code and the device's fingerprint, answered with allow, refuse or block. Qt thread.
//
// The prompt comes to the front without taking the keyboard from the window the user
// types into. Allowing needs it to have been visible for a moment first, and a Return
// allows only when its press and its release both reach the prompt after that moment and
// no other key reached it before: a typist's keys that land in it, or a Return held down
// (auto-repeat) from before it appeared, never let a device in; once another key came,
// only a click on 允许 allows, and the prompt says so. Escape refuses at any time. An
// unanswered prompt refuses itself after its time limit; a newer prompt or a close by
// the window manager refuses it too. The device's name is shown as one short line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "hostkit/server/pairing_request.h"

class QLabel;

namespace orvo::ui {

struct PairingPanelTimings {
    std::chrono::milliseconds unanswered{std::chrono::seconds(120)};
    // How long the prompt is visible before it can be allowed.
    std::chrono::milliseconds answerDelay{std::chrono::seconds(1)};
};

// Delayed calls on the Qt thread; tests drive their own.
class PromptClock {
public:
    virtual ~PromptClock() = default;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> call) = 0;
};

class QtPromptClock final : public PromptClock {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> call) override;
};

// The look of the three answer buttons.
class DecisionButton : public QPushButton {
public:
    enum class Kind { plain, allow, block };
    DecisionButton(const QString& text, Kind kind, QWidget* parent = nullptr);
    Kind kind() const { return kind_; }
    // Applies the colours of the window's palette.
    void restyle(const QPalette& palette);

private:
    Kind kind_;
};

class PairingView : public QWidget {
public:
    PairingView(const PairingRequest& request, std::function<void(PairingDecision)> decide);

    // Called once, when the window is first on the screen.
    void onFirstExposed(std::function<void()> call) { exposed_ = std::move(call); }
    // Allowing is possible from now on.
    void enableAllow();
    bool allowEnabled() const { return allowEnabled_; }
    // Closed by the controller: no decision of its own follows.
    void closeQuietly();
    // Sets the height the content needs at the fixed width, at most `limit`.
    void fitHeight(int limit);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void restyle();
    void noteOtherKey();

    std::function<void(PairingDecision)> decide_;
    std::string deviceName_;
    std::function<void()> exposed_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* hint_;
    QLabel* keysNote_;
    QLabel* fingerprint_;
    DecisionButton* refuse_;
    DecisionButton* allow_;
    DecisionButton* block_;
    bool allowEnabled_ = false;
    bool returnDown_ = false;  // a Return went down in the prompt after the delay
    bool otherKey_ = false;    // another key reached the prompt: only a click allows
    bool closing_ = false;
    QPoint dragOffset_;
};

class PairingPanelController {
public:
    using Resume = std::function<void(PairingDecision)>;

    explicit PairingPanelController(PairingPanelTimings timings = {},
                                    std::shared_ptr<PromptClock> clock = std::make_shared<QtPromptClock>());
    ~PairingPanelController();  // refuses an open prompt

    // Shows the request; `resume` is called exactly once with the answer. A prompt still
    // open is refused first.
    void ask(PairingRequest request, Resume resume);

    // The open prompt, or null.
    PairingView* panel() const { return panel_; }

private:
    void show(const PairingRequest& request);
    void finish(PairingDecision decision);

    PairingPanelTimings timings_;
    std::shared_ptr<PromptClock> clock_;
    QPointer<PairingView> panel_;
    Resume pending_;
    std::uint64_t prompt_ = 0;  // the open prompt's number
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace orvo::ui
