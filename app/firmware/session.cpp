/*
 * Carries commands from the threads that post them to the worker's wait loop, and holds the
 * version texts under the same lock. Commands leave the queue in the order they were posted. A
 * sent notification runs the other way: the sender registers a pending record, hands the sink a
 * callback that marks it done, and blocks until that callback, a cancel or a release does so. The
 * session lock and a record's own lock are never held together.
 */
#include "firmware/session.h"

namespace orvel::firmware {

bool CopyPortName(const std::string& name, PortField* szPort) {
    // Clearing first leaves the field empty on refusal and puts the terminating zero behind a
    // shorter name.
    szPort->fill(0);
    // The >= keeps one byte for the terminating zero: a field of 4096 takes at most 4095
    // characters.
    if (name.size() >= szPort->size() || name.find('\0') != std::string::npos) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        (*szPort)[i] = static_cast<char>(static_cast<unsigned char>(name[i]) & 0xFF);
    }
    return true;
}

std::string PortName(const PortField& szPort) {
    std::size_t n = 0;
    // The size bound ends the scan even when the field holds no zero.
    while (n < szPort.size() && szPort[n] != '\0') {
        ++n;
    }
    return std::string(szPort.data(), n);
}

const char* NotificationName(int message) {
    switch (message) {
        case WM_WORKER_OPEN_FAILED:
            return "OPEN_FAILED";
        case WM_WORKER_BOOT_VERSION_FAILED:
            return "BOOT_VERSION_FAILED";
        case WM_WORKER_VERSION_FAILED:
            return "VERSION_FAILED";
        case WM_WORKER_VERSIONS_OK:
            return "VERSIONS_OK";
        case WM_WORKER_FIRMWARE_OK:
            return "FIRMWARE_OK";
        case WM_WORKER_FIRMWARE_FAILED:
            return "FIRMWARE_FAILED";
        case WM_WORKER_BEGIN:
            return "BEGIN";
        case WM_WORKER_END:
            return "END";
        case WM_WORKER_STEP:
            return "STEP";
        case WM_WORKER_CHARGER_FAILED:
            return "CHARGER_FAILED";
        default:
            return "UNKNOWN";
    }
}

// The handled flag of one sent notification. Shared with the front end's callback, so that a
// late call after the worker (or the whole session) has gone touches nothing freed.
struct CCommsSession::PendingSend {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;

    void Finish() {
        {
            std::lock_guard<std::mutex> g(lock);
            // The flag stays set, so a Finish that comes before the wait begins is not lost.
            done = true;
        }
        cv.notify_all();
    }
};

CCommsSession::~CCommsSession() {
    ClearCommands();
}

bool CCommsSession::PostCommand(const THREAD_MESSAGE& message) {
    if (message.nType > kHighestCommandType) {
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_queue.push_back(message);
    }
    m_cv.notify_one();
    return true;
}

bool CCommsSession::TakeCommand(THREAD_MESSAGE* message) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    *message = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void CCommsSession::WaitCommand(THREAD_MESSAGE* message) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate covers a command posted before the wait and spurious wake-ups. A cancel does
    // not end this wait; it takes a posted command, such as TM_EXIT.
    m_cv.wait(g, [this] { return !m_queue.empty(); });
    *message = std::move(m_queue.front());
    m_queue.pop_front();
}

void CCommsSession::ClearCommands() {
    std::lock_guard<std::mutex> g(m_lock);
    m_queue.clear();
}

std::size_t CCommsSession::QueuedCommands() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_queue.size();
}

void CCommsSession::SetBootVersion(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_strBootVersion = text;
}

std::string CCommsSession::BootVersion() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_strBootVersion;
}

void CCommsSession::SetFirmwareVersion(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_strFirmwareVersion = text;
}

std::string CCommsSession::FirmwareVersion() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_strFirmwareVersion;
}

void CCommsSession::FinishPending() {
    std::shared_ptr<PendingSend> pending;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The copied pointer keeps the record alive after the lock is dropped, even if the sender
        // returns and resets m_pending meanwhile.
        pending = m_pending;
    }
    if (pending) {
        pending->Finish();
    }
}

void CCommsSession::RequestCancel() {
    // The flag must be set before the pending send is looked up: a send registered earlier is
    // found by FinishPending, and one registered later sees the flag. In the reverse order a send
    // could slip between the two and keep waiting.
    m_cancel.store(true);
    FinishPending();
}

void CCommsSession::SendNotification(IWorkerSink& sink, WorkerNotification n) {
    auto pending = std::make_shared<PendingSend>();
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_sendsReleased || m_cancel.load()) {
            // No other thread can reach the record yet, so its own lock is not needed. The
            // notification is still delivered; just the wait is skipped.
            pending->done = true;
        }
        m_pending = pending;
    }
    n.handled = [pending] { pending->Finish(); };
    // Called with no lock held, so the sink may run the callback at once, on this thread.
    sink.Notify(std::move(n));
    {
        std::unique_lock<std::mutex> g(pending->lock);
        pending->cv.wait(g, [&] { return pending->done; });
    }
    std::lock_guard<std::mutex> g(m_lock);
    // Clears the slot only if it still holds this send's record.
    if (m_pending == pending) {
        m_pending.reset();
    }
}

void CCommsSession::ReleaseSends() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_sendsReleased = true;
    }
    FinishPending();
}

void CCommsSession::HoldSends() {
    std::lock_guard<std::mutex> g(m_lock);
    m_sendsReleased = false;
}

}  // namespace orvel::firmware
