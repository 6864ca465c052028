#include "link_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>

#include "link_state.h"

namespace link_testing {

namespace {

constexpr char kReady = 'R';
constexpr char kGo = 'G';
constexpr char kStop = 'S';
constexpr int kServiceMs = 5;  // longest wait between two drives of the link
constexpr double kExitWaitSeconds = 5.0;

double WallNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double CpuNow() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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
    const double deadline = WallNow() + timeout_ms / 1000.0;
    while (n > 0) {
        const int left = static_cast<int>((deadline - WallNow()) * 1000);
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

// Drives the link once; when that took in no frame, waits for port input or a control
// byte, at most kServiceMs. Returns the control byte that arrived, or 0.
char DriveAndWait(int ctl_in) {
    const std::uint32_t frames_before = vexcom::g_link.link_statistics.frames_received;
    link_timer();
    read_buffer();
    const bool progress = vexcom::g_link.link_statistics.frames_received != frames_before;
    pollfd p[2] = {{vexcom::g_link.port.fd(), POLLIN, 0}, {ctl_in, POLLIN, 0}};
    if (::poll(p, 2, progress ? 0 : kServiceMs) > 0 && (p[1].revents & POLLIN)) {
        char c = 0;
        if (::read(ctl_in, &c, 1) == 1) {
            return c;
        }
        return kStop;  // the coordinator has gone
    }
    return 0;
}

// put_message sends nothing for an empty message, so the peer never sees one.
void SkipEmpty(const Plan& plan, std::size_t* next_in) {
    while (*next_in < plan.in_sizes.size() && plan.in_sizes[*next_in] == 0) {
        ++*next_in;
    }
}

void TakeMessages(const Plan& plan, std::vector<std::uint8_t>& buf, std::size_t* next_in,
                  Outcome* o) {
    for (;;) {
        SkipEmpty(plan, next_in);
        const std::uint16_t size = get_message_size();
        if (size == 0xFFFF || (size & 0x8000) != 0) {
            return;
        }
        const std::uint16_t n = get_message(buf.data(), static_cast<std::uint16_t>(buf.size()));
        if (n == 0xFFFF) {
            return;
        }
        const Bytes got(buf.begin(), buf.begin() + n);
        const int peer = 1 - plan.side;
        if (*next_in < plan.in_sizes.size() &&
            got == MessageContent(peer, *next_in, plan.in_sizes[*next_in])) {
            ++o->delivered;
            o->bytes_delivered += n;
            ++*next_in;
            continue;
        }
        bool known = false;
        for (std::size_t j = 0; j < plan.in_sizes.size() && !known; ++j) {
            if (plan.in_sizes[j] == n && got == MessageContent(peer, j, plan.in_sizes[j])) {
                known = true;
                if (j > *next_in) {
                    *next_in = j + 1;
                }
            }
        }
        ++(known ? o->out_of_order : o->damaged);
    }
}

void RunEndpoint(const std::string& path, const Plan& plan, int ctl_in, int ctl_out) {
    Outcome o;
    FastClock fast(plan.clock_factor);
    vexcom::set_clock(&fast);
    o.opened = comm_open_str(path.c_str(), 57600) == 0;
    if (o.opened) {
        // Settle the reset handshake before anything is sent.
        const double settle_end = WallNow() + 3.0;
        while ((get_status() & STATUS_TX_PENDING) != 0 && WallNow() < settle_end) {
            DriveAndWait(ctl_in);
        }
    }
    WriteAll(ctl_out, &kReady, 1);
    for (;;) {
        char c = 0;
        if (o.opened) {
            c = DriveAndWait(ctl_in);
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

    std::vector<std::uint8_t> buf(8192);
    std::size_t next_out = 0;
    std::size_t next_in = 0;
    Bytes current;
    bool have_current = false;
    const double start_wall = WallNow();
    const double start_cpu = CpuNow();
    const double deadline = start_wall + plan.deadline_ms / 1000.0;
    while (o.opened) {
        while (next_out < plan.out_sizes.size()) {
            if (plan.one_outstanding && (get_status() & STATUS_TX_PENDING) != 0) {
                break;
            }
            if (!have_current) {
                current = MessageContent(plan.side, next_out, plan.out_sizes[next_out]);
                have_current = true;
            }
            if (put_message(current.data(), static_cast<std::uint16_t>(current.size())) != 0) {
                break;
            }
            ++o.sent;
            ++next_out;
            have_current = false;
        }
        if (DriveAndWait(ctl_in) == kStop) {
            break;
        }
        TakeMessages(plan, buf, &next_in, &o);
        SkipEmpty(plan, &next_in);
        const std::uint16_t status = get_status();
        if ((status & STATUS_LINK_FAILED) != 0) {
            o.link_failed = true;
            break;
        }
        if (next_out == plan.out_sizes.size() && (status & STATUS_TX_PENDING) == 0 &&
            next_in >= plan.in_sizes.size()) {
            o.all_done = true;
            break;
        }
        if (WallNow() > deadline) {
            o.timed_out = true;
            break;
        }
    }
    o.exchange_seconds = WallNow() - start_wall;
    o.cpu_seconds = CpuNow() - start_cpu;
    get_statistics(&o.stats);
    WriteAll(ctl_out, &o, sizeof o);

    // Keep answering the peer until the coordinator ends the run.
    while (o.opened && DriveAndWait(ctl_in) != kStop) {
        TakeMessages(plan, buf, &next_in, &o);
    }
    comm_close();
}

pid_t StartEndpoint(const std::string& path, const Plan& plan, int* to_child, int* from_child) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        RunEndpoint(path, plan, down[0], up[1]);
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
    const double end = WallNow() + kExitWaitSeconds;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (WallNow() > end) {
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
};

std::vector<Decoded> Decode(const Bytes& line) {
    std::vector<Decoded> out;
    Bytes cur;
    std::size_t index = 0;
    std::size_t end = 0;
    bool escape = false;
    for (std::uint8_t b : line) {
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
            out.push_back({cur, sum == 0});
            index = 0;
        }
    }
    return out;
}

}  // namespace

bool NoiseModel::Pass(std::uint8_t b, Bytes* out) {
    if (noise_.drop_rate > 0 && chance_(rng_) < noise_.drop_rate) {
        ++dropped_;
        return false;
    }
    if (noise_.flip_rate > 0 && chance_(rng_) < noise_.flip_rate) {
        ++flipped_;
        out->push_back(static_cast<std::uint8_t>(b ^ (1u << (rng_() % 8))));
        return false;
    }
    out->push_back(b);
    return true;
}

Relay::Relay(int master_a, int master_b, const Noise& noise, bool record)
    : fd_{master_a, master_b},
      record_(record),
      model_{NoiseModel(noise),
             NoiseModel(Noise{noise.drop_rate, noise.flip_rate, noise.seed + 1})} {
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
    Bytes pending[2];
    bool open[2] = {true, true};
    std::uint8_t chunk[4096];
    for (;;) {
        pollfd p[3] = {};
        for (int d = 0; d < 2; ++d) {
            p[d].fd = open[d] ? fd_[d] : -1;
            // Always read, as a line would: a sender never waits for a receiver that has
            // stopped. Write to side d what the other side sent.
            p[d].events = static_cast<short>(POLLIN | (pending[1 - d].empty() ? 0 : POLLOUT));
        }
        p[2] = {stop_pipe_[0], POLLIN, 0};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[2].revents != 0) {
            return;
        }
        for (int d = 0; d < 2; ++d) {
            if ((p[d].revents & POLLIN) != 0) {
                const ssize_t r = ::read(fd_[d], chunk, sizeof chunk);
                for (ssize_t i = 0; i < r; ++i) {
                    const std::size_t before = pending[d].size();
                    dir_[d].bytes++;
                    if (noisy_) {
                        model_[d].Pass(chunk[i], &pending[d]);
                    } else {
                        pending[d].push_back(chunk[i]);
                    }
                    if (record_) {
                        dir_[d].in.push_back(chunk[i]);
                        dir_[d].out.insert(dir_[d].out.end(),
                                           pending[d].begin() + static_cast<long>(before),
                                           pending[d].end());
                    }
                }
            } else if ((p[d].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                open[d] = false;
            }
            Bytes& q = pending[1 - d];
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

bool RunPair(const Plan& plan_a, const Plan& plan_b, const Noise& noise, bool record,
             PairRun* result) {
    // A child that has already gone must not take the coordinator down with it.
    ::signal(SIGPIPE, SIG_IGN);
    testing_support::PtyPair pty_a;
    testing_support::PtyPair pty_b;
    int to[2] = {-1, -1};
    int from[2] = {-1, -1};
    pid_t pid[2];
    pid[0] = StartEndpoint(pty_a.slave_path(), plan_a, &to[0], &from[0]);
    pid[1] = StartEndpoint(pty_b.slave_path(), plan_b, &to[1], &from[1]);
    bool ok = pid[0] > 0 && pid[1] > 0;
    {
        // Started after the forks: the children carry no copy of its thread.
        Relay relay(pty_a.master(), pty_b.master(), noise, record);
        for (int i = 0; i < 2 && ok; ++i) {
            char c = 0;
            ok = ReadAll(from[i], &c, 1, 10000) && c == kReady;
        }
        if (ok) {
            relay.EnableNoise();
            for (int i = 0; i < 2; ++i) {
                WriteAll(to[i], &kGo, 1);
            }
            const int wait_ms = std::max(plan_a.deadline_ms, plan_b.deadline_ms) + 10000;
            ok = ReadAll(from[0], &result->a, sizeof result->a, wait_ms) &&
                 ReadAll(from[1], &result->b, sizeof result->b, wait_ms);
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

}  // namespace link_testing
