// The access check: open, ask, let go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "ports/ports.h"
#include "ports/probe.h"

namespace orvel::ports {
namespace detail {

Probe ProbeDevice(const std::string& device) {
    Probe p;
    // O_NONBLOCK: a device without carrier would otherwise keep the open waiting.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        p.os_error = errno;
        switch (p.os_error) {
            case ENOENT:
            case ENOTDIR:
                p.access = Access::Missing;
                break;
            case EACCES:
            case EPERM:
                p.access = Access::NoPermission;
                break;
            case EBUSY:  // another program set TIOCEXCL and this account is not root
                p.access = Access::Busy;
                break;
            default:
                p.access = Access::Unavailable;
                break;
        }
        return p;
    }
    p.is_tty = ::isatty(fd) == 1;
    p.access = Access::Ok;
    // Root passes TIOCEXCL, but the flag itself still tells that a program holds the line.
    int exclusive = 0;
    if (p.is_tty && ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        p.access = Access::Busy;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // The serial binding's own lock: a second copy of this program, even as root.
        p.access = Access::Busy;
    }
    // Closing drops the lock, if it was taken; never the last close while another holds it.
    ::close(fd);
    return p;
}

}  // namespace detail

}  // namespace orvel::ports
