#include "ui_qt/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPen>

namespace orvel::ui {

QImage DrawApplicationIcon(int size, bool selected) {
    // A mast with two signal arcs over a base: the two ends of the serial link.
    const QColor mast = selected ? QColor(0x00, 0x00, 0xFF) : QColor(0x00, 0x00, 0x80);
    const QColor wave = selected ? QColor(0x00, 0xFF, 0xFF) : QColor(0x00, 0x80, 0x80);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    const bool grid = size == 16;
    p.setRenderHint(QPainter::Antialiasing, !grid);
    if (!grid) {
        p.scale(size / 16.0, size / 16.0);
    }
    // An unsmoothed one-pixel line covers the cell right of and below its coordinates; half
    // a cell over, the smoothed line covers the same cells. Filled cells need no offset.
    const double line_offset = grid ? 0.0 : 0.5;
    auto lines = [&](const QColor& colour, auto draw) {
        p.save();
        p.translate(line_offset, line_offset);
        p.setPen(QPen(colour, 1));
        draw();
        p.restore();
    };
    lines(mast, [&] {
        p.drawLine(7, 4, 4, 14);
        p.drawLine(8, 4, 11, 14);
        p.drawLine(5, 10, 10, 10);
    });
    p.fillRect(3, 14, 10, 2, QColor(0x80, 0x80, 0x80));
    lines(wave, [&] {
        p.drawArc(4, 1, 8, 6, 30 * 16, 120 * 16);
        p.drawArc(1, 0, 14, 10, 35 * 16, 110 * 16);
    });
    p.fillRect(7, 3, 2, 2, QColor(0xFF, 0x00, 0x00));
    return image;
}

}  // namespace orvel::ui
