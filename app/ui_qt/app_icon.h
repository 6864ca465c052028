// app_icon.h: the program's icon, drawn in code on a 16 x 16 grid: the window takes it from
// here and the package's icon files for desktops are written from it, so the two agree.
#pragma once

#include <QImage>

namespace orvel::ui {

// The icon at size x size pixels. At 16 the grid's own pixels, unsmoothed; larger sizes
// draw the same figure scaled and smoothed. selected: the brighter colours for a selected
// item.
QImage DrawApplicationIcon(int size, bool selected = false);

}  // namespace orvel::ui
