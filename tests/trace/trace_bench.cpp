// Benchmark, not a pass/fail test: what the wire trace costs a transfer. The Base Station
// software write (paced to 115200 baud by orvel-basesim, and unpaced over the bare
// pseudo-terminal) and the Out Station firmware write (paced to 57600 baud by orvel-outsim,
// traced by the link library's own recorder) each run with the trace off, on to a file, and
// on to a FIFO whose reader takes only 20 KB/s. Prints the transfer's wall time against the
// run without a trace, the trace's size and the events it lost: a slow sink costs events,
// never the transfer's time.
//
// Each run is a child process of this program (`--child ROAD FILE`), which switches the
// trace on the way orvel-cli --trace does, so that the link library's recorder starts afresh.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basestation/channel.h"
#include "basestation/direct_port.h"
#include "basestation/send.h"
#include "firmware/worker.h"
#include "tests/support/bench_clock.h"
#include "tests/support/child_process.h"
#include "tests/support/image_builder.h"
#include "tests/support/quiet_frontend.h"
#include "tests/support/timed_write.h"
#include "tests/support/worker_sink.h"
#include "trace/wire_trace.h"
#include "wire/basestation.h"

namespace {

using testing_support::ChildProcess;

// --- Child: one transfer --------------------------------------------------------------------

struct Transfer {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
};

// The Base Station software write: link check, opening, then the timed block transfer.
Transfer BaseWrite(const std::string& sim_args, const std::string& source) {
    Transfer t;
    std::vector<std::string> args;
    std::istringstream in(sim_args);
    for (std::string a; in >> a;) {
        args.push_back(a);
    }
    ChildProcess sim(ORVEL_BASESIM_PATH, args);
    const std::string device = sim.Device(10000);
    if (device.empty()) {
        std::fprintf(stderr, "orvel-basesim: %s\n", sim.err().c_str());
        return t;
    }
    orvel::DirectPort port;
    std::array<std::uint8_t, orvel::wire::NAME_FIELD_SIZE> field{};
    orvel::BuildNameField("bench.bin", &field, nullptr);
    if (!port.Open(device) || !port.InitialiseBaseLink()) {
        std::fprintf(stderr, "base station: %s\n", port.LastError().c_str());
        return t;
    }
    orvel::PortChannel link(port);
    orvel::WriteStoreOpening(link, orvel::wire::CMD_WRITE_SOFTWARE, field);
    testing_support::QuietFrontEnd fe;
    std::int32_t code = -1;
    const double wall0 = testing_support::WallSeconds();
    const double cpu0 = testing_support::CpuSeconds();
    t.ok = orvel::SendFile(link, fe, source, &code);
    t.cpu = testing_support::CpuSeconds() - cpu0;
    t.wall = testing_support::WallSeconds() - wall0;
    port.Close();
    return t;
}

// The Out Station firmware write through the worker and libvexcom.so.
Transfer OutWrite(const std::string& image) {
    using namespace orvel::firmware;
    Transfer t;
    ChildProcess sim(ORVEL_OUTSIM_PATH, {"--quiet", "--pace-baud", "57600", "--record-delay", "2",
                                         "--erase-delay", "100", "--reply-delay", "20"});
    const std::string device = sim.Device(10000);
    if (device.empty()) {
        std::fprintf(stderr, "orvel-outsim: %s\n", sim.err().c_str());
        return t;
    }
    outstation_testing::RecordingSink sink;
    CCommsSession session;
    COutStationWorker worker(session, WorkerEnv{orvel::trans::VexcomLink(), serial::DefaultClock(),
                                                sink, OutStationTimings{}});
    std::string error;
    if (!worker.Start(device, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return t;
    }
    const outstation_testing::TimedWrite w =
        outstation_testing::TimeFirmwareWrite(session, sink, image);
    t.ok = w.ok;
    t.wall = w.wall;
    t.cpu = w.cpu;
    worker.Stop(false);
    return t;
}

// argv: --child base|out TRACE|- SIM_ARGS|IMAGE [SOURCE]. Prints "RESULT ok wall cpu" as soon
// as the transfer has ended, then stops the program's recorder and prints "STOP seconds".
int Child(char** argv) {
    const std::string road = argv[2];
    const std::string trace = argv[3];
    if (trace != "-" && !serial::wire_trace::StartForProgram(trace)) {
        return 2;
    }
    const Transfer t = road == "base" ? BaseWrite(argv[4], argv[5]) : OutWrite(argv[4]);
    std::printf("RESULT %d %.6f %.6f\n", t.ok ? 1 : 0, t.wall, t.cpu);
    std::fflush(stdout);
    const double stop0 = testing_support::WallSeconds();
    const serial::wire_trace::StopReport r = serial::wire_trace::Stop();
    std::printf("STOP %.6f %s\n", testing_support::WallSeconds() - stop0, r.error.c_str());
    std::fflush(stdout);
    return t.ok ? 0 : 1;
}

// --- Parent: sinks and the table ------------------------------------------------------------

// Sums the "lost N events" lines of trace text fed in pieces.
class LostCounter {
  public:
    void Feed(const char* p, std::size_t n) {
        bytes_ += n;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] != '\n') {
                if (line_.size() < 64) {
                    line_ += p[i];
                }
                continue;
            }
            const std::size_t at = line_.find(" lost ");
            if (at != std::string::npos) {
                lost_ += std::strtoull(line_.c_str() + at + 6, nullptr, 10);
            }
            line_.clear();
        }
    }
    std::uint64_t lost() const { return lost_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    std::string line_;
    std::uint64_t lost_ = 0;
    std::uint64_t bytes_ = 0;
};

