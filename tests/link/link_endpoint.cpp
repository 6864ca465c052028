#include "tests/link/link_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>

#include "link/link_state.h"
#include "tests/support/fast_clock.h"

namespace link_testing {

namespace {

using testing_support::CpuSeconds;

// Coordinator and endpoint child talk over a pipe each way, one byte a message. Down:
// kGo, kPeerDone, kEnd, kStop. Up: kReady, kDone, then the Outcome and Ledger after kEnd.
constexpr char kReady = 'R';
constexpr char kGo = 'G';
constexpr char kDone = 'D';      // this endpoint has finished its exchange
constexpr char kPeerDone = 'P';  // the other one has
constexpr char kEnd = 'E';       // stop driving the link and report
constexpr char kStop = 'S';
constexpr int kServiceMs = 5;  // longest wait between two drives of the link
constexpr double kExitWaitSeconds = 5.0;
constexpr int kReportWaitMs = 10000;
// A serial driver wakes a writer blocked on a full transmit buffer once this much is free.
constexpr int kWakeupBytes = 256;

bool WriteAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t n, int timeout_ms) {
    auto* p = static_cast<std::uint8_t*>(data);
    const double deadline = WallSeconds() + timeout_ms / 1000.0;
    while (n > 0) {
        const int left = static_cast<int>((deadline - WallSeconds()) * 1000);
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&pf, 1, left) <= 0) {
            return false;
        }
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The coordinator's pipe into an endpoint child. A write blocked on the line reads it too,
// so that the end of a run is heard even inside a long library call.
struct Control {
    int in = -1;
    std::string held;    // bytes read while a write waited for the line, oldest first
    bool ended = false;  // kEnd or kStop seen: the line carries nothing more

    // Waits for a byte until `until` (WallSeconds() time; 0: only what is already there) and
    // holds it. False when nothing came.
    bool Wait(double until) {
        const double left = std::max(0.0, until - WallSeconds());
        timespec t{};
        t.tv_sec = static_cast<time_t>(left);
        t.tv_nsec = static_cast<long>((left - static_cast<double>(t.tv_sec)) * 1e9);
        pollfd p{in, POLLIN, 0};
        if (::ppoll(&p, 1, &t, nullptr) <= 0) {
            return false;
        }
        char c = 0;
        if (::read(in, &c, 1) != 1) {
            c = kStop;  // the coordinator has gone
        }
        held.push_back(c);
        ended = ended || c == kEnd || c == kStop;
        return true;
    }

