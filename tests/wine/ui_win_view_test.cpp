// The native window's dialogs, built by the dialog manager from the window logic's tables:
// each control has the class, id, style, caption and place its table entry asks for, and
// every caption shows whole in each face this system offers for the dialog font.
// windows.h first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32_text.h"
#include "ui/resource.h"
#include "ui/templates.h"
#include "ui_win/dialog_template_win.h"

using namespace orvel::ui;

namespace {

// The units count only when dialog is not null: they are filled in while the dialog is being
// created.
struct Built {
    HWND dialog = nullptr;
    DialogUnits units{};
};

// A dialog procedure is a plain function, so Make hands it the template through this global and
// takes the fitted units back through g_units. That works because CreateDialogIndirectParamW sends
// WM_INITDIALOG before it returns.
const DialogTemplate* g_template = nullptr;
DialogUnits g_units{};

// TRUE at WM_INITDIALOG leaves the first focus to the dialog manager; FALSE for other messages
// leaves them to its default handling.
INT_PTR CALLBACK FitProc(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_INITDIALOG) {
        g_units = win::FitDialog(window, *g_template);
        return TRUE;
    }
    return FALSE;
}

// The dialog as the program makes it, hidden; destroyed with the fixture.
class DialogFixture : public ::testing::Test {
  protected:
    // Destroying a dialog destroys its controls too, so only the dialogs are kept in made_.
    void TearDown() override {
        for (HWND w : made_) {
            ::DestroyWindow(w);
        }
    }
    // Builds the template's bytes, creates the dialog from them and lets FitProc size it on the
    // way. t has to live only until the call returns, since FitProc reads g_template at
    // WM_INITDIALOG alone.
    Built Make(const DialogTemplate& t) {
        const std::vector<DWORD> bytes = win::BuildDialogTemplate(t);
        g_template = &t;
        Built b;
        b.dialog = ::CreateDialogIndirectParamW(::GetModuleHandleW(nullptr),
                                                reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()),
                                                nullptr, &FitProc, 0);
        // Copied at once, because the next dialog made overwrites g_units.
        b.units = g_units;
        // A failed creation is not recorded for TearDown; the null handle goes back for the test
        // to assert on.
        if (b.dialog != nullptr) {
            made_.push_back(b.dialog);
        }
        return b;
    }

  private:
    std::vector<HWND> made_;
};

std::string Class(HWND w) {
    wchar_t name[64] = {};
    ::GetClassNameW(w, name, 64);
    return ::serial::win32::Narrow(name);
}

// The buffer holds 255 characters and the ending null; a longer text comes back cut and would not
// match its caption.
std::string Text(HWND w) {
    wchar_t text[256] = {};
    ::GetWindowTextW(w, text, 256);
    return ::serial::win32::Narrow(text);
}

// What each kind of table entry must become.
struct Expected {
    const char* window_class;
    LONG type;       // the style's type bits
    LONG type_mask;  // which bits those are
};

// Only the bits in type_mask are compared, so a style bit that matters must be in the mask even
// when it is expected to be clear.
Expected ExpectedFor(const ControlSpec& c) {
    switch (c.kind) {
        case ControlKind::GroupBox:
            return {"Button", BS_GROUPBOX, BS_TYPEMASK};
        case ControlKind::Label:
            return {"Static", SS_LEFT, SS_TYPEMASK};
        case ControlKind::Edit:
            // ES_MULTILINE is in the mask but never in the type, so a multi-line edit fails the
            // comparison. ES_READONLY must match the entry in both directions.
            return {"Edit", ES_AUTOHSCROLL | (c.read_only ? ES_READONLY : 0),
                    ES_AUTOHSCROLL | ES_READONLY | ES_MULTILINE};
        case ControlKind::PushButton:
            return {"Button", c.default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, BS_TYPEMASK};
        case ControlKind::RadioButton:
            // BS_LEFTTEXT (0x20) lies outside BS_TYPEMASK (0x0F), hence the wider mask: a button
            // with its text on the left must give 0x29 under 0x2F, any other 0x09.
            return {"Button", BS_AUTORADIOBUTTON | (c.left_text ? BS_LEFTTEXT : 0),
                    BS_TYPEMASK | BS_LEFTTEXT};
        case ControlKind::ListBox:
            // Entries stay in the order the Base Station lists them. (The scroll bar's style
            // bit comes and goes with the need for it.)
            return {"ListBox", LBS_NOTIFY, LBS_NOTIFY | LBS_SORT};
        // With an empty mask the style comparison is 0 == 0; the class is what tells this control.
        case ControlKind::Progress:
            return {"msctls_progress32", 0, 0};
        case ControlKind::Icon:
            return {"Static", SS_ICON, SS_TYPEMASK};
    }
    // Reached only by a kind without a case above; no window has an empty class name, so the class
    // check then fails.
    return {"", 0, 0};
}

