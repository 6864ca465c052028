// dialog_form.h: builds a dialog's widgets from its template table and finds them by id.
// It places each control by converting dialog units with the dialog font's metrics.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include "templates.h"
#include "window_ops.h"

class QButtonGroup;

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
    QDialog* dialog_;
    DialogUnits units_{};
    QMap<int, QWidget*> controls_;
    QList<QWidget*> unnamed_;
    QButtonGroup* radios_ = nullptr;
};

// The application icon, drawn here: two 16 x 16 images.
QIcon ApplicationIcon();

}  // namespace orvel::ui
