// session.h: what the window and the Out Station worker share: the command queue, the texts
// the worker reads from the equipment, all under one lock; and the
// numbering of the commands and of the worker's notifications. It runs nothing itself; the
// worker (worker.h) takes the commands.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "firmware/image.h"

namespace orvel::firmware {

// --- Commands -------------------------------------------------------------------------------

inline constexpr std::int32_t TM_EXIT = 0;       // close the port, drop the queue, end the thread
inline constexpr std::int32_t TM_OPEN_PORT = 1;  // (re)open szPort at 57600; reports only failure
inline constexpr std::int32_t TM_READ_VERSIONS = 5;   // firmware version, then boot loader version
inline constexpr std::int32_t TM_WRITE_FIRMWARE = 9;  // charger check, then both DSP stages
                                                      // of the image the command carries
// PostCommand refuses types above this one. Accepted types without a meaning are taken and
// ignored by the worker.
inline constexpr std::int32_t kHighestCommandType = 10;

// The port name travels inside the command. Device paths are far longer than "COM1", so the
// field holds any path the system can open, with its terminating zero.
inline constexpr std::size_t kPortFieldSize = PATH_MAX;
using PortField = std::array<char, kPortFieldSize>;

struct THREAD_MESSAGE {
    std::int32_t nType = TM_EXIT;
    std::string strText;  // carried along; no command reads it
    PortField szPort{};   // TM_OPEN_PORT: the port name, zero-terminated
    // The sender's number for this command; every notification of the command carries it,
    // so a front end with several commands queued knows which one ended.
    std::uint32_t nSerial = 0;
    // TM_WRITE_FIRMWARE: the image as it was validated. The command carries its own copy, so
    // choosing another image while it waits or runs changes nothing of what it writes.
    ValidatedImage image;
};

// Fills szPort with the low 8 bits of each byte of name and a terminating zero. False, with
// szPort left empty, when the name does not fit the field or holds a zero byte: a name that
// was cut would open some other device.
bool CopyPortName(const std::string& name, PortField* szPort);
// The port name held in szPort.
std::string PortName(const PortField& szPort);

// --- Worker notifications (WM_APP + 1000 and up) --------------------------------------------

inline constexpr int WM_WORKER_OPEN_FAILED = 33768;          // text: why the open failed
inline constexpr int WM_WORKER_BOOT_VERSION_FAILED = 33771;  // code 6
inline constexpr int WM_WORKER_VERSION_FAILED = 33772;       // code 20
inline constexpr int WM_WORKER_VERSIONS_OK = 33775;          // both texts stored
inline constexpr int WM_WORKER_FIRMWARE_OK = 33779;          // image written
inline constexpr int WM_WORKER_FIRMWARE_FAILED = 33780;      // code 6, 7, 8, 10, 11, 12, 13 or 30
inline constexpr int WM_WORKER_BEGIN = 33781;                // first of a sequence
inline constexpr int WM_WORKER_END = 33782;                  // last of a sequence, always
inline constexpr int WM_WORKER_STEP = 33783;                 // one unit of progress
inline constexpr int WM_WORKER_CHARGER_FAILED = 33789;       // code 20 or 23; sent, not posted

// One notification. Failures carry their application error code and the text to show for it,
// taken when the failure happened (for code 20 the reason in trans_last_error may change with
// the next transaction).
struct WorkerNotification {
    int message = 0;
    std::int32_t code = 0;
    std::string text;
    // Set on a sent notification: the front end calls it once the notification is handled,
    // from any thread. Safe to call at any time, also after the worker has gone.
    std::function<void()> handled;
    std::uint32_t command = 0;  // nSerial of the command it belongs to
};

// Where the worker's notifications go. Notify must not wait for the front end: it queues the
// notification for the front end's own thread.
class IWorkerSink {
  public:
    virtual ~IWorkerSink() = default;
    virtual void Notify(WorkerNotification n) = 0;
};

// The name of a notification, for logs and test messages.
const char* NotificationName(int message);

// --- The shared state -----------------------------------------------------------------------

class CCommsSession {
  public:
    CCommsSession() = default;
    ~CCommsSession();
    CCommsSession(const CCommsSession&) = delete;
    CCommsSession& operator=(const CCommsSession&) = delete;

    // False and nothing queued for a type above kHighestCommandType. Wakes the worker.
    bool PostCommand(const THREAD_MESSAGE& message);
    // Takes the oldest command; false when the queue is empty.
    bool TakeCommand(THREAD_MESSAGE* message);
    // Waits until a command is queued and takes the oldest. The worker's only wait for work.
    void WaitCommand(THREAD_MESSAGE* message);
    void ClearCommands();
    std::size_t QueuedCommands() const;

    void SetBootVersion(const std::string& text);
    std::string BootVersion() const;
    void SetFirmwareVersion(const std::string& text);
    std::string FirmwareVersion() const;

    // Cancellation of the running command: the operations stop at their next check (between
    // records, and in every wait), and so do the commands queued behind it. The worker's owner
    // clears it once the thread has ended.
    void RequestCancel();
    void ClearCancel() { m_cancel.store(false); }
    bool CancelRequested() const { return m_cancel.load(); }
    // The flag itself, for waits below this layer that look at it.
    const std::atomic<bool>* CancelFlag() const { return &m_cancel; }

    // Delivers a notification through sink and waits until the front end has handled it, or
    // until the wait is released (ReleaseSends, RequestCancel).
    void SendNotification(IWorkerSink& sink, WorkerNotification n);
    // Ends any wait of SendNotification and lets later ones return at once until
    // HoldSends(): a worker being stopped must not wait for a window that is waiting for it.
    void ReleaseSends();
    void HoldSends();

  private:
    struct PendingSend;
    // Ends the wait of the send in progress, if any.
    void FinishPending();

    mutable std::mutex m_lock;  // guards every member below
    std::condition_variable m_cv;
    std::deque<THREAD_MESSAGE> m_queue;
    std::string m_strBootVersion;
    std::string m_strFirmwareVersion;
    std::shared_ptr<PendingSend> m_pending;
    bool m_sendsReleased = false;
    std::atomic<bool> m_cancel{false};
};

}  // namespace orvel::firmware
