// bench_clock.h: the two real readings that benchmarks take, and tests that pace a line or
// weigh a thread's appetite: wall time (monotonic, the same in every process) and this
// process's CPU time, both in seconds. A stopwatch, never handed to the code under test:
// sped-up or fake time would measure nothing.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace testing_support {

inline double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace testing_support
