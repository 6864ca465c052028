/*
 * Keeps a bounded list of lines under one mutex; Add stores a line, wakes the waiters, then runs
 * the callback.
 */
#include "sim/common/event_log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace simcommon {

EventLog::EventLog(std::function<void(const std::string&)> on_line)
    : on_line_(std::move(on_line)) {}

void EventLog::Add(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Dropping 10000 lines at once spares shifting the whole vector on each later Add.
        if (lines_.size() >= kLimit) {
            lines_.erase(lines_.begin(), lines_.begin() + kLimit / 2);
        }
        lines_.push_back(line);
    }
    cv_.notify_all();
    // The lock is released by now, so the callback may call Lines() without deadlock.
    if (on_line_) {
        on_line_(line);
    }
}

std::vector<std::string> EventLog::Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

bool EventLog::WaitFor(std::string_view needle, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(needle) != std::string::npos;
        });
    });
}

}  // namespace simcommon
