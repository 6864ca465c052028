/*
 * Turns a dialog template into Qt widgets and gives access to them by control id. The constructor
 * works in two passes: it creates every widget and measures the captions, then picks one scale for
 * the whole dialog and only then sets sizes and positions. The font must be on the dialog before
 * that, because units and measurements both come from it. The accessors find a widget by id and
 * act by its Qt type, so an unknown id is ignored or gives an empty or false result. The dialog
 * owns the widgets and the form only points to them, so the form must not be used once the dialog
 * is gone.
 */
#include "ui_qt/dialog_form.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <utility>
#include <vector>

#include "ui/resource.h"
#include "ui_qt/app_icon.h"

namespace orvel::ui {

QFont DialogForm::DialogFont(const DialogTemplate& tmpl) {
    QFont font;
    // The template's face first; the nearest metric-compatible faces after it.
    font.setFamilies({QString::fromLatin1(tmpl.font_face), QStringLiteral("Tahoma"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(tmpl.font_points);
    return font;
}

namespace {

// The room a control's caption needs to show whole with the dialog font and the style's
// margins; an empty size for controls whose text may scroll or be cut (edit boxes, the
// status line's changing text) and for hidden ones.
QSize NeededRoom(QWidget* w, const ControlSpec& c) {
    if (!c.visible || c.caption == nullptr || *c.caption == '\0') {
        return {};
    }
    const QFontMetrics fm = w->fontMetrics();
    switch (c.kind) {
        case ControlKind::Label:
            return w->sizeHint();
        case ControlKind::RadioButton:
            // Indicator, spacing and text; the height is the text's, as the template's
            // 10-unit boxes are lower than the style's focus frame would ask.
            return {w->sizeHint().width(), fm.height()};
        // Adds up the room by hand, because a style may widen a button's sizeHint() beyond what
        // its caption needs. The margin counts once in the width, the frame on both sides, and a
        // default button has an extra ring in its frame. With text 50 x 16, margin 6, frame 2 and
        // ring 1, the need is 50 + 6 + 2 * 3 = 62 wide and 16 + 2 * 3 = 22 high.
        case ControlKind::PushButton: {
            auto* button = qobject_cast<QPushButton*>(w);
            QStyleOptionButton opt;
            // initFrom() copies only the general widget state, so the text and the default flag
            // are filled in separately.
            opt.initFrom(button);
            opt.text = button->text();
            opt.features =
                button->isDefault() ? QStyleOptionButton::DefaultButton : QStyleOptionButton::None;
            QStyle* style = button->style();
            int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, button);
            if (button->isDefault()) {
                frame += style->pixelMetric(QStyle::PM_ButtonDefaultIndicator, &opt, button);
            }
            // TextShowMnemonic leaves the marker out of the width: "&Read" is measured as "Read".
            const QSize text = fm.size(Qt::TextShowMnemonic, opt.text);
            return {text.width() + style->pixelMetric(QStyle::PM_ButtonMargin, &opt, button) +
                        2 * frame,
                    text.height() + 2 * frame};
        }
        case ControlKind::GroupBox:
            // Title and its margins along the top edge; the frame's height holds controls.
            return {w->minimumSizeHint().width(), 0};
        case ControlKind::Edit:
        case ControlKind::ListBox:
        case ControlKind::Progress:
        case ControlKind::Icon:
            break;
    }
    return {};
}

}  // namespace

DialogForm::DialogForm(QDialog* dialog, const DialogTemplate& tmpl) : dialog_(dialog) {
    const QFont font = DialogFont(tmpl);
    dialog_->setFont(font);
    dialog_->setWindowTitle(QString::fromUtf8(tmpl.caption));
    const QFontMetrics fm(font);
    // The scale is still 1000 here; these are the plain bases that FittingScale() starts from.
    units_.base_x = AverageCharWidth(fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")));
    units_.base_y = fm.height();

    std::vector<std::pair<QWidget*, const ControlSpec*>> placed;
    // Qt's tab chain follows the order of creation, so walking the template in order gives its tab
    // order.
    for (const ControlSpec& c : tmpl.controls) {
        QWidget* w = CreateControl(c);
        w->setFocusPolicy(c.tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
        // tab_stop defaults to true in the template, so kinds that take no input are excluded here
        // whatever their entry says.
        if (c.kind == ControlKind::Label || c.kind == ControlKind::GroupBox ||
            c.kind == ControlKind::Progress || c.kind == ControlKind::Icon) {
            w->setFocusPolicy(Qt::NoFocus);
        }
        // An explicitly hidden child stays hidden when the dialog is shown later.
        w->setVisible(c.visible);
        if (c.id == NO_ID) {
            unnamed_.append(w);
        } else {
            // Id 1018 gets the object name "ctl1018". Ids have to be unique within a template: a
            // second insert under the same id would replace the first widget in the map.
            w->setObjectName(QStringLiteral("ctl%1").arg(c.id));
            controls_.insert(c.id, w);
        }
        // Group frames sit behind the controls they frame.
        if (c.kind == ControlKind::GroupBox) {
            w->lower();
        }
        placed.emplace_back(w, &c);
    }

    std::vector<CaptionNeed> needs;
    for (const auto& [w, c] : placed) {
        const QSize need = NeededRoom(w, *c);
        // The default QSize that NeededRoom() returns for "no need" is -1 x -1, so this test drops
        // it along with zero widths.
        if (need.width() > 0) {
            needs.push_back({need.width(), need.height(), c});
        }
    }
    units_.scale = FittingScale(units_, needs);

    // Geometry waits until here because X() and Y() include the scale, which depends on every
    // caption. With bases 7 and 16, a 50 x 14 unit control is 87 x 28 pixels at scale 1000 and 96
    // x 30 at 1100, fractions cut off.
    dialog_->setFixedSize(units_.X(tmpl.cx), units_.Y(tmpl.cy));
    for (const auto& [w, c] : placed) {
        w->setGeometry(units_.X(c->x), units_.Y(c->y), units_.X(c->cx), units_.Y(c->cy));
    }
}

QWidget* DialogForm::CreateControl(const ControlSpec& c) {
    const QString caption = QString::fromUtf8(c.caption);
    switch (c.kind) {
        case ControlKind::GroupBox:
            return new QGroupBox(caption, dialog_);
        case ControlKind::Label: {
            auto* label = new QLabel(caption, dialog_);
            // Text set later through SetControlText() is then shown literally too, even if it
            // looks like markup.
            label->setTextFormat(Qt::PlainText);
            return label;
        }
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(caption, dialog_);
            edit->setReadOnly(c.read_only);
            return edit;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(caption, dialog_);
            // Buttons in a QDialog are auto-default unless told otherwise and would take over the
            // default role on focus. With this off, only the template's default button has it, and
            // PressFocusedButton() handles Enter on the others.
            button->setAutoDefault(false);
            button->setDefault(c.default_button);
            return button;
        }
        case ControlKind::RadioButton: {
            auto* radio = new QRadioButton(caption, dialog_);
            if (c.left_text) {
                radio->setLayoutDirection(Qt::RightToLeft);
            }
            // All radio buttons of a dialog share this one exclusive group, created with the first
            // of them and owned by the dialog.
            if (!radios_) {
                radios_ = new QButtonGroup(dialog_);
                radios_->setExclusive(true);
            }
            radios_->addButton(radio, c.id);
            return radio;
        }
        case ControlKind::ListBox: {
            auto* list = new QListWidget(dialog_);
            // Rows keep the order in which they were added, so a row index stays tied to its
            // entry.
            list->setSortingEnabled(false);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            return list;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(dialog_);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            return bar;
        }
        // Leaves the switch for the label with the application's picture below.
        case ControlKind::Icon:
            break;
    }
    auto* label = new QLabel(dialog_);
    label->setPixmap(ApplicationIcon().pixmap(32, 32));
    return label;
}

void DialogForm::EnableControl(int id, bool enable) {
    if (QWidget* w = Control(id)) {
        w->setEnabled(enable);
    }
}

bool DialogForm::IsControlEnabled(int id) {
    QWidget* w = Control(id);
    return w && w->isEnabled();
}

void DialogForm::SetControlText(int id, const std::string& text) {
    QWidget* w = Control(id);
    const QString q = QString::fromStdString(text);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(q);
        // setText() leaves the cursor at the end; moving it back shows the start of a text longer
        // than the box.
        edit->setCursorPosition(0);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(q);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(q);
    }
}

std::string DialogForm::GetControlText(int id) {
    QWidget* w = Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        return edit->text().toStdString();
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->text().toStdString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        // A button's text comes back with its "&" markers, as it was set.
        return button->text().toStdString();
    }
    return {};
}

// Qt does not let the checked button of an exclusive group be unchecked directly: to clear a radio
// button, check another one of the group.
void DialogForm::SetCheck(int id, bool checked) {
    if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        button->setChecked(checked);
    }
}

bool DialogForm::GetCheck(int id) {
    auto* button = qobject_cast<QAbstractButton*>(Control(id));
    return button && button->isChecked();
}

bool PressFocusedButton(QWidget* window, const QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        return false;
    }
    // Only push buttons count: with the focus on a list, an edit box or a radio button the caller
    // handles the key itself.
    auto* button = qobject_cast<QPushButton*>(window->focusWidget());
    if (button == nullptr || !button->isEnabled()) {
        return false;
    }
    // click() runs the connected handlers before it returns.
    button->click();
    return true;
}

void TemplateDialog::keyPressEvent(QKeyEvent* event) {
    if (!PressFocusedButton(this, event)) {
        // QDialog's own handling presses the default button on Enter and rejects the dialog on
        // Escape.
        QDialog::keyPressEvent(event);
    }
}

// Needs the application object to exist, as QPixmap cannot be used before it.
QIcon ApplicationIcon() {
    QIcon icon;
    // The 16-pixel grid itself, and larger drawings for task switchers and docks.
    for (const int size : {16, 32, 48, 64, 128}) {
        icon.addPixmap(QPixmap::fromImage(DrawApplicationIcon(size)), QIcon::Normal);
        icon.addPixmap(QPixmap::fromImage(DrawApplicationIcon(size, true)), QIcon::Selected);
    }
    return icon;
}

}  // namespace orvel::ui
