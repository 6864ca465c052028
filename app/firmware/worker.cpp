#include "worker.h"

#include <system_error>

#include "advice.h"
#include "dsp_access.h"
#include "dsp_program.h"
#include "errors.h"
#include "outstation_queries.h"
#include "outstation_wire.h"

namespace orvel::firmware {
namespace {

void Post(WorkerEnv& env, int message, std::int32_t code = 0, std::string text = {}) {
    WorkerNotification n;
    n.message = message;
    n.code = code;
    n.text = std::move(text);
    env.sink.Notify(std::move(n));
}

// A failure with its code and the words to show for it, fixed now: ErrorText(ERR_TRANS) reads
// trans_last_error, which the next transaction changes.
WorkerNotification Failure(int message, std::int32_t code, const std::string& detail = {}) {
    WorkerNotification n;
    n.message = message;
    n.code = code;
    n.text = detail.empty() ? ErrorText(code) : detail;
    return n;
}

void PostFailure(WorkerEnv& env, int message, std::int32_t code, const std::string& detail = {}) {
    env.sink.Notify(Failure(message, code, detail));
}

OutStationContext MakeContext(CCommsSession& session, WorkerEnv& env) {
    return OutStationContext{
        env.link, env.clock, session, env.timings, [&env] { Post(env, WM_WORKER_STEP); }, {}};
}

void OpenPort(const THREAD_MESSAGE& m, WorkerEnv& env) {
    if (env.link.comm_is_open()) {
        env.link.comm_close();
    }
    const std::string name = PortName(m.szPort);
    const std::int16_t result = env.link.comm_open_str(name.c_str(), outwire::kOutStationBaud);
    if (result != 0) {
        // The library only returns a code; the device itself tells what went wrong.
        Post(env, WM_WORKER_OPEN_FAILED, result, ports::WithAdvice(OpenFailureText(result), name));
    }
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

void ReadVersionsSequence(CCommsSession& session, WorkerEnv& env) {
    OutStationContext ctx = MakeContext(session, env);
    std::int32_t code = ERR_NONE;
    Post(env, WM_WORKER_BEGIN);
    Post(env, WM_WORKER_STEP);
    if (!QueryFirmwareVersion(ctx, &code)) {
        PostFailure(env, WM_WORKER_VERSION_FAILED, code);
    } else {
        Post(env, WM_WORKER_STEP);
        if (!ReadBootVersion(ctx, &code)) {
            PostFailure(env, WM_WORKER_BOOT_VERSION_FAILED, code);
        } else {
            Post(env, WM_WORKER_STEP);
            Post(env, WM_WORKER_STEP);
            Post(env, WM_WORKER_VERSIONS_OK);
        }
    }
    Post(env, WM_WORKER_END);
}

void WriteFirmwareToDsp(CCommsSession& session, WorkerEnv& env) {
    OutStationContext ctx = MakeContext(session, env);
    std::int32_t code = ERR_NONE;
    bool charger = false;
    Post(env, WM_WORKER_BEGIN);
    Post(env, WM_WORKER_STEP);
    if (!QueryCharger(ctx, &charger, &code) || !charger) {
        session.SendNotification(env.sink, Failure(WM_WORKER_CHARGER_FAILED, code));
        Post(env, WM_WORKER_END);
        return;
    }
    bool ok = ProgramFirstStage(ctx, &code);
    if (ok) {
        ok = PauseMs(ctx, env.timings.between_stages_ms);
        if (!ok) {
            code = ERR_USER_ABORT;
        }
    }
    if (ok && ProgramSecondStage(ctx, &code)) {
        Post(env, WM_WORKER_FIRMWARE_OK);
    } else {
        PostFailure(env, WM_WORKER_FIRMWARE_FAILED, code, ctx.failure_text);
    }
    Post(env, WM_WORKER_END);
}

int WorkerThreadProc(CCommsSession* session, WorkerEnv* env) {
    THREAD_MESSAGE m;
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
                OpenPort(m, *env);
                break;
            case TM_READ_VERSIONS:
                ReadVersionsSequence(*session, *env);
                break;
            case TM_WRITE_FIRMWARE:
                WriteFirmwareToDsp(*session, *env);
                break;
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
