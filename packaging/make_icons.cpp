// make_icons: writes the program's icon as PNG files at the sizes desktops look for, in the
// hicolor theme's layout: OUTPUT_DIR/<n>x<n>/apps/orvel-updater.png.
// usage: orvel-make-icons OUTPUT_DIR SIZE...
#include <QDir>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ui_qt/app_icon.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "make_icons: bad size %s\n", argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = dir + QStringLiteral("/orvel-updater.png");
        if (!QDir().mkpath(dir) || !orvel::ui::DrawApplicationIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
