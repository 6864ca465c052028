/*
 * Runs the two Out Station operations, reading the versions and writing the firmware, while a
 * worker thread does the work on the port. The worker posts notifications into a QueueSink;
 * RunCommandOnWorker takes them out on the command's own thread and folds them into a Result until
 * the worker reports its end. Finish then turns the Result into the closing text and the exit
 * status. The session belongs to the command and outlives the worker, so what the worker left in
 * it can be read afterwards.
 */
#include "cli/outstation_commands.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "basestation/firmware.h"
#include "cli/report.h"
#include "cli/terminal_frontend.h"
#include "errors/errors.h"
#include "firmware/image.h"
#include "firmware/session.h"
#include "firmware/worker.h"

namespace orvel::cli {
namespace {

using namespace orvel::firmware;

constexpr const char* kWriteStoppedText =
    "orvel-cli: the firmware update was stopped before it finished. The Out Station may hold "
    "incomplete firmware: write the firmware again before using it.";
// How often the wait for the worker looks at the Ctrl-C flag.
constexpr auto kAbortLookInterval = std::chrono::milliseconds(100);

// The worker's notifications, handed from its thread to the command's.
class QueueSink final : public IWorkerSink {
  public:
    void Notify(WorkerNotification n) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            queue_.push_back(std::move(n));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        cv_.notify_one();
    }
    // Hands the notifications out in the order they came. An empty result means only that the wait
    // ran out, not that the worker has ended. The condition is tested before sleeping, so a
    // notification queued earlier is returned at once and a spurious wake-up does not end the
    // wait.
    std::optional<WorkerNotification> Next(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> g(lock_);
        if (!cv_.wait_for(g, wait, [this] { return !queue_.empty(); })) {
            return std::nullopt;
        }
        WorkerNotification n = std::move(queue_.front());
        queue_.pop_front();
        return n;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<WorkerNotification> queue_;
};

// Filled in as the notifications arrive, so it is complete only when RunCommandOnWorker returns.
// Finish looks at ok first, then at cancelled, and uses failure only when neither is set.
struct Result {
    bool ok = false;
    bool cancelled = false;
    std::string failure;          // the text to print on stderr
    int status = kExitEquipment;  // of a failure: the port, or the equipment and the line
};

// Starts the worker on the port, queues one command and follows its notifications to the end;
// on_step is told each step the worker reports.
Result RunCommandOnWorker(const Args& args, const Io& io, const OutStationRig& rig,
                          CCommsSession& session, std::int32_t command,
                          const std::function<void()>& on_step,
                          const ValidatedImage* image = nullptr) {
    Result r;
    // Declared before the worker and so destroyed after it: the worker's thread calls into the
    // sink.
    QueueSink sink;
    serial::Clock& clock = io.clock ? *io.clock : serial::DefaultClock();
    COutStationWorker worker(
        session, WorkerEnv{rig.link ? *rig.link : trans::VexcomLink(), clock, sink, rig.timings});
    std::string error;
    // When the start fails nothing has been queued and no end notification is waited for, so the
    // function returns here with the port as the cause.
    if (!worker.Start(args.port, &error)) {
        r.failure = error;
        r.status = kExitPort;
        return r;
    }
    THREAD_MESSAGE m;
    m.nType = command;
    if (image != nullptr) {
        m.image = *image;
    }
    session.PostCommand(m);
    bool cancel_sent = false;
    for (;;) {
        // The cancel is requested once and the loop goes on reading: how the command ended is
        // still told by the worker's notifications, and its end must still be seen.
        if (!cancel_sent && io.abort && io.abort->load()) {
            session.RequestCancel();
            cancel_sent = true;
        }
        // The time-out keeps Ctrl-C working while the worker is silent: the flag is looked at
        // again after 100 ms at the latest.
        std::optional<WorkerNotification> n = sink.Next(kAbortLookInterval);
        if (!n) {
            continue;
        }
        // Called ahead of the switch, because two of its cases return and would skip it.
        if (n->handled) {
            n->handled();
        }
        switch (n->message) {
            case WM_WORKER_STEP:
                on_step();
                break;
            case WM_WORKER_VERSIONS_OK:
            case WM_WORKER_FIRMWARE_OK:
                // Success does not leave the loop: the result is returned only after the end
                // notification, when the worker has been stopped.
                r.ok = true;
                break;
            case WM_WORKER_OPEN_FAILED:
                // Nothing can follow on a closed port but link failures: stop here.
                r.failure = n->text;
                r.status = kExitPort;
                session.RequestCancel();
                worker.Stop(true);
                return r;
            case WM_WORKER_VERSION_FAILED:
            case WM_WORKER_BOOT_VERSION_FAILED:
            case WM_WORKER_FIRMWARE_FAILED:
            case WM_WORKER_CHARGER_FAILED:
                // A stop by the user arrives as a failure too; only the code tells it from a fault
                // of the equipment.
                r.cancelled = n->code == ERR_USER_ABORT;
                r.failure = n->text;
                break;
            case WM_WORKER_END:
                worker.Stop(false);
                return r;
            default:
                break;
        }
    }
}

// success: said when the command succeeded (empty: nothing); stopped: when Ctrl-C ended it.
int Finish(TerminalFrontEnd& fe, Report& report, const Result& r, const std::string& success,
           const char* stopped) {
    // The progress line has no line end, so it is wiped before any closing text is printed.
    fe.ClearLine();
    if (r.ok) {
        if (!success.empty()) {
            report.Success(success);
        }
        return report.End(true);
    }
    if (r.cancelled) {
        report.Failure(stopped);
    } else {
        report.Failure(r.failure.empty() ? std::string(UNKNOWN_ERROR_TEXT) : r.failure);
    }
    // Given for a cancelled command too, but Report::End prefers the signal's status when an
    // interrupt was recorded.
    report.Cause(r.status);
    return report.End(false);
}

}  // namespace

int RunOutStationReadVersions(const Args& args, const Io& io, const OutStationRig& rig) {
    TerminalFrontEnd fe(FrontEndOptions(io));
    fe.ProgressSetRange(0, kVersionSteps);
    fe.ProgressSetStep(1);
    fe.SetStatus("Reading the Out Station's versions");
    CCommsSession session;
    Result r = RunCommandOnWorker(args, io, rig, session, TM_READ_VERSIONS,
                                  [&fe] { fe.ProgressStepIt(); });
    Report report(io, args.command);
    report.doc()["port"] = args.port;
    // With --json the versions become fields of the document, which Finish sends out through End.
    // Otherwise they are printed here, once the progress line is gone; the second ClearLine in
    // Finish then finds nothing to do.
    if (r.ok && report.json()) {
        report.doc()["firmware"] = session.FirmwareVersion();
        report.doc()["boot_loader"] = session.BootVersion();
    } else if (r.ok) {
        fe.ClearLine();
        Print(io.out, "Firmware: " + session.FirmwareVersion());
        Print(io.out, "Boot Loader: " + session.BootVersion());
    }
    return Finish(fe, report, r, "", kVersionsStoppedText);
}

int RunOutStationWriteFirmware(const Args& args, const Io& io, const OutStationRig& rig) {
    TerminalFrontEnd fe(FrontEndOptions(io));
    Report report(io, args.command);
    nlohmann::ordered_json& doc = report.doc();
    doc["port"] = args.port;
    doc["file"] = args.operand;
    // The fields not known yet start as null, so the document has the same keys when the image is
    // refused below.
    doc["version"] = nullptr;
    doc["records_sent"] = 0;
    doc["records_total"] = nullptr;
    doc["final_text"] = nullptr;
    // Validated before the port is opened: a broken image never reaches the device.
    ValidatedImage image;
    ImageCheck check;
    if (!LoadValidatedImage(args.operand, &image, &check)) {
        report.Failure(kValidationFailedHead + check.reason);
        report.Cause(kExitFile);
        return report.End(false);
    }
    const int records = Section1Count(image.header) + Section2Count(image.header);
    doc["version"] = FirmwareVersionText(image.header);
    doc["records_total"] = records;
    fe.SetUnit(TerminalFrontEnd::Unit::Records);
    // Both ends of the range count: 200 records give 0 to 199, which the front end takes as 200
    // units.
    fe.ProgressSetRange(0, records - 1);
    fe.ProgressSetStep(1);
    fe.SetStatus("Programming the Out Station");
    CCommsSession session;
    // The first step is the charger's answer; each one after it a record acknowledged.
    int steps = 0;
    // The step callback runs on this thread, from the notification loop, so steps needs no lock.
    const Result r = RunCommandOnWorker(
        args, io, rig, session, TM_WRITE_FIRMWARE,
        [&fe, &steps] {
            if (steps++ > 0) {
                fe.ProgressStepIt();
            }
        },
        &image);
    // Leaves the charger's answer out: 5 steps mean 4 records acknowledged. With no step at all
    // the count is 0, not -1.
    doc["records_sent"] = steps > 0 ? steps - 1 : 0;
    // Chosen in the same order as in Finish, so the document's final text agrees with what is
    // reported.
    doc["final_text"] = r.ok                ? "Firmware updated successfully."
                        : r.cancelled       ? kWriteStoppedText
                        : r.failure.empty() ? UNKNOWN_ERROR_TEXT
                                            : r.failure.c_str();
    return Finish(fe, report, r, "Firmware updated successfully.", kWriteStoppedText);
}

}  // namespace orvel::cli