std::vector<const DialogTemplate*> AllTemplates() {
    return {&MainDialogTemplate(MainLayout::Delivered),
            &MainDialogTemplate(MainLayout::WithVersions), &AboutDialogTemplate(),
            &ComSettingsTemplate()};
}

TEST_F(DialogFixture, EveryControlIsItsTableEntry) {
    for (const DialogTemplate* t : AllTemplates()) {
        SCOPED_TRACE(t->caption + std::string(" ") + std::to_string(t->cx));
        const Built b = Make(*t);
        ASSERT_NE(b.dialog, nullptr) << ::GetLastError();
        EXPECT_EQ(Text(b.dialog), t->caption);
        const std::vector<HWND> children = win::ChildrenInOrder(b.dialog);
        // Fatal on a mismatch, because the loop pairs children[i] with controls[i] by position
        // alone.
        ASSERT_EQ(children.size(), t->controls.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
            const ControlSpec& c = t->controls[i];
            HWND w = children[i];
            SCOPED_TRACE(std::to_string(i) + ": " + c.caption + " " + std::to_string(c.id));
            const Expected e = ExpectedFor(c);
            EXPECT_EQ(Class(w), e.window_class);
            EXPECT_EQ(::GetDlgCtrlID(w), c.id);
            const LONG style = static_cast<LONG>(::GetWindowLongPtrW(w, GWL_STYLE));
            EXPECT_EQ(style & e.type_mask, e.type);
            // Reads the control's own style bit. IsWindowVisible would also ask the parent, and
            // the dialog is hidden.
            EXPECT_EQ((style & WS_VISIBLE) != 0, c.visible);
            EXPECT_EQ((style & WS_TABSTOP) != 0, c.tab_stop);
            if (c.kind != ControlKind::Icon) {
                EXPECT_EQ(Text(w), c.caption);
            }
            // The window rectangle is in screen coordinates; mapping its two corners into the
            // dialog's client area gives the origin that the table's places count from.
            RECT r{};
            ::GetWindowRect(w, &r);
            ::MapWindowPoints(nullptr, b.dialog, reinterpret_cast<POINT*>(&r), 2);
            const DialogUnits& u = b.units;
            EXPECT_EQ(r.left, u.X(c.x));
            EXPECT_EQ(r.top, u.Y(c.y));
            // Width and height are converted on their own, not as the difference of two converted
            // edges, so a control's expected size does not depend on where it stands.
            EXPECT_EQ(r.right - r.left, u.X(c.cx));
            EXPECT_EQ(r.bottom - r.top, u.Y(c.cy));
        }
        RECT client{};
        ::GetClientRect(b.dialog, &client);
        // A client rectangle starts at 0,0, so right and bottom are its width and height.
        EXPECT_EQ(client.right, b.units.X(t->cx));
        EXPECT_EQ(client.bottom, b.units.Y(t->cy));
    }
}

TEST_F(DialogFixture, DialogsHaveTheFrameOfAModalDialog) {
    const Built b = Make(MainDialogTemplate());
    ASSERT_NE(b.dialog, nullptr);
    const LONG style = static_cast<LONG>(::GetWindowLongPtrW(b.dialog, GWL_STYLE));
    EXPECT_NE(style & WS_CAPTION, 0);
    EXPECT_NE(style & WS_SYSMENU, 0);
    // The result is zero only when none of the three bits is set.
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0);
}

// Each run of radio buttons is a group of its own: checking one clears the others of its run,
// and nothing outside it.
TEST_F(DialogFixture, RadioButtonsClearTheOthersOfTheirRun) {
    const struct {
        const DialogTemplate* t;
        std::vector<int> run;
    } cases[] = {
        {&MainDialogTemplate(), {IDC_OUT_STATION, IDC_BASE_STATION}},
        {&ComSettingsTemplate(), {IDC_COM1, IDC_COM2, IDC_COM3, IDC_COM4, IDC_COM_USER}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.t->caption);
        const Built b = Make(*k.t);
        ASSERT_NE(b.dialog, nullptr);
        // Every button of the run takes its turn, and after each click the whole run is read back:
        // the five COM buttons make 25 checks.
        for (int chosen : k.run) {
            ::SendMessageW(::GetDlgItem(b.dialog, chosen), BM_CLICK, 0, 0);
            for (int id : k.run) {
                EXPECT_EQ(::IsDlgButtonChecked(b.dialog, id) == BST_CHECKED, id == chosen)
                    << "after " << chosen << ", button " << id;
            }
        }
    }
}