    char Take() {
        if (held.empty()) {
            return 0;
        }
        const char c = held.front();
        held.erase(0, 1);
        return c;
    }
};

// The driver's transmit buffer: the line clock says when the line will have sent every
// byte accepted so far.
struct TxBuffer {
    double byte_seconds = 0;
    int capacity = 0;
    Control* control = nullptr;
    double line_free_at = 0;
};

// The wire tap of an endpoint on a paced line: a write takes what fits in the buffer and
// sleeps until the line has made room for the rest, as a blocking write to a serial port
// does. Once the run has ended, bytes go nowhere: an endpoint that went on writing for
// seconds inside one call can still report at once.
void BufferedWrite(void* ctx, const std::uint8_t* bytes, std::size_t n) {
    auto* t = static_cast<TxBuffer*>(ctx);
    while (n > 0) {
        if (!vexcom::g_link.port.IsOpen() || t->control->ended) {
            return;
        }
        double now = WallSeconds();
        const double queued = std::max(0.0, t->line_free_at - now) / t->byte_seconds;
        if (queued >= t->capacity - 0.5) {
            const double room_at = t->line_free_at - (t->capacity - kWakeupBytes) * t->byte_seconds;
            while (!t->control->ended && t->control->Wait(room_at)) {
            }
            continue;
        }
        const std::size_t room = static_cast<std::size_t>(t->capacity - queued);
        const std::size_t chunk = std::min(n, std::max<std::size_t>(room, 1));
        t->line_free_at = std::max(t->line_free_at, now) + chunk * t->byte_seconds;
        (void)vexcom::g_link.port.Write(bytes, chunk);
        bytes += chunk;
        n -= chunk;
    }
}

// The bytes the modelled transmit buffer still holds, as a driver reports them.
int BufferedBytes(void* ctx) {
    const auto* t = static_cast<const TxBuffer*>(ctx);
    const double left = t->line_free_at - WallSeconds();
    return left > 0 ? static_cast<int>(left / t->byte_seconds) : 0;
}

// Drives the link once; when that took in no frame, waits for port input or a control
// byte, at most kServiceMs. Returns the control byte that arrived, or 0.
char DriveAndWait(Control& control) {
    const std::uint32_t frames_before = vexcom::g_link.link_statistics.frames_received;
    link_timer();
    read_buffer();
    if (!control.held.empty()) {
        return control.Take();
    }
    const bool progress = vexcom::g_link.link_statistics.frames_received != frames_before;
    pollfd p[2] = {{vexcom::g_link.port.fd(), POLLIN, 0}, {control.in, POLLIN, 0}};
    if (::poll(p, 2, progress ? 0 : kServiceMs) > 0 && (p[1].revents & POLLIN) && control.Wait(0)) {
        return control.Take();
    }
    return 0;
}

std::uint64_t Fingerprint(const std::uint8_t* data, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

// The receiving half of an endpoint: takes every complete message and tells which of the
// peer's messages it is. put_message sends nothing for an empty message, so the peer never
// sees one and the next expected index passes over them.
class Inbox {
  public:
    explicit Inbox(const Plan& plan)
        : peer_(1 - plan.side), sizes_(plan.in_sizes), taken_(plan.in_sizes.size(), 0) {
        for (std::size_t j = 0; j < sizes_.size(); ++j) {
            if (sizes_[j] != 0) {
                const Bytes m = MessageContent(peer_, j, sizes_[j]);
                index_.emplace(Fingerprint(m.data(), m.size()), j);
            }
        }
        SkipEmpty();
    }

    void Take(Outcome* o) {
        for (;;) {
            const std::uint16_t size = get_message_size();
            if (size == 0xFFFF || (size & 0x8000) != 0) {
                return;
            }
            const std::uint16_t n =
                get_message(buf_.data(), static_cast<std::uint16_t>(buf_.size()));
            if (n == 0xFFFF) {
                return;
            }
            Classify(n, o);
        }
    }

    bool AllTaken() const { return next_ >= sizes_.size(); }
    const std::vector<std::uint16_t>& taken() const { return taken_; }

  private:
    void SkipEmpty() {
        while (next_ < sizes_.size() && sizes_[next_] == 0) {
            ++next_;
        }
    }

    // Short messages can share their content with others, so the next expected index is
    // tried first, then a later one not yet taken, then an earlier one.
    void Classify(std::uint16_t n, Outcome* o) {
        const Bytes got(buf_.begin(), buf_.begin() + n);
        std::size_t j = 0;
        bool found = false;
        if (next_ < sizes_.size() && sizes_[next_] == n && MessageContent(peer_, next_, n) == got) {
            j = next_;
            found = true;
        } else {
            const auto [first, last] = index_.equal_range(Fingerprint(got.data(), n));
            int best = 3;  // 0: untaken after next_, 1: untaken before it, 2: taken
            for (auto it = first; it != last; ++it) {
                const std::size_t k = it->second;
                if (sizes_[k] != n || MessageContent(peer_, k, n) != got) {
                    continue;
                }
                const int rank = taken_[k] > 0 ? 2 : k > next_ ? 0 : 1;
                if (rank < best || (rank == best && (rank == 0 ? k < j : k > j))) {
                    best = rank;
                    j = k;
                    found = true;
                }
            }
        }
        if (!found) {
            ++o->damaged;
            return;
        }
        if (taken_[j]++ > 0) {
            ++o->duplicated;
            ++o->out_of_order;
        } else if (j < next_) {
            ++o->reordered;
            ++o->out_of_order;
        } else {
            if (j > next_) {
                ++o->skipped;
                ++o->out_of_order;
            }
            ++o->delivered;
            o->bytes_delivered += n;
            next_ = j + 1;
            SkipEmpty();
        }
    }

    int peer_;
    std::vector<std::uint16_t> sizes_;
    std::vector<std::uint16_t> taken_;
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
    std::size_t next_ = 0;  // the lowest index above every one taken, empty ones passed over
    Bytes buf_ = Bytes(8192);
};

// The sending half: puts messages in order and keeps track of which ones were seen
// acknowledged. STATUS_TX_PENDING clearing acknowledges everything put so far, whether the
// peer took it or reset the link under it: a caller cannot tell the two apart.
class Outbox {
  public:
    explicit Outbox(const Plan& plan)
        : plan_(plan), flags_(plan.out_sizes.size(), 0), resend_(plan.out_sizes.size(), 0) {}

    void Put(Outcome* o) {
        while (next_ < plan_.out_sizes.size()) {
            if (plan_.one_outstanding && (get_status() & STATUS_TX_PENDING) != 0) {
                return;
            }
            if (!have_current_) {
                current_ = MessageContent(plan_.side, next_, plan_.out_sizes[next_]);
                have_current_ = true;
            }
            if (put_message(current_.data(), static_cast<std::uint16_t>(current_.size())) != 0) {
                return;
            }
            ++o->sent;
            if (resend_[next_] != 0) {
                ++o->resent_after_failure;
                flags_[next_] |= Ledger::kResent;
                resend_[next_] = 0;
            }
            ++next_;
            have_current_ = false;
        }
    }

    // A peer's RESET emptied the transmit ring: whatever was not seen acknowledged went
    // with it, though the status will say it was delivered.
    void DroppedByPeerReset() {
        for (std::size_t i = first_unacknowledged_; i < next_; ++i) {
            flags_[i] |= Ledger::kDroppedByPeerReset;
        }
    }

    void Acknowledged() {
        for (; first_unacknowledged_ < next_; ++first_unacknowledged_) {
            flags_[first_unacknowledged_] |= Ledger::kAcknowledged;
        }
    }

    // After a reported failure and the reset that follows it, what was not seen
    // acknowledged goes again.
    void SendAgainUnacknowledged() {
        for (std::size_t i = first_unacknowledged_; i < next_; ++i) {
            resend_[i] = 1;
        }
        next_ = first_unacknowledged_;
        have_current_ = false;
    }

    void StopSending() { stopped_ = true; }
    bool AllAcknowledged() const {
        return !stopped_ && first_unacknowledged_ == plan_.out_sizes.size();
    }
    const std::vector<std::uint8_t>& flags() const { return flags_; }

  private:
    const Plan& plan_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint8_t> resend_;
    std::size_t next_ = 0;
    std::size_t first_unacknowledged_ = 0;
    Bytes current_;
    bool have_current_ = false;
    bool stopped_ = false;
};

void RunEndpoint(const std::string& path, const Plan& plan, const Line& line, int ctl_in,
                 int ctl_out) {
    Outcome o;
    testing_support::FastClock fast(plan.clock_factor,
                                    testing_support::FastClock::Pace::Throughout);
    vexcom::set_clock(&fast);
    Control control;
    control.in = ctl_in;
    TxBuffer tx{1.0 / line.bytes_per_second(), line.tx_buffer_bytes, &control};
    if (line.baud > 0) {
        vexcom::set_wire_tap(BufferedWrite, &tx);
        if (line.reports_queue) {
            vexcom::set_output_queue_probe(BufferedBytes, &tx);
        }
    }
    o.opened = comm_open_str(path.c_str(), 57600) == 0;
    if (o.opened) {
        // Settle the reset handshake before anything is sent.
        const double settle_end = WallSeconds() + 3.0;
        while ((get_status() & STATUS_TX_PENDING) != 0 && WallSeconds() < settle_end) {
            DriveAndWait(control);
        }
    }
    WriteAll(ctl_out, &kReady, 1);
    for (;;) {
        char c = 0;
        if (o.opened) {
            c = DriveAndWait(control);
        } else if (!ReadAll(ctl_in, &c, 1, 15000)) {
            c = kStop;
        }
        if (c == kGo) {
            break;
        }
        if (c == kStop) {
            comm_close();
            return;
        }
    }

    Inbox inbox(plan);
    Outbox outbox(plan);
    bool done = false;
    bool reported = false;
    bool peer_done = false;
    const double start_wall = WallSeconds();
    const double start_cpu = CpuSeconds();
    auto finish = [&] {
        o.exchange_seconds = WallSeconds() - start_wall;
        o.cpu_seconds = CpuSeconds() - start_cpu;
    };
    char c = 0;
    while (o.opened) {
        if (!o.link_failed || plan.recover) {
            outbox.Put(&o);
        }
        const std::uint32_t resets_dropping = vexcom::g_link.resets_dropping_data;
        c = DriveAndWait(control);
        if (vexcom::g_link.resets_dropping_data != resets_dropping) {
            outbox.DroppedByPeerReset();
        }
        if (c == kPeerDone) {
            peer_done = true;
        } else if (c == kEnd || c == kStop) {
            break;
        }
        inbox.Take(&o);
        const std::uint16_t status = get_status();
        // An endpoint that does not recover counts its one failure and stops sending.
        if ((status & STATUS_LINK_FAILED) != 0 && (plan.recover || !o.link_failed)) {
            o.link_failed = true;
            ++o.link_failures;
            if (!plan.recover) {
                outbox.StopSending();
                done = true;
            } else {
                if ((status & STATUS_TX_PENDING) == 0) {
                    outbox.Acknowledged();  // only a heartbeat went unanswered
                }
                comm_reset();
                outbox.SendAgainUnacknowledged();
            }
        } else if ((status & STATUS_TX_PENDING) == 0) {
            outbox.Acknowledged();
        }
        if (!done && outbox.AllAcknowledged() &&
            (inbox.AllTaken() || (plan.recover && peer_done))) {
            o.all_done = true;
            done = true;
        }
        if (done && !reported) {
            reported = true;
            finish();
            WriteAll(ctl_out, &kDone, 1);
        }
    }
    if (!o.opened) {
        WriteAll(ctl_out, &kDone, 1);
        while (c != kEnd && c != kStop && ReadAll(control.in, &c, 1, 60000)) {
        }
    }
    // Whatever was acknowledged is in the receive ring by now: take it, drive nothing more.
    inbox.Take(&o);
    if (!done) {
        o.timed_out = o.opened;
        finish();
    }
    get_statistics(&o.stats);
    WriteAll(ctl_out, &o, sizeof o);
    WriteAll(ctl_out, outbox.flags().data(), outbox.flags().size());
    WriteAll(ctl_out, inbox.taken().data(), inbox.taken().size() * sizeof(std::uint16_t));
    // Stay until the coordinator lets go.
    while (c != kStop) {
        c = control.Take();
        if (c == 0 && !ReadAll(control.in, &c, 1, 60000)) {
            break;
        }
    }
    comm_close();
}

pid_t StartEndpoint(const std::string& path, const Plan& plan, const Line& line, int* to_child,
                    int* from_child) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        RunEndpoint(path, plan, line, down[0], up[1]);
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    *to_child = down[1];
    *from_child = up[0];
    return pid;
}

// Waits for an endpoint child to finish; one that is stuck is killed.
void ReapChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    const double end = WallSeconds() + kExitWaitSeconds;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (WallSeconds() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        ::poll(nullptr, 0, 10);
    }
}

