/*
 * Builds the fonts, label colours and style sheet strings that the windows share, and keeps no
 * state between calls. Text from another device goes through displayText() before it becomes a
 * QString, and oneLine() then flattens and cuts it. The text colours are the palette's WindowText
 * at falling alpha, while the four system colours are picked by OrvoLogo::isDark(). A colour
 * written into a style sheet is fixed text, so callers must build the sheet again when the palette
 * changes.
 */
#include "ui/look.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>

#include "apps/shared/orvo_logo.h"
#include "common/text_escape.h"

namespace orvo::ui::look {

namespace {

QFont sized(int pixels, QFont::Weight weight) {
    QFont f;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

}  // namespace

// Newlines become spaces before measuring, so the width is judged on the same single line that is
// returned.
QString oneLine(const QString& text, const QFont& font, int width) {
    QString flat = text;
    flat.replace('\n', ' ');
    return QFontMetrics(font).elidedText(flat, Qt::ElideRight, width);
}

QString peerText(const std::string& text) { return QString::fromStdString(displayText(text)); }

QString peerLine(const std::string& text, const QFont& font, int width) { return oneLine(peerText(text), font, width); }

// The label has no parent, so the caller must place it in a layout or give it one. A null `name`
// leaves the object name unset, and a "#name" style rule then can't match it.
QLabel* label(const QString& text, const QFont& font, const QColor& colour, const char* name) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(textColour(colour));
    if (name) l->setObjectName(name);
    return l;
}

QFont headline() { return sized(14, QFont::DemiBold); }
QFont body(QFont::Weight weight) { return sized(13, weight); }
QFont callout() { return sized(12, QFont::Normal); }
QFont caption(QFont::Weight weight) { return sized(11, weight); }
QFont caption2(QFont::Weight weight) { return sized(10, weight); }

QFont monospaced(int pixels) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixels);
    return f;
}

QColor withAlpha(QColor colour, qreal alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// Multiplies the alpha rather than replacing it: a colour at 0.55 faded by 0.6 ends at 0.33.
QColor faded(QColor colour, qreal opacity) { return withAlpha(colour, colour.alphaF() * opacity); }

QColor primary(const QPalette& p) { return p.color(QPalette::WindowText); }
QColor secondary(const QPalette& p) { return withAlpha(primary(p), 0.55); }
QColor tertiary(const QPalette& p) { return withAlpha(primary(p), 0.35); }
QColor quaternary(const QPalette& p) { return withAlpha(primary(p), 0.22); }

QColor red(const QPalette& p) { return OrvoLogo::isDark(p) ? QColor(0xFF453A) : QColor(0xFF3B30); }
QColor green(const QPalette& p) { return OrvoLogo::isDark(p) ? QColor(0x30D158) : QColor(0x28CD41); }
QColor orange(const QPalette& p) { return OrvoLogo::isDark(p) ? QColor(0xFF9F0A) : QColor(0xFF9500); }
QColor gray(const QPalette& p) { return OrvoLogo::isDark(p) ? QColor(0x98989D) : QColor(0x8E8E93); }

QString textColour(const QColor& colour) { return "color: " + css(colour) + ";"; }

}  // namespace orvo::ui::look

namespace orvo::ui::look {

QString panelButtonSheet(const QPalette& p) {
    const QColor text = OrvoLogo::accent(p);
    const QColor fill = OrvoLogo::accentSoft(p);
    // The 10px radius is half the 20px minimum height, which makes the ends round.
    return QString("QPushButton { color: %1; background: %2; border: none; border-radius: 10px; padding: 0 9px; "
                   "min-width: 8px; min-height: 20px; }"
                   "QPushButton:pressed { color: %3; background: %4; }")
        .arg(css(text), css(fill), css(withAlpha(text, 0.6)), css(withAlpha(fill, 0.6)));
}

QString roundedFill(const QString& name, const QColor& colour, int radius) {
    // The "#name" selector keeps the background off the frame's children.
    return QString("#%1 { background: %2; border-radius: %3px; }").arg(name, css(colour)).arg(radius);
}

}  // namespace orvo::ui::look
