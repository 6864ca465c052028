// event_log.h: a simulator's running account of what it saw and did, one line per event, for
// tests to read and wait on and for the program to print. It knows nothing of any dialogue.
//
// Thread safety: every call may come from any thread; the callback runs on the thread that
// adds the line, outside the log's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace simcommon {

class EventLog {
  public:
    explicit EventLog(std::function<void(const std::string&)> on_line = {});

    void Add(const std::string& line);
    // The lines kept so far, oldest first. A long run keeps only its recent lines.
    std::vector<std::string> Lines() const;
    // Waits until some line contains needle; false after timeout_ms (real time).
    bool WaitFor(std::string_view needle, int timeout_ms) const;

  private:
    // A long run on a noisy line must not grow without bound; tests look at recent lines.
    static constexpr std::size_t kLimit = 20000;

    std::function<void(const std::string&)> on_line_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace simcommon