struct Decoded {
    Bytes frame;  // L, control, payload, checksum
    bool good;
    std::size_t first;  // the start byte's place in the line stream
    std::size_t last;   // the checksum's last line byte
};

std::vector<Decoded> Decode(const Bytes& line) {
    std::vector<Decoded> out;
    Bytes cur;
    std::size_t index = 0;
    std::size_t end = 0;
    std::size_t first = 0;
    bool escape = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        std::uint8_t b = line[at];
        if (b == 0x24) {
            index = 0;
        }
        if (escape) {
            escape = false;
            b = b == 0xFE ? 0x24 : b == 0x22 ? 0xAA : b;
        } else if (b == 0xAA) {
            escape = true;
            continue;
        }
        if (index == 0) {
            if (b == 0x24) {
                cur.clear();
                index = 1;
                first = at;
            }
            continue;
        }
        cur.push_back(b);
        if (index == 1) {
            index = 2;
            end = b + 2u;
            if (b < 2 || b > 254) {
                index = 0;
            }
            continue;
        }
        if (++index == end) {
            std::uint8_t sum = 0;
            for (std::size_t i = 1; i < cur.size(); ++i) {
                sum = static_cast<std::uint8_t>(sum + cur[i]);
            }
            out.push_back({cur, sum == 0, first, at});
            index = 0;
        }
    }
    return out;
}

