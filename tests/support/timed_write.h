// timed_write.h: one Out Station firmware write through a started worker, timed, for the
// benchmarks that compare the write under different conditions.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "firmware/session.h"
#include "tests/support/bench_clock.h"
#include "tests/support/worker_sink.h"

namespace outstation_testing {

struct TimedWrite {
    bool ok = false;
    double wall = 0;  // seconds from the command to the worker's end
    double cpu = 0;   // this process's CPU seconds over the same span
};

// Lets the open's reset settle, then writes image and waits for the worker's end.
inline TimedWrite TimeFirmwareWrite(orvel::firmware::CCommsSession& session, RecordingSink& sink,
                                    const std::string& image) {
    using namespace orvel::firmware;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    THREAD_MESSAGE m;
    m.nType = TM_WRITE_FIRMWARE;
    ImageCheck check;
    if (!LoadValidatedImage(image, &m.image, &check)) {
        return TimedWrite{};
    }
    TimedWrite t;
    const double wall0 = testing_support::WallSeconds();
    const double cpu0 = testing_support::CpuSeconds();
    session.PostCommand(m);
    sink.WaitFor(WM_WORKER_END, 1, 120000);
    t.cpu = testing_support::CpuSeconds() - cpu0;
    t.wall = testing_support::WallSeconds() - wall0;
    t.ok = sink.Sequence().find("FIRMWARE_OK") != std::string::npos;
    return t;
}

}  // namespace outstation_testing