// A FIFO read at about 20 KB/s (1 KiB every 50 ms) until told to drain at full speed. It holds
// a write end of its own while the writers come and go, so it never sees a hang-up early.
class SlowReader {
  public:
    static constexpr std::size_t kPiece = 1024;
    static constexpr int kPauseMs = 50;

    explicit SlowReader(const std::string& path) {
        ::mkfifo(path.c_str(), 0600);
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        hold_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowReader() { Finish(); }

    void DrainFast() {
        std::lock_guard<std::mutex> lock(m_);
        fast_ = true;
        cv_.notify_all();
    }
    // The writers are gone: read the rest and stop.
    void Finish() {
        DrainFast();
        if (hold_ >= 0) {
            ::close(hold_);
            hold_ = -1;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    const LostCounter& counter() const { return counter_; }

  private:
    void Run() {
        char buf[1 << 16];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 200);
            bool fast = false;
            {
                std::lock_guard<std::mutex> lock(m_);
                fast = fast_;
            }
            const ssize_t n = ::read(fd_, buf, fast ? sizeof buf : kPiece);
            if (n == 0) {
                return;  // every write end closed, ours included
            }
            if (n < 0) {
                continue;  // nothing yet
            }
            counter_.Feed(buf, static_cast<std::size_t>(n));
            if (!fast) {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait_for(lock, std::chrono::milliseconds(kPauseMs), [this] { return fast_; });
            }
        }
    }

    int fd_ = -1;
    int hold_ = -1;
    std::mutex m_;
    std::condition_variable cv_;
    bool fast_ = false;
    LostCounter counter_;
    std::thread thread_;
};

struct Row {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    double stop = 0;
    std::uint64_t lost = 0;
    std::uint64_t bytes = 0;
};

enum class Sink { Off, File, Fifo };

Row RunChild(const std::string& self, const std::string& dir, const std::string& road, Sink sink,
             const std::vector<std::string>& args) {
    Row row;
    std::string trace = "-";
    std::unique_ptr<SlowReader> reader;
    if (sink == Sink::File) {
        trace = dir + "/" + road + ".trace";
        std::filesystem::remove(trace);
    } else if (sink == Sink::Fifo) {
        trace = dir + "/" + road + ".fifo";
        std::filesystem::remove(trace);
        reader = std::make_unique<SlowReader>(trace);
    }
    std::vector<std::string> child_args = {"--child", road, trace};
    child_args.insert(child_args.end(), args.begin(), args.end());
    ChildProcess child(self, child_args);
    const std::string result = child.FirstLine(300000);
    if (reader) {
        reader->DrainFast();  // the transfer is over: only the flush is left
    }
    const int status = child.Wait(300000);
    if (reader) {
        reader->Finish();
        row.lost = reader->counter().lost();
        row.bytes = reader->counter().bytes();
    } else if (sink == Sink::File) {
        std::ifstream in(trace, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        LostCounter c;
        c.Feed(text.data(), text.size());
        row.lost = c.lost();
        row.bytes = c.bytes();
    }
    int ok = 0;
    if (std::sscanf(result.c_str(), "RESULT %d %lf %lf", &ok, &row.wall, &row.cpu) != 3) {
        std::fprintf(stderr, "%s: no result (%s)\n%s", road.c_str(), result.c_str(),
                     child.err().c_str());
        return row;
    }
    const std::size_t stop_at = child.out().find("STOP ");
    if (stop_at != std::string::npos) {
        row.stop = std::strtod(child.out().c_str() + stop_at + 5, nullptr);
    }
    row.ok = ok == 1 && status == 0;
    return row;
}

void PrintRows(const char* what, const Row (&rows)[3]) {
    static const char* kSinks[] = {"off", "file", "FIFO 20 KB/s"};
    for (int i = 0; i < 3; ++i) {
        const Row& r = rows[i];
        const double ratio = rows[0].wall > 0 ? r.wall / rows[0].wall : 0;
        char bytes[32] = "-";
        char lost[32] = "-";
        if (i > 0) {
            std::snprintf(bytes, sizeof bytes, "%llu", static_cast<unsigned long long>(r.bytes));
            std::snprintf(lost, sizeof lost, "%llu", static_cast<unsigned long long>(r.lost));
        }
        std::printf("%-40s %-13s %9.3f %8.3f %9.1f%% %12s %10s %8.3f %s\n", i == 0 ? what : "",
                    kSinks[i], r.wall, ratio, r.wall > 0 ? 100 * r.cpu / r.wall : 0.0, bytes, lost,
                    r.stop, r.ok ? "ok" : "FAILED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--child") {
        return Child(argv);
    }
    // --quick: small transfers, a smoke run for the test suite.
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // The simulators pace the line with timed sleeps; the default 50 us timer slack would add
    // to every turn-around. Children inherit it.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    ::unsetenv(serial::wire_trace::kFileVariable);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    char tmpl[] = "/tmp/orvel-trace-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/store");

    const std::size_t paced_size = quick ? 8 * 1024 : 64 * 1024;
    const std::size_t unpaced_size = quick ? 64 * 1024 : 1024 * 1024;
    auto write_file = [&](const std::string& name, std::size_t size) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i * 31 + 7);
        }
        std::ofstream(dir + "/" + name, std::ios::binary) << data;
        return dir + "/" + name;
    };
    const std::string paced_file = write_file("paced.bin", paced_size);
    const std::string unpaced_file = write_file("unpaced.bin", unpaced_size);

