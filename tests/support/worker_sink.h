// worker_sink.h: a notification sink for tests: it records every notification, answers sent
// ones (unless told to leave them pending), and lets a test wait for a given notification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/session.h"

namespace outstation_testing {

class RecordingSink final : public orvel::firmware::IWorkerSink {
  public:
    void Notify(orvel::firmware::WorkerNotification n) override {
        if (on_notify) {
            on_notify(n);  // on the worker's thread, before the notification is recorded
        }
        std::lock_guard<std::mutex> g(lock_);
        if (n.handled && answer_sends) {
            n.handled();
        }
        got_.push_back(std::move(n));
        cv_.notify_all();
    }
    // Waits until `count` notifications with this message have arrived.
    bool WaitFor(int message, int count = 1, int timeout_ms = 20000) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
            int n = 0;
            for (const auto& x : got_) {
                n += x.message == message;
            }
            return n >= count;
        });
    }
    std::vector<orvel::firmware::WorkerNotification> got() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    // "BEGIN STEP ... END", failures with their code: "VERSION_FAILED(20)".
    std::string Sequence() {
        std::string s;
        for (const auto& n : got()) {
            s += s.empty() ? "" : " ";
            s += orvel::firmware::NotificationName(n.message);
            if (n.code != 0 && n.message != orvel::firmware::WM_WORKER_OPEN_FAILED) {
                s += "(" + std::to_string(n.code) + ")";
            }
        }
        return s;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock_);
        got_.clear();
    }
    bool answer_sends = true;
    std::function<void(const orvel::firmware::WorkerNotification&)> on_notify;

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<orvel::firmware::WorkerNotification> got_;
};

// n STEP notifications, space-separated.
inline std::string Steps(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += i ? " STEP" : "STEP";
    }
    return s;
}

}  // namespace outstation_testing
