#include "tests/faults/fault_campaign.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cli/cli_args.h"
#include "serial/serial_port.h"
#include "tests/support/child_process.h"
#include "tests/support/image_builder.h"

namespace faults {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fwtest::Bytes;
using testing_support::ChildProcess;

namespace {

// Long enough for any operation to give up on a silent line by itself; past it the program
// counts as hung.
constexpr int kHangLimitMs = 90000;
// How long the simulator holds still while a signal is delivered.
constexpr int kSignalPauseMs = 600;
// How long the operator watches a wait with a limit of minutes before pressing Ctrl-C.
constexpr int kOperatorPatienceMs = 20000;
// A silent Out Station listens again only once the line has been quiet this long.
constexpr int kSilenceEndsMs = 15000;
// Longer than a signal case's pause (the simulator may still send what was due after it) and
// than the Base Station simulator's quiet time that ends a broken dialogue.
constexpr int kSettleMs = kSignalPauseMs + 400;

const std::map<Op, const char*> kOpNames = {
    {Op::List, "list"},
    {Op::Import, "import"},
    {Op::WriteSoftware, "write-software"},
    {Op::WriteSoftwareList, "write-software-list"},
    {Op::WriteFirmware, "write-firmware"},
    {Op::ReadVersions, "read-versions"},
    {Op::OutReadVersions, "out-read-versions"},
    {Op::OutWriteFirmware, "out-write-firmware"},
};

bool OutStation(Op op) {
    return op == Op::OutReadVersions || op == Op::OutWriteFirmware;
}

bool IsSignal(Fault f) {
    return f == Fault::SigInt || f == Fault::SigTerm || f == Fault::SigHup;
}

int SignalOf(Fault f) {
    return f == Fault::SigInt ? SIGINT : f == Fault::SigTerm ? SIGTERM : SIGHUP;
}

int MsLeft(Clock::time_point end) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
}

// Collects the children's output for ms.
void PumpFor(std::initializer_list<ChildProcess*> children, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (MsLeft(end) > 0) {
        ChildProcess::PumpAll(children, MsLeft(end));
    }
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 37 + seed);
    }
    return b;
}

void Put(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

Bytes Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Six records in the first section and three in the second: each stage has a start, a
// middle and an end, and the image spans a dozen blocks on the Base Station's line.
Bytes Image() {
    fwtest::ImageLayout s;
    s.version = "FAULTS 1.0";
    s.count1 = 6;
    for (int i = 0; i < 6; ++i) {
        s.section1 =
            fwtest::Cat({s.section1, fwtest::Record(2, Pattern(40, static_cast<std::uint8_t>(i)))});
    }
    s.count2 = 3;
    for (int i = 0; i < 2; ++i) {
        s.section2 = fwtest::Cat(
            {s.section2, fwtest::Record(2, Pattern(20, static_cast<std::uint8_t>(9 + i)))});
    }
    s.section2 = fwtest::Cat({s.section2, fwtest::Record(8, {0, 0, 0})});
    return fwtest::BuildImage(s);
}

// Every file under a folder with its contents, hidden ones included.
using Snapshot = std::map<std::string, Bytes>;
Snapshot Take(const std::string& folder) {
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) {
            s[fs::relative(e.path(), folder).string()] = Get(e.path().string());
        }
    }
    return s;
}

// The scratch folders of one case: what the equipment offers and keeps, and the PC's side.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/orvel-faults-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) {
            root = tmpl;
        }
        serve = root + "/serve";
        store = root + "/store";
        pc = root + "/pc";
        dest = pc + "/imports";
        fs::create_directories(serve);
        fs::create_directories(dest);
        Put(serve + "/data.bin", Pattern(480, 1));  // ten blocks
        Put(serve + "/notes.txt", Pattern(60, 2));
        Put(dest + "/data.bin", Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'});
        Put(pc + "/app.bin", Pattern(480, 3));
        Put(pc + "/tables.bin", Pattern(240, 4));
        const std::string list = pc + "/app.bin\n" + pc + "/tables.bin\n";
        Put(pc + "/update.ftl", Bytes(list.begin(), list.end()));
        Put(pc + "/image.zfw", Image());
    }
    ~Scratch() {
        if (!keep) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
    bool keep = false;
    std::string root, serve, store, pc, dest;
};

