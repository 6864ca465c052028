/*
 * Offers a fixed copy of the names as completions; what is typed only filters the list.
 */
#include "ui_qt/port_completer.h"

#include <QCompleter>
#include <QLineEdit>
#include <QStringList>

namespace orvel::ui {

void AttachPortCompleter(QLineEdit* edit, const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& n : names) {
        list.push_back(QString::fromStdString(n));
    }
    // The edit is its parent, so the completer is deleted with it.
    auto* completer = new QCompleter(list, edit);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    edit->setCompleter(completer);
}

}  // namespace orvel::ui
