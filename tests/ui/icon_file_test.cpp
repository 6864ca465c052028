// The Windows program's icon file, kept in the sources because the Windows build cannot draw
// it, against the drawing it was written from: every entry, decoded by Qt's own icon reader,
// must hold the pixels DrawApplicationIcon gives at that size. Pixels, not bytes: PNG
// encoders differ between library versions. When the drawing changes, write the file again
// in a Linux tree configured with -DORVEL_PACKAGE=ON: ninja orvel-windows-icon
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <map>
#include <vector>

#include "ui_qt/app_icon.h"

namespace {

const char* const kIcoFile = ORVEL_WINDOWS_ICON;

// What the file's directory says of one entry.
struct DirectoryEntry {
    int side = 0;  // 256 is stored as 0
    int bits = 0;
    bool png = false;
};

// The directory read by hand: Windows picks an entry by these fields before decoding any.
std::vector<DirectoryEntry> ReadDirectory(const QByteArray& data) {
    std::vector<DirectoryEntry> entries;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    if (data.size() < 6 || qFromLittleEndian<quint16>(bytes) != 0 ||
        qFromLittleEndian<quint16>(bytes + 2) != 1) {
        return entries;
    }
    const int count = qFromLittleEndian<quint16>(bytes + 4);
    for (int i = 0; i < count && 6 + 16 * (i + 1) <= data.size(); ++i) {
        const uchar* e = bytes + 6 + 16 * i;
        DirectoryEntry entry;
        entry.side = e[0] == 0 ? 256 : e[0];
        entry.bits = qFromLittleEndian<quint16>(e + 6);
        const quint32 length = qFromLittleEndian<quint32>(e + 8);
        const quint32 offset = qFromLittleEndian<quint32>(e + 12);
        if (e[0] != e[1] || offset + length > static_cast<quint32>(data.size())) {
            return {};
        }
        entry.png = data.mid(static_cast<int>(offset), 8) == QByteArray("\x89PNG\r\n\x1a\n", 8);
        entries.push_back(entry);
    }
    return entries;
}

QByteArray ReadIcoFile() {
    QFile file(QString::fromLocal8Bit(kIcoFile));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first pixel that differs, or "" when none does.
std::string FirstDifference(const QImage& got, const QImage& want) {
    for (int y = 0; y < want.height(); ++y) {
        for (int x = 0; x < want.width(); ++x) {
            if (got.pixel(x, y) != want.pixel(x, y)) {
                char text[96];
                std::snprintf(text, sizeof text, "(%d,%d): file %08x, drawing %08x", x, y,
                              got.pixel(x, y), want.pixel(x, y));
                return text;
            }
        }
    }
    return "";
}

TEST(WindowsIconFile, DirectoryHoldsEachSizeWindowsPicksFrom) {
    const QByteArray data = ReadIcoFile();
    ASSERT_FALSE(data.isEmpty()) << "cannot read " << kIcoFile;
    std::map<int, DirectoryEntry> by_side;
    for (const DirectoryEntry& entry : ReadDirectory(data)) {
        EXPECT_EQ(entry.bits, 32) << "side " << entry.side;
        EXPECT_TRUE(by_side.emplace(entry.side, entry).second) << "side " << entry.side << " twice";
    }
    // The small sizes as bitmaps, which every reader of icons takes; the largest as PNG.
    const std::map<int, bool> want = {{16, false}, {24, false}, {32, false},
                                      {48, false}, {64, false}, {256, true}};
    ASSERT_EQ(by_side.size(), want.size());
    for (const auto& [side, png] : want) {
        ASSERT_TRUE(by_side.count(side)) << "no entry of side " << side;
        EXPECT_EQ(by_side[side].png, png) << "side " << side;
    }
}

TEST(WindowsIconFile, EveryEntryMatchesTheDrawing) {
    QImageReader reader(QString::fromLocal8Bit(kIcoFile), "ico");
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    const int count = reader.imageCount();
    std::vector<int> want_sides;
    for (const DirectoryEntry& entry : ReadDirectory(ReadIcoFile())) {
        want_sides.push_back(entry.side);
    }
    ASSERT_EQ(count, static_cast<int>(want_sides.size())) << "entries Qt's reader found";
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage decoded = reader.read();
        ASSERT_FALSE(decoded.isNull())
            << "entry " << i << ": " << reader.errorString().toStdString();
        ASSERT_EQ(decoded.width(), decoded.height()) << "entry " << i;
        const int side = decoded.width();
        EXPECT_EQ(side, want_sides[static_cast<std::size_t>(i)]) << "entry " << i;
        const QImage got = decoded.convertToFormat(QImage::Format_ARGB32);
        const QImage want =
            orvel::ui::DrawApplicationIcon(side).convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(FirstDifference(got, want), "")
            << "side " << side << " differs; write the file again: ninja orvel-windows-icon";
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The icon reader is one of Qt's image plugins, found through the application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