std::vector<std::string> CliArgs(Op op, const Scratch& s) {
    switch (op) {
        case Op::List:
            return {"list"};
        case Op::Import:
            return {"--yes", "import", "0", "--to", s.dest};
        case Op::WriteSoftware:
            return {"write-software", s.pc + "/app.bin"};
        case Op::WriteSoftwareList:
            return {"write-software", s.pc + "/update.ftl"};
        case Op::WriteFirmware:
            return {"--yes", "write-firmware", s.pc + "/image.zfw"};
        case Op::ReadVersions:
            return {"read-versions"};
        case Op::OutReadVersions:
            return {"outstation", "read-versions"};
        case Op::OutWriteFirmware:
            return {"outstation", "write-firmware", s.pc + "/image.zfw"};
    }
    return {};
}

std::vector<std::string> SimArgs(const Case& c, const Scratch& s) {
    const char* kinds[] = {"hangup", "silence", "garbage"};
    std::string fault_arg = IsSignal(c.fault)
                                ? "pause@" + c.point + ":" + std::to_string(kSignalPauseMs)
                                : std::string(kinds[static_cast<int>(c.fault)]) + "@" + c.point;
    if (OutStation(c.op)) {
        return {"--fault", fault_arg};
    }
    return {"--serve",
            s.serve,
            "--store",
            s.store,
            "--export-delay",
            "50",
            "--version-statuses",
            "25:10,25:10,0:10",
            "--firmware-statuses",
            "25:50,25:50,25:50,0:50",
            "--fault",
            fault_arg};
}

// The log line the simulator writes when the fault fires.
std::string FiredText(const Case& c) {
    const char* kinds[] = {"hangup", "silence", "garbage"};
    const std::string kind = IsSignal(c.fault) ? "pause" : kinds[static_cast<int>(c.fault)];
    const std::string point = c.point.find('#') == std::string::npos ? c.point + "#1" : c.point;
    return "fault " + kind + " at " + point;
}

std::string FirstLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            return line;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

// The operation really did its work: the only case where a success may be reported.
bool ResultComplete(Op op, const Scratch& s, const ChildProcess& cli, const std::string& sim_log) {
    switch (op) {
        case Op::List:
            return cli.out().find("data.bin") != std::string::npos &&
                   cli.out().find("notes.txt") != std::string::npos;
        case Op::Import:
            return Get(s.dest + "/data.bin") == Get(s.serve + "/data.bin");
        case Op::WriteSoftware:
            return Get(s.store + "/app.bin") == Get(s.pc + "/app.bin");
        case Op::WriteSoftwareList:
            return Get(s.store + "/app.bin") == Get(s.pc + "/app.bin") &&
                   Get(s.store + "/tables.bin") == Get(s.pc + "/tables.bin");
        case Op::WriteFirmware:
            return Get(s.store + "/image.zfw") == Get(s.pc + "/image.zfw") &&
                   sim_log.find("firmware status 0") != std::string::npos;
        case Op::ReadVersions:
            return cli.out() ==
                   "Boot Sector: BS-BOOT 1.02\nFirmware: BS-FW 3.41\nSoftware: BS-SW 2.70\n";
        case Op::OutReadVersions:
            return cli.out() == "Firmware: V1.05.C - OS-MAIN - DSP-4\nBoot Loader: V2.10\n";
        case Op::OutWriteFirmware:
            return sim_log.find("record 3 stage 1") != std::string::npos &&
                   sim_log.find("record 6 stage 2") != std::string::npos;
    }
    return false;
}

// Compares the PC's files with how they were; an import that succeeded has replaced its
// destination with the equipment's file.
bool FilesIntact(Op op, bool succeeded, const Scratch& s, const Snapshot& before,
                 std::string* note) {
    Snapshot expected = before;
    if (op == Op::Import && succeeded) {
        expected["imports/data.bin"] = Get(s.serve + "/data.bin");
    }
    const Snapshot now = Take(s.pc);
    for (const auto& [name, data] : now) {
        if (expected.count(name) == 0) {
            *note = "left " + name;
            return false;
        }
        if (expected.at(name) != data) {
            *note = "changed " + name;
            return false;
        }
    }
    for (const auto& [name, data] : expected) {
        if (now.count(name) == 0) {
            *note = "lost " + name;
            return false;
        }
    }
    return true;
}

}  // namespace

const char* OpName(Op op) {
    return kOpNames.at(op);
}

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::HangUp:
            return "hangup";
        case Fault::Silence:
            return "silence";
        case Fault::Garbage:
            return "garbage";
        case Fault::SigInt:
            return "SIGINT";
        case Fault::SigTerm:
            return "SIGTERM";
        case Fault::SigHup:
            return "SIGHUP";
    }
    return "?";
}

std::string CaseName(const Case& c) {
    return std::string(OpName(c.op)) + "/" + c.phase + "/" + FaultName(c.fault);
}

