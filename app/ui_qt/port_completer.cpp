#include "ui_qt/port_completer.h"

#include <QCompleter>
#include <QLineEdit>
#include <QStringList>

#include "ports/ports.h"

namespace orvel::ui {

void AttachPortCompleter(QLineEdit* edit, const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& n : names) {
        list.push_back(QString::fromStdString(n));
    }
    auto* completer = new QCompleter(list, edit);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    edit->setCompleter(completer);
}

std::vector<std::string> DiscoveredPortNames() {
    ports::DiscoveryOptions options;
    options.check_access = false;
    std::vector<ports::PortInfo> found;
    std::string error;
    // Without a list the box works as before: the operator types the name.
    if (!ports::Discover(*ports::SystemPortSource(), options, &found, &error)) {
        return {};
    }
    return ports::CompletionNames(found);
}

}  // namespace orvel::ui
