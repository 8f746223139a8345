#pragma once
// The application's look shared by its windows: the logo ("Mark", clipped to a rounded
// square) and three colours that follow the light or dark palette.
#include <cstdint>

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QWidget>

namespace orvo::ui {

class OrvoLogo : public QWidget {
public:
    explicit OrvoLogo(qreal size, QWidget* parent = nullptr);

    qreal size() const { return size_; }
    // Corner radius of the clip: 0.27 of the size.
    static qreal cornerRadius(qreal size) { return 0.27 * size; }
    // The logo drawn at `size` points and the device pixel ratio.
    static QPixmap render(qreal size, qreal ratio = 1.0);

    // A palette is dark when its window colour's lightness is below 128.
    static bool isDark(const QPalette& palette);
    static QColor accent(const QPalette& palette);
    static QColor accentSoft(const QPalette& palette);
    static QColor onAccent(const QPalette& palette);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // The light value, or the dark one for a dark palette; each 0xRRGGBB.
    static QColor dynamic(std::uint32_t light, std::uint32_t dark, const QPalette& palette);

    qreal size_;
};

// One of the application's drawn symbols ("macwindow", "ipad.landscape", ...) in a colour.
QPixmap symbol(const QString& name, const QColor& colour, int size, qreal ratio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& colour, int size = 32);

// "#rrggbb" or "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& colour);

}  // namespace orvo::ui
