// make_icons: writes the program's icon files from the one drawing in ui_qt/app_icon.h.
//   orvel-make-icons OUTPUT_DIR SIZE...   PNG files at the sizes desktops look for, in the
//                                         hicolor theme's layout:
//                                         OUTPUT_DIR/<n>x<n>/apps/orvel-updater.png
//   orvel-make-icons --ico FILE SIZE...   one Windows icon file holding every size
// The Windows build has no Qt, so its icon, packaging/windows/orvel-updater.ico, is written
// here and kept in the sources; tests/ui/icon_file_test.cpp holds it to the drawing. To
// write it again, in a Linux tree configured with -DORVEL_PACKAGE=ON: ninja orvel-windows-icon
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui_qt/app_icon.h"

namespace {

// Sizes from here up are stored as PNG, which Windows reads in icons since Vista and which
// keeps the largest entry small; smaller ones as 32-bit bitmaps, which every reader takes.
constexpr int kPngFromSize = 256;

void PutU16(QByteArray& out, unsigned value) {
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

void PutU32(QByteArray& out, std::uint32_t value) {
    PutU16(out, value & 0xFFFF);
    PutU16(out, value >> 16);
}

// One entry as an icon bitmap: a BITMAPINFOHEADER whose height counts the colour rows and
// the mask's together, straight (not premultiplied) BGRA rows bottom-up, then the 1-bit mask,
// set where the pixel is fully transparent, for readers that ignore the alpha channel.
QByteArray BitmapEntry(const QImage& icon) {
    const QImage image = icon.convertToFormat(QImage::Format_ARGB32);
    const int size = image.width();
    const int mask_stride = ((size + 31) / 32) * 4;  // each mask row padded to 32 bits
    QByteArray out;
    PutU32(out, 40);  // header size
    PutU32(out, static_cast<std::uint32_t>(size));
    PutU32(out, static_cast<std::uint32_t>(size * 2));
    PutU16(out, 1);   // planes
    PutU16(out, 32);  // bits per pixel
    PutU32(out, 0);   // BI_RGB
    PutU32(out, static_cast<std::uint32_t>(size * size * 4 + mask_stride * size));
    for (int i = 0; i < 4; ++i) {
        PutU32(out, 0);  // resolution and palette: unused
    }
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            PutU32(out, image.pixel(x, y));  // 0xAARRGGBB, little-endian: B G R A
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(mask_stride, '\0');
        for (int x = 0; x < size; ++x) {
            if (qAlpha(image.pixel(x, y)) == 0) {
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        out.append(row);
    }
    return out;
}

QByteArray PngEntry(const QImage& icon) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    return icon.save(&buffer, "PNG") ? out : QByteArray();
}

// An ICONDIR, one 16-byte ICONDIRENTRY a size, then the entries' data in the same order.
bool WriteIco(const QString& file, const std::vector<int>& sizes) {
    std::vector<QByteArray> entries;
    for (const int size : sizes) {
        const QImage icon = orvel::ui::DrawApplicationIcon(size);
        entries.push_back(size >= kPngFromSize ? PngEntry(icon) : BitmapEntry(icon));
        if (entries.back().isEmpty()) {
            return false;
        }
    }
    QByteArray out;
    PutU16(out, 0);  // reserved
    PutU16(out, 1);  // an icon, not a cursor
    PutU16(out, static_cast<unsigned>(sizes.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int size = sizes[i];
        const char side = static_cast<char>(size >= 256 ? 0 : size);  // 0 stands for 256
        out.append(side);
        out.append(side);
        out.append('\0');  // no palette
        out.append('\0');  // reserved
        PutU16(out, 1);    // planes
        PutU16(out, 32);   // bits per pixel
        PutU32(out, static_cast<std::uint32_t>(entries[i].size()));
        PutU32(out, offset);
        offset += static_cast<std::uint32_t>(entries[i].size());
    }
    for (const QByteArray& entry : entries) {
        out.append(entry);
    }
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(out) == out.size() &&
           f.flush();
}

bool WritePngs(const QString& root, const std::vector<int>& sizes) {
    for (const int size : sizes) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = dir + QStringLiteral("/orvel-updater.png");
        if (!QDir().mkpath(dir) || !orvel::ui::DrawApplicationIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", file.toLocal8Bit().constData());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool ico = argc > 1 && QByteArray(argv[1]) == "--ico";
    const int first = ico ? 2 : 1;
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n       %s --ico FILE SIZE...\n",
                     argv[0], argv[0]);
        return 2;
    }
    const QString target = QString::fromLocal8Bit(argv[first]);
    std::vector<int> sizes;
    for (int i = first + 1; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // An icon file's directory holds a side of at most 256 in one byte.
        if (size < 16 || size > (ico ? 256 : 1024)) {
            std::fprintf(stderr, "make_icons: bad size %s\n", argv[i]);
            return 2;
        }
        sizes.push_back(size);
    }
    if (!ico) {
        return WritePngs(target, sizes) ? 0 : 1;
    }
    if (!WriteIco(target, sizes)) {
        std::fprintf(stderr, "make_icons: cannot write %s\n", target.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