std::vector<Case> AllCases() {
    struct PhaseRow {
        Op op;
        const char* phase;
        const char* point;
        // The faults of this phase that run in a second or so and go into the test suite.
        std::vector<Fault> quick;
        bool long_wait = false;
        bool unchecked = false;
    };
    // Two files are served (data.bin: ten blocks; notes.txt), so a listing has four records;
    // an import lists first, so its own command is the second one. The transfer list holds
    // app.bin (ten blocks) and tables.bin (five). The image has six records in section 1 and
    // three in section 2; the Out Station's first stage programs section 2, its second
    // section 1. On the Base Station's line the image spans a dozen blocks.
    const PhaseRow rows[] = {
        {Op::List, "before first byte", "command#1", {}},
        {Op::List, "between records", "list-record#2", {}},
        // Neither size nor name records carry a check: noise in them is taken as a listing.
        {Op::List, "mid-record", "list-mid-record#3", {Fault::HangUp}, false, true},
        {Op::List, "last record", "list-record#4", {}, false, true},
        {Op::Import, "before first byte", "command#2", {}},
        {Op::Import, "mid-block", "export-mid-block#2", {Fault::HangUp}},
        {Op::Import, "between blocks", "export-block#4", {Fault::SigHup}},
        {Op::Import, "end block", "export-end#1", {}},
        {Op::WriteSoftware, "link check", "link-check#1", {}},
        {Op::WriteSoftware, "before first byte", "command#1", {}},
        {Op::WriteSoftware, "mid-block", "mid-block#2", {}},
        {Op::WriteSoftware, "between blocks", "block#3", {Fault::HangUp}},
        {Op::WriteSoftware, "end block", "end-block#1", {}},
        {Op::WriteSoftwareList, "2nd file first byte", "command#2", {}},
        {Op::WriteSoftwareList, "2nd file mid-block", "mid-block#13", {}},
        {Op::WriteSoftwareList, "2nd file end block", "end-block#2", {}},
        {Op::WriteFirmware, "before first byte", "command#1", {}},
        {Op::WriteFirmware, "mid-block", "mid-block#2", {}},
        {Op::WriteFirmware, "between blocks", "block#3", {}},
        {Op::WriteFirmware, "end block", "end-block#1", {}},
        // The wait for the result allows minutes of silence; words outside the status table
        // are passed over.
        {Op::WriteFirmware, "verification", "status#1", {Fault::HangUp}, true},
        {Op::WriteFirmware, "final status", "status#4", {}, true},
        {Op::ReadVersions, "before first byte", "command#1", {}},
        {Op::ReadVersions, "status words", "version-status#2", {Fault::HangUp}},
        // The version block carries no check: noise in it is text.
        {Op::ReadVersions, "mid-block", "version-block#1", {}, false, true},
        {Op::OutReadVersions, "before first byte", "request-version#1", {Fault::SigHup}},
        {Op::OutReadVersions, "mid-reply", "mid-reply#1", {}},
        {Op::OutReadVersions, "routing", "request-routing#1", {}},
        {Op::OutReadVersions, "DSP handshake", "handshake#1", {}},
        {Op::OutReadVersions, "DSP version", "boot-version#1", {}},
        {Op::OutWriteFirmware, "before first byte", "request-charger#1", {}},
        {Op::OutWriteFirmware, "charger reply", "reply-charger#1", {Fault::HangUp}},
        {Op::OutWriteFirmware, "routing", "request-routing#1", {}},
        {Op::OutWriteFirmware, "stage 1 handshake", "handshake#1", {}},
        {Op::OutWriteFirmware, "stage 1 erase", "stage1-erase#1", {}},
        {Op::OutWriteFirmware, "stage 1 mid-record", "stage1-mid-record#2", {}},
        {Op::OutWriteFirmware, "stage 1 between records", "stage1-record#2", {}},
        {Op::OutWriteFirmware, "stage 1 last record", "stage1-record#3", {}},
        {Op::OutWriteFirmware, "stage 2 handshake", "handshake#2", {}},
        {Op::OutWriteFirmware, "stage 2 erase", "stage2-erase#1", {}},
        {Op::OutWriteFirmware, "stage 2 between records", "stage2-record#3", {}},
        {Op::OutWriteFirmware, "stage 2 last record", "stage2-record#6", {}},
    };
    std::vector<Case> cases;
    for (const PhaseRow& row : rows) {
        for (Fault f : {Fault::HangUp, Fault::Silence, Fault::Garbage, Fault::SigInt,
                        Fault::SigTerm, Fault::SigHup}) {
            const bool quick = std::find(row.quick.begin(), row.quick.end(), f) != row.quick.end();
            const bool line_fault = f == Fault::Silence || f == Fault::Garbage;
            cases.push_back({row.op, row.phase, row.point, f, quick, row.long_wait && line_fault,
                             row.unchecked && f == Fault::Garbage});
        }
    }
    return cases;
}

