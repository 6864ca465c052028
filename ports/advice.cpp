// The advice for a failed open: the sentences both systems share. What a fresh look at the
// device found is put in words by each system's own half (advice_posix.cpp, advice_win.cpp).
#include "ports/advice.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ports/probe.h"
#include "ports/system_advice.h"

namespace orvel::ports {
namespace {

std::string ModeText(unsigned mode) {
    char text[8];  // four octal digits and the terminator
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

}  // namespace

std::string PermissionAdvice(const std::string& path, const NodeOwnership& node, unsigned euid,
                             bool in_group) {
    const std::string group = node.group_name.empty() ? std::to_string(node.gid) : node.group_name;
    const std::string owner = node.owner_name.empty() ? std::to_string(node.uid) : node.owner_name;
    constexpr unsigned kGroupReadWrite = 060;
    // The owner's bits decide for the owner alone; joining a group would not change them.
    if (node.uid == euid) {
        return path + " belongs to your account, but its mode " + ModeText(node.mode) +
               " forbids reading and writing: chmod u+rw " + path + " allows both.";
    }
    if ((node.mode & kGroupReadWrite) == kGroupReadWrite && !in_group) {
        return path + " belongs to group " + group + ": add your account to the group " + group +
               ", then log in again.";
    }
    return path + " (owner " + owner + ", group " + group + ", mode " + ModeText(node.mode) +
           ") is not open to your account: ask the administrator for access.";
}

std::string BusyAdvice(const std::string& path, const std::vector<Holder>& holders) {
    if (holders.empty()) {
        return path + " is in use by another program.";
    }
    std::string who;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) {
            who += i + 1 == holders.size() ? " and " : ", ";
        }
        who += "process " + std::to_string(holders[i].pid);
        if (!holders[i].command.empty()) {
            who += " (" + holders[i].command + ")";
        }
    }
    return path + " is in use by " + who + ".";
}

std::string OpenFailureAdvice(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    return detail::ProbeAdvice(path, detail::ProbeDevice(path));
}

std::string OpenFailureAdviceForPort(std::string_view name) {
    return OpenFailureAdvice(detail::AdvicePath(name));
}

std::string PortOpenFailureText(std::string_view port_name, Layout layout,
                                const std::string& reason) {
    const char* separator = layout == Layout::Paragraphs ? "\n\n" : "\n";
    std::string text = "Unable to open communications port : " + std::string(port_name);
    if (!reason.empty()) {
        text += separator + reason;
    }
    std::string advice = OpenFailureAdviceForPort(port_name);
    // A system's reason already says why a name is refused.
    if (advice.empty() && reason.empty()) {
        advice = detail::RefusedNameAdvice(port_name);
    }
    return advice.empty() ? text : text + separator + advice;
}

std::string WithAdvice(const std::string& text, std::string_view port_name) {
    std::string advice = OpenFailureAdviceForPort(port_name);
    if (advice.empty()) {
        advice = detail::RefusedNameAdvice(port_name);
    }
    return advice.empty() ? text : text + "\n\n" + advice;
}

}  // namespace orvel::ports
