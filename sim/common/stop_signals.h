// stop_signals.h: how a simulator program waits for its end: SIGINT or SIGTERM, or its
// serving thread ending by itself. No busy wait: the signals are taken with sigtimedwait.
#pragma once

#include <functional>

namespace simcommon {

// Blocks SIGINT and SIGTERM (so that only WaitForStopSignal takes them) and ignores SIGPIPE.
// Call it before any thread starts: threads inherit the mask.
void BlockStopSignals();

// Returns true when a stop signal came, false as soon as running() answers false (checked
// twice a second).
bool WaitForStopSignal(const std::function<bool()>& running);

}  // namespace simcommon