bool IsData(const Decoded& d) {
    const std::uint8_t cls = d.frame[1] & 0xE0;
    return d.good && (cls == 0x80 || cls == 0xC0);
}

// Data and heartbeats: numbered frames that wait for an acknowledgement.
bool IsSequenced(const Decoded& d) {
    return IsData(d) || (d.good && (d.frame[1] & 0xE0) == 0xE0);
}

}  // namespace

bool NoiseModel::Pass(std::uint8_t b, Bytes* out) {
    if (noise_.drop_rate > 0 && chance_(rng_) < noise_.drop_rate) {
        ++dropped_;
        return false;
    }
    bool intact = true;
    if (noise_.flip_rate > 0 && chance_(rng_) < noise_.flip_rate) {
        ++flipped_;
        b = static_cast<std::uint8_t>(b ^ (1u << (rng_() % 8)));
        intact = false;
    }
    out->push_back(b);
    if (noise_.insert_rate > 0 && chance_(rng_) < noise_.insert_rate) {
        ++inserted_;
        out->push_back(static_cast<std::uint8_t>(rng_()));
        intact = false;
    }
    return intact;
}

Relay::Relay(int master_a, int master_b, const Noise& noise, bool record, double bytes_per_second)
    : fd_{master_a, master_b},
      record_(record),
      byte_seconds_(bytes_per_second > 0 ? 1.0 / bytes_per_second : 0),
      model_{NoiseModel(noise), NoiseModel(Noise{noise.drop_rate, noise.flip_rate, noise.seed + 1,
                                                 noise.insert_rate})} {
    for (int fd : fd_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (::pipe(stop_pipe_) != 0) {
        stop_pipe_[0] = stop_pipe_[1] = -1;
    }
    thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
    Stop();
    for (int fd : stop_pipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void Relay::Stop() {
    if (thread_.joinable()) {
        const char c = 0;
        WriteAll(stop_pipe_[1], &c, 1);
        thread_.join();
    }
}

void Relay::Run() {
    struct Timed {
        std::uint8_t byte;
        double due;  // when its last bit has crossed the line
    };
    std::deque<Timed> on_line[2];  // read from side d, on its way to the other side
    Bytes due[2];                  // arrived at the other side, to be written to it
    double line_free_at[2] = {0, 0};
    bool open[2] = {true, true};
    std::uint8_t chunk[4096];
    Bytes passed;
    for (;;) {
        double now = WallSeconds();
        double wait = -1;  // seconds to the next byte due; -1: none on the line
        for (int d = 0; d < 2; ++d) {
            while (!on_line[d].empty() && on_line[d].front().due <= now) {
                due[d].push_back(on_line[d].front().byte);
                on_line[d].pop_front();
            }
            if (!on_line[d].empty()) {
                const double w = on_line[d].front().due - now;
                wait = wait < 0 ? w : std::min(wait, w);
            }
        }
        // Finer than poll()'s milliseconds: a byte lasts 174 us at 57600 baud.
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(wait);
        timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
        pollfd p[3] = {};
        for (int d = 0; d < 2; ++d) {
            p[d].fd = open[d] ? fd_[d] : -1;
            // Always read, as a line would: a sender never waits for a receiver that has
            // stopped. Write to side d what the other side sent.
            p[d].events = static_cast<short>(POLLIN | (due[1 - d].empty() ? 0 : POLLOUT));
        }
        p[2] = {stop_pipe_[0], POLLIN, 0};
        if (::ppoll(p, 3, wait < 0 ? nullptr : &timeout, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[2].revents != 0) {
            return;
        }
        now = WallSeconds();
        for (int d = 0; d < 2; ++d) {
            if ((p[d].revents & POLLIN) != 0) {
                const ssize_t r = ::read(fd_[d], chunk, sizeof chunk);
                for (ssize_t i = 0; i < r; ++i) {
                    double when = now;
                    if (byte_seconds_ > 0) {
                        line_free_at[d] = std::max(line_free_at[d], now) + byte_seconds_;
                        when = line_free_at[d];
                    }
                    dir_[d].bytes++;
                    passed.clear();
                    if (noisy_) {
                        model_[d].Pass(chunk[i], &passed);
                    } else {
                        passed.push_back(chunk[i]);
                    }
                    for (std::uint8_t b : passed) {
                        on_line[d].push_back({b, when});
                    }
                    if (record_) {
                        dir_[d].in.push_back(chunk[i]);
                        dir_[d].in_time.push_back(now);
                        dir_[d].out.insert(dir_[d].out.end(), passed.begin(), passed.end());
                        dir_[d].out_time.insert(dir_[d].out_time.end(), passed.size(), when);
                    }
                }
            } else if ((p[d].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                open[d] = false;
            }
            Bytes& q = due[1 - d];
            if (!q.empty() && (p[d].revents & POLLOUT) != 0) {
                const ssize_t w = ::write(fd_[d], q.data(), q.size());
                if (w > 0) {
                    q.erase(q.begin(), q.begin() + w);
                }
            }
        }
        for (int d = 0; d < 2; ++d) {
            dir_[d].dropped = model_[d].dropped();
            dir_[d].flipped = model_[d].flipped();
            dir_[d].inserted = model_[d].inserted();
        }
    }
}

Bytes MessageContent(int side, std::size_t index, std::uint16_t size) {
    std::mt19937 rng(static_cast<std::uint32_t>(side * 1000003 + index * 7919 + size));
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

void PlanExchange(Plan* a, Plan* b, std::uint16_t size, std::size_t count, bool both_ways) {
    a->side = 0;
    a->out_sizes.assign(count, size);
    a->in_sizes.clear();
    *b = *a;
    b->side = 1;
    b->out_sizes.clear();
    b->in_sizes = a->out_sizes;
    if (both_ways) {
        b->out_sizes = a->out_sizes;
        a->in_sizes = a->out_sizes;
    }
}

Reconciled Reconcile(const Ledger& sender, const Ledger& receiver) {
    Reconciled r;
    const std::size_t n = std::min(sender.out.size(), receiver.taken.size());
    for (std::size_t i = 0; i < n; ++i) {
        if ((sender.out[i] & Ledger::kAcknowledged) != 0 && receiver.taken[i] == 0) {
            ++r.lost;
            if ((sender.out[i] & Ledger::kDroppedByPeerReset) != 0) {
                ++r.dropped_by_peer_reset;
            }
        }
        if ((sender.out[i] & Ledger::kResent) != 0 && receiver.taken[i] > 1) {
            r.duplicated_after_resend += receiver.taken[i] - 1u;
        }
    }
    return r;
}

bool RunPair(const Plan& plan_a, const Plan& plan_b, const Noise& noise, bool record,
             PairRun* result) {
    PairSetup setup;
    setup.noise = noise;
    setup.record = record;
    return RunPair(plan_a, plan_b, setup, result);
}

bool RunPair(const Plan& plan_a, const Plan& plan_b, const PairSetup& setup, PairRun* result) {
    // A child that has already gone must not take the coordinator down with it.
    ::signal(SIGPIPE, SIG_IGN);
    testing_support::PtyPair pty_a;
    testing_support::PtyPair pty_b;
    const Plan* plan[2] = {&plan_a, &plan_b};
    Outcome* outcome[2] = {&result->a, &result->b};
    Ledger* ledger[2] = {&result->a_ledger, &result->b_ledger};
    int to[2] = {-1, -1};
    int from[2] = {-1, -1};
    pid_t pid[2];
    pid[0] = StartEndpoint(pty_a.slave_path(), plan_a, setup.line, &to[0], &from[0]);
    pid[1] = StartEndpoint(pty_b.slave_path(), plan_b, setup.line, &to[1], &from[1]);
    bool ok = pid[0] > 0 && pid[1] > 0;
    {
        // Started after the forks: the children carry no copy of its thread.
        Relay relay(pty_a.master(), pty_b.master(), setup.noise, setup.record,
                    setup.line.bytes_per_second());
        for (int i = 0; i < 2 && ok; ++i) {
            char c = 0;
            ok = ReadAll(from[i], &c, 1, 10000) && c == kReady;
        }
        if (ok) {
            relay.EnableNoise();
            for (int i = 0; i < 2; ++i) {
                WriteAll(to[i], &kGo, 1);
            }
            result->go_time = WallSeconds();
            const double deadline =
                result->go_time + std::max(plan_a.deadline_ms, plan_b.deadline_ms) / 1000.0;
            // Each endpoint says when it has finished; the other hears of it, since one
            // that recovers from failures cannot know otherwise that nothing more is coming.
            bool done[2] = {false, false};
            while (!(done[0] && done[1])) {
                const int left = static_cast<int>(std::ceil((deadline - WallSeconds()) * 1e3));
                pollfd p[2] = {{done[0] ? -1 : from[0], POLLIN, 0},
                               {done[1] ? -1 : from[1], POLLIN, 0}};
                if (left <= 0 || ::poll(p, 2, left) <= 0) {
                    break;
                }
                for (int i = 0; i < 2; ++i) {
                    char c = 0;
                    if ((p[i].revents & (POLLIN | POLLHUP)) == 0) {
                        continue;
                    }
                    if (::read(from[i], &c, 1) != 1 || c != kDone) {
                        ok = false;
                        done[0] = done[1] = true;
                        break;
                    }
                    done[i] = true;
                    WriteAll(to[1 - i], &kPeerDone, 1);
                }
            }
            result->end_time = WallSeconds();
            for (int i = 0; i < 2; ++i) {
                WriteAll(to[i], &kEnd, 1);
            }
            for (int i = 0; i < 2 && ok; ++i) {
                ledger[i]->out.assign(plan[i]->out_sizes.size(), 0);
                ledger[i]->taken.assign(plan[i]->in_sizes.size(), 0);
                ok =
                    ReadAll(from[i], outcome[i], sizeof *outcome[i], kReportWaitMs) &&
                    ReadAll(from[i], ledger[i]->out.data(), ledger[i]->out.size(), kReportWaitMs) &&
                    ReadAll(from[i], ledger[i]->taken.data(),
                            ledger[i]->taken.size() * sizeof(std::uint16_t), kReportWaitMs);
            }
        }
        for (int i = 0; i < 2; ++i) {
            WriteAll(to[i], &kStop, 1);
            ::close(to[i]);
        }
        for (int i = 0; i < 2; ++i) {
            ReapChild(pid[i]);
            ::close(from[i]);
        }
        relay.Stop();
        result->a_to_b = relay.a_to_b();
        result->b_to_a = relay.b_to_a();
    }
    return ok;
}

Census CountFrames(const Bytes& sent, const Bytes& received) {
    std::set<Bytes> clean;
    for (const Decoded& d : Decode(sent)) {
        if (d.good) {
            clean.insert(d.frame);
        }
    }
    Census c;
    for (const Decoded& d : Decode(received)) {
        ++c.frames;
        if (!d.good) {
            ++c.caught;
        } else if (clean.count(d.frame) != 0) {
            ++c.intact;
        } else {
            ++c.escaped;
        }
    }
    return c;
}

LineAccount AccountLine(const RelayDirection& dir, const RelayDirection& back, double from,
                        double to, double bytes_per_second) {
    LineAccount a;
    const double byte_seconds = 1.0 / bytes_per_second;
    a.capacity = (to - from) * bytes_per_second;
    auto inside = [&](double t) { return t > from && t <= to; };

    // Line time taken, by what the bytes were.
    const std::vector<Decoded> frames = Decode(dir.out);
    std::vector<bool> in_frame(dir.out.size(), false);
    double busy = 0;
    for (const Decoded& d : frames) {
        if (!inside(dir.out_time[d.last])) {
            continue;
        }
        const double line_bytes = static_cast<double>(d.last - d.first + 1);
        std::fill(in_frame.begin() + static_cast<long>(d.first),
                  in_frame.begin() + static_cast<long>(d.last) + 1, true);
        busy += line_bytes;
        if (IsData(d)) {
            ++a.data_frames;
            a.payload += static_cast<double>(d.frame.size()) - 3;  // L, control, checksum
            a.framing += 4;
            a.escapes += line_bytes - static_cast<double>(d.frame.size()) - 1;
        } else {
            a.other += line_bytes;
        }
    }
    for (std::size_t i = 0; i < dir.out.size(); ++i) {
        if (!in_frame[i] && inside(dir.out_time[i])) {
            a.stray += 1;
            busy += 1;
        }
    }

    // Idle time, in slots of one byte's time: whether numbered frames were waiting for
    // their acknowledgement then. A frame waits from its first byte until an ACK covering
    // it has crossed the other way.
    const std::size_t slots = static_cast<std::size_t>(std::max(0.0, a.capacity));
    if (slots == 0) {
        return a;
    }
    auto slot_of = [&](double t) {
        const double s = std::floor((t - from) / byte_seconds);
        return static_cast<std::size_t>(std::clamp(s, 0.0, static_cast<double>(slots)));
    };
    std::vector<bool> used(slots, false);
    for (std::size_t i = 0; i < dir.out.size(); ++i) {
        if (inside(dir.out_time[i])) {
            used[std::min(slot_of(dir.out_time[i] - byte_seconds), slots - 1)] = true;
        }
    }
    struct Event {
        double at;
        int change;  // +1 a data frame goes out; -n an ACK takes n off
    };
    std::vector<Event> events;
    std::deque<std::uint8_t> waiting;  // numbers of data frames not yet acknowledged
    std::vector<Decoded> acks;
    for (const Decoded& d : Decode(back.out)) {
        if (d.good && (d.frame[1] & 0xE0) == 0x00) {
            acks.push_back(d);
        }
    }
    // ACKs up to a time act on the frames sent before it, as ack_through does.
    std::size_t next_ack = 0;
    auto ack_until = [&](double t) {
        for (; next_ack < acks.size() && back.out_time[acks[next_ack].last] <= t; ++next_ack) {
            const std::uint8_t n = acks[next_ack].frame[1] & 0x1F;
            int taken = 0;
            while (!waiting.empty() && ((waiting.front() - n + 15) & 0x1F) < 16) {
                waiting.pop_front();
                ++taken;
            }
            if (taken > 0) {
                events.push_back({back.out_time[acks[next_ack].last], -taken});
            }
        }
    };
    for (const Decoded& d : frames) {
        if (!IsSequenced(d)) {
            continue;
        }
        const double start = dir.out_time[d.first] - byte_seconds;
        ack_until(start);
        waiting.push_back(d.frame[1] & 0x1F);
        events.push_back({start, +1});
    }
    ack_until(to);
    std::vector<int> change(slots + 1, 0);
    for (const Event& e : events) {
        change[slot_of(e.at)] += e.change;
    }
    std::size_t idle = 0;
    std::size_t idle_acking = 0;
    int outstanding = 0;
    for (std::size_t s = 0; s < slots; ++s) {
        outstanding += change[s];
        if (!used[s]) {
            ++idle;
            idle_acking += outstanding > 0 ? 1 : 0;
        }
    }
    const double idle_total = std::max(0.0, a.capacity - busy);
    a.idle_acking = idle > 0 ? idle_total * static_cast<double>(idle_acking) / idle : 0;
    a.idle_other = idle_total - a.idle_acking;
    return a;
}

}  // namespace link_testing
