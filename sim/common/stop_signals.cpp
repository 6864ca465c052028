#include "sim/common/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace simcommon {
namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool WaitForStopSignal(const std::function<bool()>& running) {
    const sigset_t set = StopSet();
    // Wakes twice a second only to notice a serving thread that ended by itself (a device
    // that went away, a hang-up fault).
    const timespec tick{0, 500'000'000};
    while (running()) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace simcommon
