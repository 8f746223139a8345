/*
 * Draws the logo and the symbols from SVG resources into pixmaps and picks colours by palette.
 * Both drawings work in device pixels and set the pixel ratio on the finished pixmap, so that it
 * is laid out in points. Symbols are drawn first and recoloured pixel by pixel afterwards, which
 * lets one drawing serve every colour.
 */
#include "orvo_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

namespace orvo::ui {

namespace {

// Splits 0xRRGGBB into opaque channels: 0x3D6A72 gives 61, 106 and 114, each divided by 255.
QColor rgb(std::uint32_t value) {
    return QColor::fromRgbF(static_cast<float>(((value >> 16) & 0xFF) / 255.0),
                            static_cast<float>(((value >> 8) & 0xFF) / 255.0),
                            static_cast<float>((value & 0xFF) / 255.0), 1.0f);
}

// Dots become underscores: "ipad.landscape" is read from ":/orvo/ipad_landscape.svg".
QString resource(const QString& name) {
    QString file = name;
    file.replace('.', '_');
    return ":/orvo/" + file + ".svg";
}

}  // namespace

OrvoLogo::OrvoLogo(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    const int side = qRound(size);
    setFixedSize(side, side);
}

// For size 32 at ratio 2 the image is 64 pixels wide and its corner radius 0.27 * 32 * 2 = 17.28.
QPixmap OrvoLogo::render(qreal size, qreal ratio) {
    const int pixels = qRound(size * ratio);
    QPixmap image(pixels, pixels);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    const qreal radius = cornerRadius(size) * ratio;
    clip.addRoundedRect(QRectF(0, 0, pixels, pixels), radius, radius);
    painter.setClipPath(clip);
    QSvgRenderer(QStringLiteral(":/orvo/mark.svg")).render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // Set only after painting; earlier, the painter would scale its coordinates by it.
    image.setDevicePixelRatio(ratio);
    return image;
}

void OrvoLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap image = render(size_, devicePixelRatioF());
    const QSizeF drawn = QSizeF(image.size()) / image.devicePixelRatio();
    // Rounding can make the image differ slightly from the widget, so it is centred.
    painter.drawPixmap(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), image);
}

bool OrvoLogo::isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor OrvoLogo::dynamic(std::uint32_t light, std::uint32_t dark, const QPalette& palette) {
    return rgb(isDark(palette) ? dark : light);
}

QColor OrvoLogo::accent(const QPalette& palette) { return dynamic(0x3D6A72, 0x8DB5BA, palette); }
QColor OrvoLogo::accentSoft(const QPalette& palette) { return dynamic(0xDCE7E6, 0x24363A, palette); }
QColor OrvoLogo::onAccent(const QPalette& palette) { return dynamic(0xFFFFFF, 0x141719, palette); }

QPixmap symbol(const QString& name, const QColor& colour, int size, qreal ratio) {
    const int pixels = qRound(size * ratio);
    QPixmap image(pixels, pixels);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer(resource(name)).render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // The drawings are black on clear, white marking cut-outs: colour what is black.
    const QImage shape = image.toImage();
    QImage tinted(shape.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    for (int y = 0; y < shape.height(); ++y) {
        for (int x = 0; x < shape.width(); ++x) {
            const QColor c = shape.pixelColor(x, y);
            if (c.alpha() == 0) continue;
            // Darkness of the drawn pixel is how much of the colour it takes.
            const float coverage = c.alphaF() * (1.0f - c.lightnessF());
            QColor out = colour;
            out.setAlphaF(coverage * colour.alphaF());
            tinted.setPixelColor(x, y, out);
        }
    }
    QPixmap result = QPixmap::fromImage(tinted);
    result.setDevicePixelRatio(ratio);
    return result;
}

// Holds two renderings, for size 14 of 14 and 28 pixels, so the icon stays sharp on a
// double-density screen.
QIcon symbolIcon(const QString& name, const QColor& colour, int size) {
    QIcon icon;
    icon.addPixmap(symbol(name, colour, size, 1.0));
    icon.addPixmap(symbol(name, colour, size, 2.0));
    return icon;
}

// Alpha is written on the 0 to 255 scale, so half-transparent black becomes "rgba(0, 0, 0, 128)".
QString css(const QColor& colour) {
    if (colour.alpha() == 255) return colour.name(QColor::HexRgb);
    return QString("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

}  // namespace orvo::ui
