// The advice for a failed open on POSIX: the device node's owner and mode, the account's
// groups, and the processes that hold the device (/proc).
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "ports/advice.h"
#include "ports/probe.h"
#include "ports/system_advice.h"
#include "serial/serial_port.h"

namespace orvel::ports {
namespace {

// getpwuid_r and getgrgid_r want a buffer; sysconf's sizes are only hints, so grow on ERANGE.
// Empty: the id has no name.
constexpr std::size_t kNameBufferLimit = 1 << 20;

std::string UserName(uid_t uid) {
    std::vector<char> buf(1024);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &record, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kNameBufferLimit) {
            buf.resize(buf.size() * 4);
            continue;
        }
        return rc == 0 && found != nullptr ? std::string(found->pw_name) : std::string();
    }
}

std::string GroupName(gid_t gid) {
    std::vector<char> buf(1024);
    for (;;) {
        group record{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &record, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kNameBufferLimit) {
            buf.resize(buf.size() * 4);
            continue;
        }
        return rc == 0 && found != nullptr ? std::string(found->gr_name) : std::string();
    }
}

// Membership as this process has it: an account added to the group since it logged in is not
// a member yet, which is why the advice says to log in again.
bool ProcessInGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string ReadComm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

// Pids with a lock on the node, from /proc/locks lines such as
// "1: FLOCK  ADVISORY  WRITE 1234 00:1b:4 0 EOF" (device numbers in hex, inode in decimal).
std::set<int> LockHolders(const struct stat& node) {
    std::set<int> pids;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string index, kind, advisory, mode, where;
        long pid = 0;
        if (!(words >> index >> kind)) {
            continue;
        }
        if (kind == "->") {
            continue;  // a waiter for the lock, not its holder
        }
        if (!(words >> advisory >> mode >> pid >> where) || pid <= 0) {
            continue;  // open-file-description locks have no owning process (-1)
        }
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) {
            continue;
        }
        if (maj == major(node.st_dev) && min == minor(node.st_dev) && inode == node.st_ino) {
            pids.insert(static_cast<int>(pid));
        }
    }
    return pids;
}

bool SameNode(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Pids with the node open, as far as this account may read other processes' fd folders.
std::set<int> OpenHolders(const std::string& resolved, const struct stat& node) {
    std::set<int> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) {
            continue;  // another account's process, or one that has just ended
        }
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') {
                continue;
            }
            const std::string link = fd_dir + "/" + f->d_name;
            char target[4096];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                continue;
            }
            const std::string text(target, static_cast<std::size_t>(n));
            bool same = text == resolved;
            // Another name for the same device node (only device files are worth a stat;
            // sockets and pipes read as "socket:[...]").
            struct stat st {};
            if (!same && text.rfind("/dev/", 0) == 0 && ::stat(link.c_str(), &st) == 0) {
                same = SameNode(st, node);
            }
            if (same) {
                pids.insert(static_cast<int>(pid));
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return pids;
}

}  // namespace

std::vector<Holder> FindHolders(const std::string& path) {
    std::vector<Holder> holders;
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        return holders;
    }
    // The lock names the one process that keeps others out; an open descriptor alone may be
    // an idle one (this program's own test pair, a shell's redirection).
    std::set<int> pids = LockHolders(node);
    if (pids.empty()) {
        char resolved[PATH_MAX];
        const std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
        pids = OpenHolders(real, node);
    }
    for (int pid : pids) {
        holders.push_back(Holder{pid, ReadComm(pid)});
    }
    return holders;
}

namespace detail {

// What a fresh look at the device found, in words.
std::string ProbeAdvice(const std::string& path, const Probe& probe) {
    switch (probe.access) {
        case Access::Missing:
            return path + " does not exist." + kListHint;
        case Access::NoPermission: {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                return {};  // a folder on the way refuses this account; the system said so
            }
            NodeOwnership node{st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777),
                               UserName(st.st_uid), GroupName(st.st_gid)};
            return PermissionAdvice(path, node, ::geteuid(), ProcessInGroup(st.st_gid));
        }
        case Access::Busy:
            return BusyAdvice(path, FindHolders(path));
        case Access::Ok:
            return probe.is_tty ? std::string() : path + " is not a serial device." + kListHint;
        case Access::Unavailable:
            if (probe.os_error == ENXIO || probe.os_error == ENODEV) {
                return path + " has no device behind it." + kListHint;
            }
            return {};
        case Access::Unchecked:
            break;
    }
    return {};
}

// The device a port name stands for.
std::string AdvicePath(std::string_view name) {
    return serial::SerialPort::DevicePath(name);
}

// Every name reaches the system here: none is refused beforehand.
std::string RefusedNameAdvice(std::string_view) {
    return {};
}

}  // namespace detail
}  // namespace orvel::ports
