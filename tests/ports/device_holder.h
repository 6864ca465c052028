// device_holder.h: another process that holds a device, the way a second program would: a
// forked child opens it, takes the lock and/or the exclusive mode asked for, names itself
// "orvel-holder" and keeps the device until the holder object ends. Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "serial/serial_port.h"

namespace portstest {

inline constexpr const char* kHolderName = "orvel-holder";

enum class Hold {
    Lock,           // flock(LOCK_EX) only, as a program that only locks
    Exclusive,      // TIOCEXCL only, as a terminal program that sets exclusive mode
    SerialBinding,  // this project's own serial binding: lock and exclusive mode
};

class DeviceHolder {
  public:
    DeviceHolder(const std::string& device, Hold how) {
        int ready[2];
        int stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);  // or the end of the stop pipe would never come
            ::prctl(PR_SET_NAME, kHolderName);
            char ok = HoldDevice(device, how) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            // Blocks until the parent closes its end (or ends).
            while (::read(stop[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char ok = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~DeviceHolder() {
        if (stop_ >= 0) {
            ::close(stop_);
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    // Runs in the child; what it opens stays open until the child ends.
    static bool HoldDevice(const std::string& device, Hold how) {
        if (how == Hold::SerialBinding) {
            static serial::SerialPort port;
            return port.Open(device);
        }
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        if (how == Hold::Lock) {
            return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        return ::ioctl(fd, TIOCEXCL) == 0;
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    bool held_ = false;
};

inline const char* HoldName(Hold how) {
    switch (how) {
        case Hold::Lock:
            return "lock only";
        case Hold::Exclusive:
            return "exclusive mode only";
        case Hold::SerialBinding:
            return "the serial binding (lock and exclusive mode)";
    }
    return "";
}

}  // namespace portstest