Result RunCase(const Case& c, const Programs& programs) {
    Result r;
    const auto started = Clock::now();
    Scratch s;
    const Snapshot before = Take(s.pc);
    const bool out_station = OutStation(c.op);

    ChildProcess sim(out_station ? programs.outsim : programs.basesim, SimArgs(c, s));
    std::string device;
    const auto ready_by = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < ready_by && sim.running()) {
        const std::size_t nl = sim.out().find('\n');
        if (nl != std::string::npos) {
            if (sim.out().rfind("DEVICE ", 0) == 0) {
                device = sim.out().substr(7, nl - 7);
            }
            break;
        }
        ChildProcess::PumpAll({&sim}, MsLeft(ready_by));
    }
    if (device.empty()) {
        r.verdict = "FAIL: simulator did not start: " + FirstLine(sim.err());
        return r;
    }

    std::vector<std::string> args{"--port", device};
    for (const std::string& a : CliArgs(c.op, s)) {
        args.push_back(a);
    }
    ChildProcess cli(programs.cli, args, testing_support::ChildOptions().Cwd(s.pc).OwnGroup());
    const std::string fired = FiredText(c);
    bool signalled = false;
    const auto hang_at = Clock::now() + std::chrono::milliseconds(kHangLimitMs);
    Clock::time_point give_up_at = Clock::time_point::max();
    while (cli.running() && Clock::now() < hang_at) {
        ChildProcess::PumpAll({&cli, &sim}, MsLeft(hang_at));
        if (!r.reached && sim.err().find(fired) != std::string::npos) {
            r.reached = true;
            if (c.long_wait) {
                give_up_at = Clock::now() + std::chrono::milliseconds(kOperatorPatienceMs);
            }
        }
        if (r.reached && IsSignal(c.fault) && !signalled) {
            // The simulator is holding still at the phase: the signal lands inside it.
            cli.Signal(SignalOf(c.fault));
            signalled = true;
        }
        if (!signalled && Clock::now() >= give_up_at) {
            cli.Signal(SIGINT);
            signalled = true;
            r.stopped_by_us = true;
        }
    }
    r.finished = !cli.running();
    cli.Kill();
    cli.Collect();
    if (WIFEXITED(cli.status())) {
        r.exit_code = WEXITSTATUS(cli.status());
    } else if (WIFSIGNALED(cli.status())) {
        r.signal = WTERMSIG(cli.status());
    }
    r.message = FirstLine(cli.err());
    // A process of its group that outlived it (the group's id is the program's own).
    if (::kill(-cli.pid(), 0) == 0) {
        r.leftovers = true;
        ::kill(-cli.pid(), SIGKILL);
    }
    ChildProcess::PumpAll({&sim}, 0);
    r.reached = r.reached || sim.err().find(fired) != std::string::npos;

    const bool hung_up = c.fault == Fault::HangUp && r.reached;
    if (!hung_up) {
        // At once: a port still held shows here, before anything could let go of it.
        serial::SerialPort second;
        r.port_released = second.Open(device) ? 1 : 0;
        second.Close();
    }
    if (!hung_up && r.port_released == 1) {
        // The equipment may still be mid-dialogue, sending what nobody reads any more. A real
        // adapter drops that while the port is closed; a pseudo-terminal keeps it for the
        // next opener. So, once the equipment has had time to give up on the dialogue, the
        // queue is emptied as reopening a real device would.
        PumpFor({&sim}, kSettleMs);
        serial::SerialPort settle;
        if (settle.Open(device)) {
            settle.Purge();
            settle.Close();
        }
    }

    const bool complete = ResultComplete(c.op, s, cli, sim.err());
    r.files_intact = FilesIntact(c.op, r.exit_code == 0 && complete, s, before, &r.files_note);

    if (!hung_up && r.port_released == 1) {
        if (out_station && (c.fault == Fault::Silence || c.fault == Fault::Garbage)) {
            const auto until = Clock::now() + std::chrono::milliseconds(kSilenceEndsMs);
            while (sim.err().find("silence ends") == std::string::npos && Clock::now() < until) {
                ChildProcess::PumpAll({&sim}, MsLeft(until));
            }
        }
        std::vector<std::string> again{"--trace", s.root + "/follow.trace", "--port", device,
                                       "read-versions"};
        if (out_station) {
            again.insert(again.end() - 1, "outstation");
        }
        ChildProcess follow(programs.cli, again,
                            testing_support::ChildOptions().Cwd(s.pc).OwnGroup());
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (follow.running() && Clock::now() < until) {
            ChildProcess::PumpAll({&follow, &sim}, MsLeft(until));
        }
        follow.Kill();
        r.line_usable = WIFEXITED(follow.status()) && WEXITSTATUS(follow.status()) == 0 ? 1 : 0;
        if (r.line_usable == 0) {
            r.line_note = FirstLine(follow.err());
        }
    }

    // The verdict: the first thing that went wrong.
    const bool signal_expected = IsSignal(c.fault) && r.signal == SignalOf(c.fault);
    // The status a failure must end with: 128 + the signal that stopped the operation (Ctrl-C
    // when the operator gave up), else the equipment's or the line's.
    const int wanted = IsSignal(c.fault) ? orvel::cli::kExitSignalBase + SignalOf(c.fault)
                       : r.stopped_by_us ? orvel::cli::kExitSignalBase + SIGINT
                                         : orvel::cli::kExitEquipment;
    if (!r.reached) {
        r.verdict = "FAIL: fault not reached";
    } else if (!r.finished) {
        r.verdict = "FAIL: hung";
    } else if (!r.files_intact) {
        r.verdict = "FAIL: data lost (" + r.files_note + ")";
    } else if (r.leftovers) {
        r.verdict = "FAIL: process left behind";
    } else if (r.port_released == 0) {
        r.verdict = "FAIL: port still held";
    } else if (r.signal != 0 && !signal_expected) {
        r.verdict = "FAIL: died of signal " + std::to_string(r.signal);
    } else if (r.exit_code == 0 && !complete && c.unchecked) {
        r.ok = true;
        r.verdict = "ok: noise taken as data (the protocol has no check here)";
    } else if (r.exit_code == 0 && !complete) {
        r.verdict = "FAIL: success reported without the result";
    } else if (r.exit_code > 0 && r.message.empty()) {
        r.verdict = "FAIL: failed without a message";
    } else if (r.exit_code > 0 && r.exit_code != wanted) {
        r.verdict =
            "FAIL: exit status " + std::to_string(r.exit_code) + ", not " + std::to_string(wanted);
    } else if (r.line_usable == 0) {
        r.verdict = "FAIL: line unusable afterwards (" + r.line_note + ")";
    } else {
        r.ok = true;
        r.verdict =
            r.stopped_by_us ? "ok: still waiting within its limit; Ctrl-C stopped it" : "ok";
    }
    if (!r.ok && std::getenv("ORVEL_FAULTS_KEEP") != nullptr) {
        // For a look at what happened: both programs' output beside the case's files.
        ChildProcess::PumpAll({&sim}, 0);
        Put(s.root + "/sim.err", Bytes(sim.err().begin(), sim.err().end()));
        Put(s.root + "/cli.err", Bytes(cli.err().begin(), cli.err().end()));
        s.keep = true;
        r.verdict += " [kept in " + s.root + "]";
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return r;
}

