#include "firmware/worker.h"

#include <system_error>

#include "errors/errors.h"
#include "firmware/dsp_access.h"
#include "firmware/dsp_program.h"
#include "firmware/outstation_queries.h"
#include "ports/advice.h"
#include "wire/outstation.h"

namespace orvel::firmware {
namespace {

// Posts the notifications of one command, each carrying the command's number.
class Reporter {
  public:
    Reporter(WorkerEnv& env, std::uint32_t command) : env_(env), command_(command) {}

    void Post(int message) { env_.sink.Notify(Make(message, 0, {})); }
    // A failure with its code and the words to show for it, fixed now: ErrorText(ERR_TRANS)
    // reads trans_last_error, which the next transaction changes.
    WorkerNotification Failure(int message, std::int32_t code, const std::string& detail = {}) {
        return Make(message, code, detail.empty() ? ErrorText(code) : detail);
    }
    void PostFailure(int message, std::int32_t code, const std::string& detail = {}) {
        env_.sink.Notify(Failure(message, code, detail));
    }

  private:
    WorkerNotification Make(int message, std::int32_t code, std::string text) {
        WorkerNotification n;
        n.message = message;
        n.command = command_;
        n.code = code;
        n.text = std::move(text);
        return n;
    }

    WorkerEnv& env_;
    std::uint32_t command_;
};

OutStationContext MakeContext(CCommsSession& session, WorkerEnv& env, Reporter& report) {
    return OutStationContext{
        env.link, env.clock, session, env.timings, [&report] { report.Post(WM_WORKER_STEP); }, {}};
}

// Closes the port if it is open and opens name. False, with the failure posted, when the
// open failed.
bool OpenPort(const std::string& name, WorkerEnv& env, std::uint32_t command) {
    if (env.link.comm_is_open()) {
        env.link.comm_close();
    }
    const std::int16_t result = env.link.comm_open_str(name.c_str(), outwire::kOutStationBaud);
    if (result == 0) {
        return true;
    }
    // The library only returns a code; the device itself tells what went wrong.
    Reporter(env, command)
        .PostFailure(WM_WORKER_OPEN_FAILED, result,
                     ports::WithAdvice(OpenFailureText(result), name));
    return false;
}

}  // namespace

const char* OpenFailureText(std::int16_t result) {
    switch (result) {
        case -1:
            return "Unable to open communications port.\n\nPort number out of range or device "
                   "already in use.";
        case -3:
            return "Unable to open communications port.\n\nCouldn't read current setup (timeout "
                   "values).";
        case -4:
            return "Unable to open communications port.\n\nCouldn't set up port.";
        case -5:
            return "Unable to open communications port.\n\nModem connection failed.";
        case -6:
            return "Unable to open communications port.\n\nCouldn't set up timer.";
        default:
            return "Unable to open communications port.\n\nCouldn't open device.";
    }
}

bool ReadVersionsSequence(CCommsSession& session, WorkerEnv& env, std::uint32_t command) {
    Reporter report(env, command);
    OutStationContext ctx = MakeContext(session, env, report);
    std::int32_t code = ERR_NONE;
    bool ok = false;
    report.Post(WM_WORKER_BEGIN);
    report.Post(WM_WORKER_STEP);
    if (!QueryFirmwareVersion(ctx, &code)) {
        report.PostFailure(WM_WORKER_VERSION_FAILED, code, ctx.failure_text);
    } else {
        report.Post(WM_WORKER_STEP);
        if (!ReadBootVersion(ctx, &code)) {
            report.PostFailure(WM_WORKER_BOOT_VERSION_FAILED, code, ctx.failure_text);
        } else {
            report.Post(WM_WORKER_STEP);
            report.Post(WM_WORKER_STEP);
            report.Post(WM_WORKER_VERSIONS_OK);
            ok = true;
        }
    }
    report.Post(WM_WORKER_END);
    return ok;
}

bool WriteFirmwareToDsp(CCommsSession& session, WorkerEnv& env, const ValidatedImage& image,
                        std::uint32_t command) {
    Reporter report(env, command);
    OutStationContext ctx = MakeContext(session, env, report);
    std::int32_t code = ERR_NONE;
    bool charger = false;
    report.Post(WM_WORKER_BEGIN);
    report.Post(WM_WORKER_STEP);
    if (!QueryCharger(ctx, &charger, &code) || !charger) {
        session.SendNotification(env.sink,
                                 report.Failure(WM_WORKER_CHARGER_FAILED, code, ctx.failure_text));
        report.Post(WM_WORKER_END);
        return false;
    }
    bool ok = ProgramFirstStage(ctx, image, &code);
    if (ok) {
        ok = PauseMs(ctx, env.timings.between_stages_ms);
        if (!ok) {
            code = StopCode(ctx, ERR_HANDSHAKE);
        }
    }
    ok = ok && ProgramSecondStage(ctx, image, &code);
    if (ok) {
        report.Post(WM_WORKER_FIRMWARE_OK);
    } else {
        report.PostFailure(WM_WORKER_FIRMWARE_FAILED, code, ctx.failure_text);
    }
    report.Post(WM_WORKER_END);
    return ok;
}

int WorkerThreadProc(CCommsSession* session, WorkerEnv* env) {
    THREAD_MESSAGE m;
    // The device of the last open command, and what the next command must do about it.
    std::string port;
    enum class Line { Usable, Reopen, Failed } line = Line::Usable;
    for (;;) {
        session->WaitCommand(&m);
        switch (m.nType) {
            case TM_EXIT:
                if (env->link.comm_is_open()) {
                    env->link.comm_close();
                }
                session->ClearCommands();
                return 0;
            case TM_OPEN_PORT:
                port = PortName(m.szPort);
                line = OpenPort(port, *env, m.nSerial) ? Line::Usable : Line::Failed;
                break;
            case TM_READ_VERSIONS:
            case TM_WRITE_FIRMWARE: {
                // A failed link stays failed until it is reset, and an Out Station left routing
                // to its boot loader hears no link frames: after a failed command the port is
                // opened afresh, which resets both.
                if (line == Line::Reopen) {
                    line = OpenPort(port, *env, m.nSerial) ? Line::Usable : Line::Failed;
                }
                // Nothing runs on a port that did not open: its failure has been told once,
                // and the command only ends.
                if (line == Line::Failed) {
                    Reporter(*env, m.nSerial).Post(WM_WORKER_END);
                    break;
                }
                const bool ok = m.nType == TM_READ_VERSIONS
                                    ? ReadVersionsSequence(*session, *env, m.nSerial)
                                    : WriteFirmwareToDsp(*session, *env, m.image, m.nSerial);
                if (!ok) {
                    line = Line::Reopen;
                }
                break;
            }
            default:
                break;  // accepted, but no command of this worker
        }
    }
}

bool COutStationWorker::QueueOpen(const std::string& port_name, std::string* error) {
    THREAD_MESSAGE open;
    open.nType = TM_OPEN_PORT;
    if (!CopyPortName(port_name, &open.szPort)) {
        *error = "The port name is too long to be opened: " + std::to_string(port_name.size()) +
                 " characters (at most " + std::to_string(kPortFieldSize - 1) + ").";
        return false;
    }
    m_session.PostCommand(open);
    return true;
}

bool COutStationWorker::Start(const std::string& port_name, std::string* error) {
    if (m_thread.joinable()) {
        return true;
    }
    m_session.ClearCancel();
    m_session.HoldSends();
    if (!QueueOpen(port_name, error)) {
        return false;
    }
    try {
        m_thread = std::thread(WorkerThreadProc, &m_session, &m_env);
    } catch (const std::system_error&) {
        *error = kThreadFailedText;
        return false;
    }
    return true;
}

void COutStationWorker::Stop(bool cancel_running) {
    if (!m_thread.joinable()) {
        return;
    }
    THREAD_MESSAGE exit;
    exit.nType = TM_EXIT;
    m_session.PostCommand(exit);
    m_session.ReleaseSends();
    if (cancel_running) {
        m_session.RequestCancel();
    }
    m_thread.join();
    m_session.ClearCancel();
}

}  // namespace orvel::firmware
