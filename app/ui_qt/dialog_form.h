// dialog_form.h: builds a dialog's widgets from its template table and finds them by id.
// It places each control by converting dialog units with the dialog font's metrics.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include "ui/templates.h"
#include "ui/window_ops.h"

class QButtonGroup;
class QKeyEvent;

namespace orvel::ui {

class DialogForm : public IControls {
  public:
    // Creates the widgets as children of dialog and sizes the dialog.
    DialogForm(QDialog* dialog, const DialogTemplate& tmpl);

    QWidget* Control(int id) const { return controls_.value(id, nullptr); }
    // Controls without an id, in template order.
    const QList<QWidget*>& Unnamed() const { return unnamed_; }
    const DialogUnits& units() const { return units_; }

    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void SetCheck(int id, bool checked) override;
    bool GetCheck(int id) override;

    static QFont DialogFont(const DialogTemplate& tmpl);

  private:
    QWidget* CreateControl(const ControlSpec& c);

    QDialog* dialog_;
    DialogUnits units_{};
    QMap<int, QWidget*> controls_;
    QList<QWidget*> unnamed_;
    QButtonGroup* radios_ = nullptr;
};

// Enter or Return on a focused push button presses that button, as the platform's dialogs
// do, rather than the default button; true when it did.
bool PressFocusedButton(QWidget* window, const QKeyEvent* event);

// The frame of the small modal dialogs built from a template.
class TemplateDialog : public QDialog {
  public:
    using QDialog::QDialog;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The application icon (app_icon.h) at the sizes desktops ask for, normal and selected.
QIcon ApplicationIcon();

}  // namespace orvel::ui
