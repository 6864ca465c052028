/*
 * Turns a dialog template into Qt widgets and gives access to them by number. The constructor sets
 * the font first, measures it to get the dialog units, and then sizes the dialog and places every
 * control with those units. Controls with an id go into a map that the get and set methods search;
 * the others are kept in a list. Those methods pick the behaviour from the widget's actual Qt
 * class, and an unknown id or an unsuitable widget leaves them without effect or with an empty or
 * false answer. The program's icon is also painted here.
 */
#include "dialog_form.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "resource.h"

namespace orvel::ui {

QFont DialogForm::DialogFont(const DialogTemplate& tmpl) {
    QFont font;
    // The template's face first; the nearest metric-compatible faces after it.
    font.setFamilies({QString::fromLatin1(tmpl.font_face), QStringLiteral("Tahoma"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(tmpl.font_points);
    return font;
}

DialogForm::DialogForm(QDialog* dialog, const DialogTemplate& tmpl) : dialog_(dialog) {
    const QFont font = DialogFont(tmpl);
    dialog_->setFont(font);
    dialog_->setWindowTitle(QString::fromUtf8(tmpl.caption));
    const QFontMetrics fm(font);
    // The width is taken over all 52 letters at once and handed to AverageCharWidth, so base_x
    // follows the font really found on the system. Both bases must be set before the first
    // units_.X() or units_.Y() below.
    units_.base_x = AverageCharWidth(fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")));
    units_.base_y = fm.height();
    dialog_->setFixedSize(units_.X(tmpl.cx), units_.Y(tmpl.cy));

    for (const ControlSpec& c : tmpl.controls) {
        const QString caption = QString::fromUtf8(c.caption);
        QWidget* w = nullptr;
        switch (c.kind) {
            case ControlKind::GroupBox:
                w = new QGroupBox(caption, dialog_);
                break;
            case ControlKind::Label: {
                auto* label = new QLabel(caption, dialog_);
                // Qt's default guesses whether a text is rich text; plain text shows markup
                // characters as they are, also in texts set later through SetControlText.
                label->setTextFormat(Qt::PlainText);
                w = label;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new QLineEdit(caption, dialog_);
                edit->setReadOnly(c.read_only);
                w = edit;
                break;
            }
            case ControlKind::PushButton: {
                auto* button = new QPushButton(caption, dialog_);
                // Push buttons in a QDialog are auto-default unless told otherwise, and the one
                // with the focus would then answer Enter in place of the template's default
                // button.
                button->setAutoDefault(false);
                button->setDefault(c.default_button);
                w = button;
                break;
            }
            case ControlKind::RadioButton: {
                auto* radio = new QRadioButton(caption, dialog_);
                if (c.left_text) {
                    // Right-to-left layout puts the caption to the left of the round mark.
                    radio->setLayoutDirection(Qt::RightToLeft);
                }
                // The group is made at the first radio button and shared by the rest, so one
                // choice holds across the whole dialog, even between different group boxes.
                if (!radios_) {
                    radios_ = new QButtonGroup(dialog_);
                    radios_->setExclusive(true);
                }
                radios_->addButton(radio, c.id);
                w = radio;
                break;
            }
            case ControlKind::ListBox: {
                auto* list = new QListWidget(dialog_);
                // Rows keep the order in which they are inserted.
                list->setSortingEnabled(false);
                list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                w = list;
                break;
            }
            case ControlKind::Progress: {
                auto* bar = new QProgressBar(dialog_);
                bar->setTextVisible(false);
                bar->setRange(0, 100);
                bar->setValue(0);
                w = bar;
                break;
            }
            case ControlKind::Icon: {
                auto* label = new QLabel(dialog_);
                label->setPixmap(ApplicationIcon().pixmap(32, 32));
                w = label;
                break;
            }
        }
        // w is used without a null check from here on, so a new ControlKind needs its own case
        // above.
        w->setGeometry(units_.X(c.x), units_.Y(c.y), units_.X(c.cx), units_.Y(c.cy));
        // A control that is no tab stop can still take the focus by a click; the kinds tested next
        // never take it.
        w->setFocusPolicy(c.tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
        if (c.kind == ControlKind::Label || c.kind == ControlKind::GroupBox ||
            c.kind == ControlKind::Progress || c.kind == ControlKind::Icon) {
            w->setFocusPolicy(Qt::NoFocus);
        }
        w->setVisible(c.visible);
        if (c.id == NO_ID) {
            unnamed_.append(w);
        } else {
            // The object name is built from the id, so id 1001 gives "ctl1001". The map holds one
            // widget for an id: a second control with the same id would replace the first in it,
            // though both stay on the dialog.
            w->setObjectName(QStringLiteral("ctl%1").arg(c.id));
            controls_.insert(c.id, w);
        }
        // Group frames sit behind the controls they frame.
        if (c.kind == ControlKind::GroupBox) {
            w->lower();
        }
    }
}

void DialogForm::EnableControl(int id, bool enable) {
    if (QWidget* w = Control(id)) {
        w->setEnabled(enable);
    }
}

bool DialogForm::IsControlEnabled(int id) {
    QWidget* w = Control(id);
    // Qt also reports a widget as disabled while its parent is disabled.
    return w && w->isEnabled();
}

void DialogForm::SetControlText(int id, const std::string& text) {
    QWidget* w = Control(id);
    // The text is read as UTF-8, and GetControlText returns UTF-8.
    const QString q = QString::fromStdString(text);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(q);
        // setText leaves the cursor at the end, which would scroll a long text so that its start
        // is hidden.
        edit->setCursorPosition(0);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        // An icon control is a QLabel as well, so a text set on its id would replace the picture.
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
    // Covers push and radio buttons. An "&" that marks a shortcut key is part of the returned
    // text.
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        return button->text().toStdString();
    }
    return {};
}

void DialogForm::SetCheck(int id, bool checked) {
    if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        // Checking a radio button unchecks the others of the group. Unchecking the one that is
        // checked does nothing, since an exclusive group keeps its choice; check another instead.
        button->setChecked(checked);
    }
}

bool DialogForm::GetCheck(int id) {
    auto* button = qobject_cast<QAbstractButton*>(Control(id));
    return button && button->isChecked();
}

QIcon ApplicationIcon() {
    // A mast with two signal arcs over a base: the two ends of the serial link.
    auto draw = [](QColor mast, QColor wave) {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(mast, 1));
        p.drawLine(7, 4, 4, 14);
        p.drawLine(8, 4, 11, 14);
        p.drawLine(5, 10, 10, 10);
        p.fillRect(3, 14, 10, 2, QColor(0x80, 0x80, 0x80));
        p.setPen(QPen(wave, 1));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this
        // one starts at 30 and spans 120, ending at 150, so it is centred over the mast. The next
        // runs from 35 to 145.
        p.drawArc(4, 1, 8, 6, 30 * 16, 120 * 16);
        p.drawArc(1, 0, 14, 10, 35 * 16, 110 * 16);
        // Painted last, so the red tip covers the top of the mast lines.
        p.fillRect(7, 3, 2, 2, QColor(0xFF, 0x00, 0x00));
        return pm;
    };
    QIcon icon;
    icon.addPixmap(draw(QColor(0x00, 0x00, 0x80), QColor(0x00, 0x80, 0x80)), QIcon::Normal);
    // Qt takes this brighter drawing when an item showing the icon is selected.
    icon.addPixmap(draw(QColor(0x00, 0x00, 0xFF), QColor(0x00, 0xFF, 0xFF)), QIcon::Selected);
    return icon;
}

}  // namespace orvel::ui
