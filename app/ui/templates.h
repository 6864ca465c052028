// templates.h: the dialog templates as data: every control with its id, kind, caption,
// position in dialog units, style and state. The Qt view builds its widgets from these;
// nothing here depends on Qt.
#pragma once

#include <span>
#include <string>

namespace orvel::ui {

inline constexpr int NO_ID = -1;  // labels and frames without an id of their own

enum class ControlKind { GroupBox, Label, Edit, PushButton, RadioButton, ListBox, Progress, Icon };

struct ControlSpec {
    int id;
    ControlKind kind;
    const char* caption;  // "&" marks the mnemonic, "&&" shows one ampersand
    int x, y, cx, cy;     // dialog units
    bool visible = true;
    bool read_only = false;  // edit boxes
    bool tab_stop = true;
    bool default_button = false;
    bool left_text = false;  // radio buttons with the text left of the button
};

struct DialogTemplate {
    int id;
    const char* caption;
    int cx, cy;  // dialog units
    const char* font_face;
    int font_points;
    std::span<const ControlSpec> controls;  // template order = tab order
};

// The main window as delivered, or with the "Current System Version" group shown beside the
// Import group (the window of a run that offers the Out Station road).
enum class MainLayout { Delivered, WithVersions };
const DialogTemplate& MainDialogTemplate(MainLayout layout = MainLayout::Delivered);
const DialogTemplate& AboutDialogTemplate();
const DialogTemplate& ComSettingsTemplate();

// Dialog-unit conversion as the platform does it: x by the dialog font's average
// character width / 4, y by its height / 8. Faces that set words wider than their average
// letter suggests need more room: scale raises both bases together, in thousandths, so
// the layout keeps its proportions.
struct DialogUnits {
    int base_x;  // average character width in pixels
    int base_y;  // character height in pixels
    int scale = 1000;
    int X(int du) const {
        return static_cast<int>(static_cast<long long>(du) * base_x * scale / 4000);
    }
    int Y(int du) const {
        return static_cast<int>(static_cast<long long>(du) * base_y * scale / 8000);
    }
};

// The room one control's caption needs, in pixels, measured by a view in its own font.
struct CaptionNeed {
    int width;
    int height;  // 0: any height does
    const ControlSpec* control;
};

// The template's widths suit the face it was drawn for; a face that sets the same words
// wider gets larger bases, the same for every control: the smallest scale, in steps of five
// thousandths, at which every caption fits. A caption that would need more than four times
// the room is cut rather than the dialog grown past the screen.
int FittingScale(DialogUnits units, std::span<const CaptionNeed> needs);

// The average width the platform uses: the width of the 52 letters A-Z a-z, / 26,
// rounded, / 2.
int AverageCharWidth(int width_of_52_letters);

std::string StringResource(int id);

}  // namespace orvel::ui