namespace {
std::string Cut(const std::string& s, std::size_t n) {
    return s.size() <= n ? s : s.substr(0, n - 3) + "...";
}
const char* YesNo(int v) {
    return v < 0 ? "n/a" : v ? "yes" : "NO";
}
}  // namespace

void PrintHeader(std::FILE* f) {
    std::fprintf(f, "%-20s %-24s %-8s %-58s %-7s %-6s %-6s %-10s %-6s %5s  %s\n", "case", "phase",
                 "fault", "message", "exit", "files", "port", "leftovers", "line", "secs",
                 "verdict");
}

void PrintRow(std::FILE* f, const Case& c, const Result& r) {
    std::string exit = r.signal != 0      ? "sig " + std::to_string(r.signal)
                       : r.exit_code >= 0 ? std::to_string(r.exit_code)
                                          : "-";
    std::fprintf(f, "%-20s %-24s %-8s %-58s %-7s %-6s %-6s %-10s %-6s %5.1f  %s\n", OpName(c.op),
                 Cut(c.phase, 24).c_str(), FaultName(c.fault),
                 Cut(r.message.empty() ? "-" : r.message, 58).c_str(), exit.c_str(),
                 r.files_intact ? "intact" : "LOST", YesNo(r.port_released),
                 r.leftovers ? "YES" : "none", YesNo(r.line_usable), r.seconds, r.verdict.c_str());
    std::fflush(f);
}

}  // namespace faults
