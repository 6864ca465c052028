/*
 * Holds the layouts of the main window, the About box and the COM port settings as tables of
 * controls, and hands each out as a dialog template. The main window has two forms: the table as
 * it stands, and a copy in which MainControlsWithVersions shows and moves the hidden version
 * controls. Positions and sizes are in dialog units, which DialogUnits turns into real sizes;
 * FittingScale finds a scale at which the measured captions fit. The templates are built once, on
 * first use, and returned by reference.
 */
#include "ui/templates.h"

#include <array>
#include <string_view>
#include <tuple>

#include "platform/version.h"
#include "ui/resource.h"

namespace orvel::ui {
namespace {

using K = ControlKind;

// Flags not given here keep ControlSpec's defaults; the wrappers below change them.
ControlSpec Ctl(int id, K kind, const char* caption, int x, int y, int cx, int cy) {
    return ControlSpec{id, kind, caption, x, y, cx, cy};
}

// Like the other wrappers it takes a copy and returns it changed, so they can be nested, as in
// Hidden(ReadOnly(Ctl(...))).
ControlSpec Hidden(ControlSpec c) {
    c.visible = false;
    return c;
}

ControlSpec ReadOnly(ControlSpec c) {
    c.read_only = true;
    return c;
}

// Takes the button out of the tab stops as NoTab does, so the tables need not wrap it twice. The
// main window passes true for left_text, the COM port settings false.
ControlSpec Radio(ControlSpec c, bool left_text) {
    c.tab_stop = false;
    c.left_text = left_text;
    return c;
}

ControlSpec Default(ControlSpec c) {
    c.default_button = true;
    return c;
}

ControlSpec NoTab(ControlSpec c) {
    c.tab_stop = false;
    return c;
}

// Main window, in template order (also the tab order).
const std::array<ControlSpec, 34> kMainControls = {
    NoTab(Ctl(NO_ID, K::GroupBox, "Update Software && Firmware", 7, 54, 257, 112)),
    NoTab(Ctl(NO_ID, K::Label, "Firmware File", 15, 69, 43, 8)),
    NoTab(Ctl(NO_ID, K::Label, "Firmware Version", 15, 84, 56, 8)),
    NoTab(Ctl(NO_ID, K::Label, "Software File", 15, 120, 43, 8)),
    NoTab(Ctl(NO_ID, K::Label, "Software Version", 15, 136, 56, 8)),
    ReadOnly(Ctl(IDC_FIRMWARE_FILE, K::Edit, "", 79, 66, 154, 12)),
    Ctl(IDC_BROWSE_FIRMWARE, K::PushButton, "...", 238, 65, 19, 14),
    ReadOnly(Ctl(IDC_SOFTWARE_FILE, K::Edit, "", 79, 117, 153, 12)),
    Ctl(IDC_BROWSE_SOFTWARE, K::PushButton, "...", 237, 116, 19, 14),
    ReadOnly(Ctl(IDC_FIRMWARE_VERSION, K::Edit, "", 79, 82, 178, 12)),
    ReadOnly(Ctl(IDC_SOFTWARE_VERSION, K::Edit, "", 79, 133, 177, 12)),
    Ctl(IDC_WRITE_SOFTWARE, K::PushButton, "Write Software", 202, 148, 55, 14),
    NoTab(Ctl(NO_ID, K::GroupBox, "Import", 274, 7, 126, 159)),
    Ctl(IDC_IMPORT_LIST, K::ListBox, "", 282, 19, 112, 98),
    ReadOnly(Ctl(IDC_IMPORT_PATH, K::Edit, "", 282, 148, 92, 12)),
    Ctl(IDC_BROWSE_IMPORT, K::PushButton, "...", 374, 148, 19, 12),
    Ctl(IDC_IMPORT_FILE, K::PushButton, "Import File", 344, 121, 50, 14),
    Ctl(IDC_LIST_FILES, K::PushButton, "&List Files", 282, 121, 50, 14),
    NoTab(Ctl(NO_ID, K::Label, "Set Import Path", 283, 137, 52, 8)),
    NoTab(Ctl(IDC_PROGRESS, K::Progress, "", 7, 182, 393, 14)),
    Ctl(IDC_WRITE_FIRMWARE, K::PushButton, "Write Firmware", 202, 97, 55, 14),
    Radio(Ctl(IDC_OUT_STATION, K::RadioButton, "&Out Station", 81, 32, 56, 12), true),
    Radio(Ctl(IDC_BASE_STATION, K::RadioButton, "&Base Station", 173, 32, 56, 12), true),
    Ctl(IDC_COMM_SETTINGS, K::PushButton, "&Communication Settings", 7, 7, 257, 12),
    NoTab(Ctl(NO_ID, K::GroupBox, "Device connected", 7, 24, 257, 25)),
    NoTab(Ctl(IDC_STATUS, K::Label, "Static", 14, 171, 379, 8)),
    NoTab(Hidden(Ctl(NO_ID, K::Label, "Boot Sector", 318, 52, 8, 8))),
    NoTab(Hidden(Ctl(NO_ID, K::Label, "Firmware", 318, 68, 8, 8))),
    NoTab(Hidden(Ctl(NO_ID, K::Label, "Software", 318, 83, 8, 8))),
    Hidden(ReadOnly(Ctl(IDC_BOOT_VERSION, K::Edit, "", 327, 51, 6, 12))),
    Hidden(ReadOnly(Ctl(IDC_FIRMWARE_VERSION_BOX, K::Edit, "", 327, 65, 6, 12))),
    Hidden(ReadOnly(Ctl(IDC_SOFTWARE_VERSION_BOX, K::Edit, "", 327, 81, 6, 12))),
    Hidden(Ctl(IDC_READ, K::PushButton, "&Read", 338, 92, 21, 14)),
    NoTab(Hidden(Ctl(NO_ID, K::GroupBox, "Current System Version ", 311, 41, 50, 73))),
};

// With the Out Station road offered, the window also shows the "Current System Version"
// group, so a technician can read the versions before and after an update. In the delivered
// form the group sits hidden inside the Import group, too narrow to read; shown, it stands
// beside the Import group, and the dialog, its progress bar and status line grow by its width.
constexpr int kVersionsLeft = 407;
// The group box is 7 units narrower than this, which leaves a margin at the right: it runs from
// 407 to 537 in a dialog 544 wide.
constexpr int kVersionsWidth = 137;

// Works on a copy of kMainControls and changes only place, size and visibility. The order of the
// controls, and with it the tab order, stays the same in both forms.
std::array<ControlSpec, std::tuple_size_v<decltype(kMainControls)>> MainControlsWithVersions() {
    auto controls = kMainControls;
    // The boxes start at 415 and are 114 wide, so they end at 529, 8 units inside the group's
    // right edge. The Read button is placed from that same edge: 415 + 114 - 50 = 479.
    const int box_x = kVersionsLeft + 8;
    const int box_cx = kVersionsWidth - 23;
    struct Place {
        int id;
        const char* caption;  // for the controls without an id
        int x, y, cx, cy;
    };
    // Each row gives a control's new place. Rows with NO_ID are found by caption, so a caption
    // here must match the one in kMainControls exactly, down to the space that ends "Current
    // System Version ". A row that matches nothing is passed over silently and its control stays
    // hidden.
    const Place places[] = {
        {NO_ID, "Current System Version ", kVersionsLeft, 7, kVersionsWidth - 7, 159},
        {NO_ID, "Boot Sector", box_x, 20, box_cx, 8},
        {IDC_BOOT_VERSION, nullptr, box_x, 30, box_cx, 12},
        {NO_ID, "Firmware", box_x, 48, box_cx, 8},
        {IDC_FIRMWARE_VERSION_BOX, nullptr, box_x, 58, box_cx, 12},
        {NO_ID, "Software", box_x, 76, box_cx, 8},
        {IDC_SOFTWARE_VERSION_BOX, nullptr, box_x, 86, box_cx, 12},
        {IDC_READ, nullptr, box_x + box_cx - 50, 145, 50, 14},
    };
    for (ControlSpec& c : controls) {
        for (const Place& p : places) {
            // Labels and group boxes share NO_ID, so only the caption tells them apart. The whole
            // caption is compared: "Firmware" does not match "Firmware File". Testing p.id first
            // matters, because rows with an id have a null caption that must not reach the
            // comparison.
            const bool same = c.id == NO_ID
                                  ? p.id == NO_ID && std::string_view(c.caption) == p.caption
                                  : c.id == p.id;
            if (same) {
                c.x = p.x;
                c.y = p.y;
                c.cx = p.cx;
                c.cy = p.cy;
                c.visible = true;
            }
        }
        // Both reach the new group's right edge: the progress bar goes from 393 to 530 wide and,
        // starting at 7, ends at 537.
        if (c.id == IDC_PROGRESS || c.id == IDC_STATUS) {
            c.cx += kVersionsWidth;
        }
    }
    return controls;
}

// ORVEL_VERSION_STRING has to be a string literal macro, since the compiler joins it to the text
// before it.
const std::array<ControlSpec, 3> kAboutControls = {
    NoTab(Ctl(IDR_MAINFRAME, K::Icon, "", 11, 17, 21, 20)),
    NoTab(Ctl(NO_ID, K::Label, "TQR/VLX File Transfer Utility Version " ORVEL_VERSION_STRING, 40,
              10, 139, 8)),
    Default(Ctl(IDOK, K::PushButton, "OK", 191, 7, 50, 16)),
};

// Ids are unique only within a dialog: 1029 is COM 1 here and Out Station in the main window, so a
// lookup by id must go to the right dialog.
const std::array<ControlSpec, 8> kComControls = {
    Default(Ctl(IDOK, K::PushButton, "OK", 48, 93, 36, 14)),
    Ctl(IDCANCEL, K::PushButton, "Cancel", 7, 93, 36, 14),
    Radio(Ctl(IDC_COM1, K::RadioButton, "COM 1", 7, 7, 37, 10), false),
    Radio(Ctl(IDC_COM2, K::RadioButton, "COM 2", 7, 22, 37, 10), false),
    Radio(Ctl(IDC_COM3, K::RadioButton, "COM 3", 7, 39, 37, 10), false),
    Radio(Ctl(IDC_COM4, K::RadioButton, "COM 4", 7, 56, 37, 10), false),
    Radio(Ctl(IDC_COM_USER, K::RadioButton, "User", 7, 72, 31, 10), false),
    Ctl(IDC_COM_USER_NAME, K::Edit, "", 41, 70, 35, 14),
};

}  // namespace

// Both forms are built on the first call, whichever is asked for, and last until the program ends.
// A layout other than WithVersions gives the delivered form, 407 units wide.
const DialogTemplate& MainDialogTemplate(MainLayout layout) {
    static const DialogTemplate delivered{IDD_ORVELUPDATER_DIALOG,
                                          "TQR/VLX File Transfer Utility",
                                          407,
                                          203,
                                          "MS Shell Dlg",
                                          8,
                                          kMainControls};
    // Static like the template made from it, and declared first because statics in a function are
    // set up in order.
    static const auto with_versions_controls = MainControlsWithVersions();
    static const DialogTemplate with_versions{IDD_ORVELUPDATER_DIALOG,
                                              "TQR/VLX File Transfer Utility",
                                              kVersionsLeft + kVersionsWidth,
                                              203,
                                              "MS Shell Dlg",
                                              8,
                                              with_versions_controls};
    return layout == MainLayout::WithVersions ? with_versions : delivered;
}

const DialogTemplate& AboutDialogTemplate() {
    static const DialogTemplate t{
        IDD_ABOUTBOX,  "About TQR/VLX File Transfer Utility", 248, 54, "MS Shell Dlg", 8,
        kAboutControls};
    return t;
}

const DialogTemplate& ComSettingsTemplate() {
    static const DialogTemplate t{IDD_COM_SETTINGS, "COM Port Settings", 91, 114, "MS Shell Dlg", 8,
                                  kComControls};
    return t;
}

// Raises the scale in steps of 5 until each caption fits its control, and never lowers it: from
// 100 it tries 105, then 110. The units are a copy, so the caller applies the returned scale
// itself. With no captions the starting scale comes back unchanged. The search ends once the scale
// reaches 4000, fitting or not, so the result alone does not prove a fit.
int FittingScale(DialogUnits units, std::span<const CaptionNeed> needs) {
    constexpr int kScaleStep = 5;
    constexpr int kMaxScale = 4000;
    // A caption exactly as large as its control fits. One that is too wide or too high is enough
    // to raise the scale for the whole dialog.
    const auto fits = [&](const DialogUnits& u) {
        for (const CaptionNeed& n : needs) {
            if (n.width > u.X(n.control->cx) || n.height > u.Y(n.control->cy)) {
                return false;
            }
        }
        return true;
    };
    while (!fits(units) && units.scale < kMaxScale) {
        units.scale += kScaleStep;
    }
    return units.scale;
}

// Divides by 52 in two integer steps so that the result is rounded to the nearest whole number,
// halves upward. A width of 338 is 6.5 per letter: 338 / 26 = 13, and (13 + 1) / 2 = 7. A width of
// 312 gives 12, then 13 / 2 = 6.
int AverageCharWidth(int width_of_52_letters) {
    return (width_of_52_letters / 26 + 1) / 2;
}

// An unknown id gives an empty string, not an error. String ids are numbered apart from dialog
// ids: 102 is the product name here and also the main dialog's id.
std::string StringResource(int id) {
    switch (id) {
        case IDS_ABOUTBOX:
            return "&About TQR/VLX File Transfer Utility...";
        case IDS_PRODUCT_NAME:
            return "TQR/VLX File Transfer Utility";
        default:
            return {};
    }
}

}  // namespace orvel::ui
