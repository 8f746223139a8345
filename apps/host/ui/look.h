#pragma once
// The fonts, text colours and system colours of the windows, from the palette in force.
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <string>

class QLabel;

namespace orvo::ui::look {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }
// Text on one line, cut with an ellipsis to fit `width` in `font`.
QString oneLine(const QString& text, const QFont& font, int width);
// A peer's text (a device's name or model) as one short line that fits `width`.
QString peerLine(const std::string& text, const QFont& font, int width);
// The peer's text as one short line, for a text that goes on to be laid out.
QString peerText(const std::string& text);
// A label of plain text (names and addresses may come from a peer) in a font and colour.
QLabel* label(const QString& text, const QFont& font, const QColor& colour, const char* name = nullptr);

// Sizes in pixels, as the desktop's text styles.
QFont headline();
QFont body(QFont::Weight weight = QFont::Normal);
QFont callout();
QFont caption(QFont::Weight weight = QFont::Normal);
QFont caption2(QFont::Weight weight = QFont::Normal);
QFont monospaced(int pixels);

// The text colour at falling strengths.
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor quaternary(const QPalette& palette);
QColor withAlpha(QColor colour, qreal alpha);
// The colour at `opacity` of its own alpha.
QColor faded(QColor colour, qreal opacity);

QColor red(const QPalette& palette);
QColor green(const QPalette& palette);
QColor orange(const QPalette& palette);
QColor gray(const QPalette& palette);

// Style sheet of a label in a colour.
QString textColour(const QColor& colour);

}  // namespace orvo::ui::look

namespace orvo::ui::look {

// The small accent-coloured capsule buttons of the status panel.
QString panelButtonSheet(const QPalette& palette);
// A rounded background of a colour, for the frame named `name`.
QString roundedFill(const QString& name, const QColor& colour, int radius);

}  // namespace orvo::ui::look
