// worker.h: the Out Station worker thread. It takes the commands queued in a CCommsSession one
// at a time, in order, runs them against the link library and reports only through an
// IWorkerSink. COutStationWorker starts and stops the thread; the window and the command line
// each own one beside their session. It never touches a window or a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "firmware/image.h"
#include "firmware/outstation_context.h"
#include "firmware/session.h"
#include "platform/clock.h"
#include "trans/link_api.h"

namespace orvel::firmware {

inline constexpr const char* kThreadFailedText = "Unable to create communications thread.";

// The text of WM_WORKER_OPEN_FAILED for a result of comm_open_str (-1 to -6); other results
// get the -2 text.
const char* OpenFailureText(std::int16_t result);

// What the worker runs with.
struct WorkerEnv {
    trans::ILink& link;
    serial::Clock& clock;
    IWorkerSink& sink;
    OutStationTimings timings;
};

// The worker's loop: waits for a command (blocking, never spinning), runs it, and ends with
// exit code 0 after TM_EXIT. After a failed open, the commands that follow only post their
// WM_WORKER_END until the next TM_OPEN_PORT; after a failed command, the port is opened again
// before the next one.
int WorkerThreadProc(CCommsSession* session, WorkerEnv* env);

// The two command sequences, also usable without a thread. Every notification carries
// command. True when the command succeeded.
bool ReadVersionsSequence(CCommsSession& session, WorkerEnv& env, std::uint32_t command = 0);
bool WriteFirmwareToDsp(CCommsSession& session, WorkerEnv& env, const ValidatedImage& image,
                        std::uint32_t command = 0);

class COutStationWorker {
  public:
    COutStationWorker(CCommsSession& session, WorkerEnv env) : m_session(session), m_env(env) {}
    // Stops a running worker, cancelling its command: the session must outlive the thread.
    ~COutStationWorker() { Stop(true); }
    COutStationWorker(const COutStationWorker&) = delete;
    COutStationWorker& operator=(const COutStationWorker&) = delete;

    // Queues TM_OPEN_PORT for port_name, then starts the thread, which takes it first. False
    // with *error when the name does not fit the command (nothing is queued) or the thread
    // cannot be created (kThreadFailedText; the open command stays queued).
    bool Start(const std::string& port_name, std::string* error);
    // Queues TM_OPEN_PORT for port_name (the running worker reopens its port). False with
    // *error, and nothing queued, when the name does not fit the command.
    bool QueueOpen(const std::string& port_name, std::string* error);
    // Queues TM_EXIT and waits for the thread to end; it takes the exit after every command
    // queued before it. A notification that waits to be handled stops waiting, so a caller
    // that cannot handle it meanwhile does not deadlock. cancel_running: the running command
    // also stops at its next check (program end). Nothing happens when no thread runs.
    void Stop(bool cancel_running);
    bool running() const { return m_thread.joinable(); }

  private:
    CCommsSession& m_session;
    WorkerEnv m_env;
    std::thread m_thread;
};

}  // namespace orvel::firmware