    fwtest::ImageLayout l;
    const int per_section = quick ? 30 : 150;
    l.count1 = per_section;
    l.count2 = per_section;
    for (int i = 0; i < per_section; ++i) {
        fwtest::Bytes d(40);
        for (int k = 0; k < 40; ++k) {
            d[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i + k);
        }
        l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, d)});
        l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, d)});
    }
    const fwtest::Bytes img = fwtest::BuildImage(l);
    const std::string image = dir + "/bench.zfw";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));

    struct Scenario {
        std::string what;
        std::string road;
        std::vector<std::string> args;
    };
    const std::string store = "--store " + dir + "/store";
    const Scenario scenarios[] = {
        {"Base Station write " + std::to_string(paced_size / 1024) + " KiB, 115200 baud",
         "base",
         {"--pace 115200 " + store, paced_file}},
        {"Base Station write " + std::to_string(unpaced_size / 1024) + " KiB, unpaced pty",
         "base",
         {store, unpaced_file}},
        {"Out Station firmware " + std::to_string(2 * per_section) + " records, 57600",
         "out",
         {image}},
    };
    std::printf("%-40s %-13s %9s %8s %10s %12s %10s %8s\n", "transfer", "trace", "wall (s)",
                "vs off", "cpu/wall", "trace bytes", "lost", "stop (s)");
    // The machine is shared: each figure is the fastest of a few rounds, run in turn so that
    // a busy moment does not land on one kind of sink only.
    const int rounds = quick ? 1 : 3;
    int status = 0;
    for (const Scenario& s : scenarios) {
        Row best[3];
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 3; ++i) {
                const Row r = RunChild(self, dir, s.road, static_cast<Sink>(i), s.args);
                status |= r.ok ? 0 : 1;
                if (round == 0 || r.wall < best[i].wall) {
                    const std::uint64_t lost = std::max(best[i].lost, r.lost);
                    best[i] = r;
                    best[i].lost = lost;
                } else {
                    best[i].lost = std::max(best[i].lost, r.lost);
                }
            }
        }
        PrintRows(s.what.c_str(), best);
    }
    std::printf(
        "\nwall: the fastest of %d rounds. vs off: against the same transfer without a trace.\n"
        "stop: how long"
        " the program's recorder took to write out what it held once the transfer had ended\n"
        "(the FIFO's reader drains at full speed from then on). lost: events dropped because the\n"
        "buffer was full, as the trace's own lost lines count them (the most in any round).\n",
        rounds);
    std::filesystem::remove_all(dir);
    return status;
}
