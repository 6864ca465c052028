// advice.h: what to do about a serial device that would not open. The window, the command
// line and the Out Station road show the same sentence after their own failure text, so it is
// made here, once. It diagnoses by looking at the device afresh (ports.h CheckAccess), the
// owner and mode of its node, and the processes that hold it; it never opens the port for use.
// Windows has no node owner or mode to show and no way to name a port's holder: there the
// advice goes by the fresh look alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::ports {

// Why the device at `path` cannot be opened and what to do, as one or two sentences; empty
// when it opens now or nothing useful is known.
std::string OpenFailureAdvice(const std::string& path);

// The same for a port name as the operator gives it: COM1..COM9 map to their devices as the
// serial binding maps them. On Windows the advice names the port as given ("COM3"); a name
// the binding refuses gets none (the binding's own error says which names it takes).
std::string OpenFailureAdviceForPort(std::string_view name);

// `text` with the advice for `port_name` as a paragraph of its own, or `text` unchanged when
// there is none. On Windows a name the binding refuses gets the binding's reason.
std::string WithAdvice(const std::string& text, std::string_view port_name);

// What the operator is told when the port `port_name` would not open: "Unable to open
// communications port : NAME", then the system's reason when there is one, then what to do
// about it. The window sets each apart as a paragraph of its own; the command line puts each
// on a line of its own.
enum class Layout { Paragraphs, Lines };
std::string PortOpenFailureText(std::string_view port_name, Layout layout,
                                const std::string& reason = {});

// A process that has the device open.
struct Holder {
    int pid = 0;
    std::string command;  // its comm, "minicom"; empty when unreadable
};

#ifndef _WIN32
// The processes that hold `path`: whoever has it flock'ed (from /proc/locks) and, failing
// that, whoever has it open (from /proc/*/fd, as far as this account may look). Ordered by pid.
std::vector<Holder> FindHolders(const std::string& path);
#endif

// The facts about a device node that decide the no-permission sentence.
struct NodeOwnership {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;       // permission bits only
    std::string owner_name;  // empty: no name for the id
    std::string group_name;
};

// The no-permission sentence for a node and an account (its effective uid and whether it is a
// member of the node's group in this session). Kept apart from the system calls so every
// combination can be checked without privileges.
std::string PermissionAdvice(const std::string& path, const NodeOwnership& node, unsigned euid,
                             bool in_group);

// The busy sentence for the holders found (none: another program).
std::string BusyAdvice(const std::string& path, const std::vector<Holder>& holders);

}  // namespace orvel::ports