// The faces this system has among those the dialog font may become.
std::vector<std::wstring> OfferedFaces() {
    std::vector<std::wstring> faces = {L"MS Shell Dlg"};  // whatever it stands for here
    HDC dc = ::GetDC(nullptr);
    for (const wchar_t* face : {L"Tahoma", L"DejaVu Sans", L"Liberation Sans", L"Noto Sans"}) {
        LOGFONTW lf{};
        // With DEFAULT_CHARSET the search goes by the face name, whatever character sets the font
        // covers.
        lf.lfCharSet = DEFAULT_CHARSET;
        // lf starts zeroed and at most LF_FACESIZE - 1 characters are copied, so the name stays
        // null-terminated.
        wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
        bool found = false;
        ::EnumFontFamiliesExW(
            dc, &lf,
            [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) -> int {
                *reinterpret_cast<bool*>(p) = true;
                // Being called at all proves that the face exists; 0 stops the enumeration there.
                return 0;
            },
            reinterpret_cast<LPARAM>(&found), 0);
        if (found) {
            faces.push_back(face);
        }
    }
    ::ReleaseDC(nullptr, dc);
    return faces;
}

// The caption's own extent in the control's font, and the room the control leaves it.
struct Room {
    SIZE text;
    SIZE room;
};

// DT_CALCRECT draws nothing and only sets the rectangle, whose right and bottom are then the
// text's width and height. Without DT_NOPREFIX, an ampersand that marks an access key adds no
// width.
Room Measure(HWND w, const ControlSpec& c) {
    HDC dc = ::GetDC(w);
    // A fresh device context holds the system's default font, so the control's own font must be
    // selected before measuring, and the old one put back before the release.
    HGDIOBJ old =
        ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(w, WM_GETFONT, 0, 0)));
    const std::wstring text = win::CaptionOf(c);
    RECT r{};
    ::DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
    ::SelectObject(dc, old);
    ::ReleaseDC(w, dc);
    RECT client{};
    ::GetClientRect(w, &client);
    SIZE room{client.right, client.bottom};
    const int edge = ::GetSystemMetrics(SM_CXEDGE);
    switch (c.kind) {
        case ControlKind::PushButton:
            // Two edges are allowed for on each side: with an edge of 2 pixels the caption has 8
            // pixels less than the client width.
            room.cx -= 4 * edge;  // the raised frame, both sides
            break;
        case ControlKind::RadioButton:
            // The width of a menu check mark stands in for the button's circle.
            room.cx -= ::GetSystemMetrics(SM_CXMENUCHECK);
            break;
        case ControlKind::GroupBox:
            room.cy = r.bottom;  // the title sits on the frame's edge: only its width counts
            break;
        default:
            break;
    }
    return {{r.right, r.bottom}, room};
}

TEST_F(DialogFixture, EveryCaptionShowsWholeInEveryOfferedFace) {
    for (const std::wstring& face : OfferedFaces()) {
        const std::string face8 = ::serial::win32::Narrow(face);
        for (const DialogTemplate* base : AllTemplates()) {
            // A copy, so that the shared template keeps its own face for the other tests.
            DialogTemplate t = *base;
            // face8 belongs to the outer loop and so outlives t and the dialog's creation.
            t.font_face = face8.c_str();
            SCOPED_TRACE(face8 + ": " + t.caption);
            const Built b = Make(t);
            ASSERT_NE(b.dialog, nullptr);
            const std::vector<HWND> children = win::ChildrenInOrder(b.dialog);
            for (std::size_t i = 0; i < children.size(); ++i) {
                const ControlSpec& c = t.controls[i];
                const bool captioned =
                    c.kind == ControlKind::Label || c.kind == ControlKind::PushButton ||
                    c.kind == ControlKind::RadioButton || c.kind == ControlKind::GroupBox;
                // Hidden controls and empty captions have nothing to cut; edits, lists, progress
                // bars and icons are not measured.
                if (!c.visible || !captioned || *c.caption == '\0') {
                    continue;
                }
                const Room m = Measure(children[i], c);
                EXPECT_LE(m.text.cx, m.room.cx) << c.caption << " cut on the right";
                EXPECT_LE(m.text.cy, m.room.cy) << c.caption << " cut at the bottom";
            }
            // The scale is kept in thousandths: 1250 prints as 1.250.
            std::printf("%s, %s: base %dx%d, scale %.3f\n", face8.c_str(), t.caption,
                        b.units.base_x, b.units.base_y, b.units.scale / 1000.0);
        }
    }
}

}  // namespace

// The progress bar's class must be registered before a template names it, or the dialog cannot be
// created; hence the call ahead of the tests.
int main(int argc, char** argv) {
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                        ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
