// fault_campaign.h: faults aimed at each phase of each operation of both roads: the real
// orvel-cli against the simulator programs on pseudo-terminals, the simulator cutting the
// line, falling silent or sending garbage at the phase, or holding still there while the
// program gets SIGINT, SIGTERM or SIGHUP. Each case is judged on what an operator and the PC
// are left with: the message and exit status, the files on the PC, the port, stray
// processes and whether the line still works. One table serves the test suite (its quick
// cases) and scripts/faults.sh (all of them).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace faults {

enum class Op {
    List,
    Import,
    WriteSoftware,      // one file
    WriteSoftwareList,  // a transfer list of two files
    WriteFirmware,
    ReadVersions,
    OutReadVersions,
    OutWriteFirmware,
};

enum class Fault { HangUp, Silence, Garbage, SigInt, SigTerm, SigHup };

struct Case {
    Op op;
    std::string phase;  // as the table names it
    std::string point;  // the simulator's PHASE#N
    Fault fault;
    bool quick;  // a second or so: part of the test suite
    // Silence or garbage here meets a deliberately long limit (minutes): the campaign plays
    // the operator who gives up and presses Ctrl-C, and expects a clean stop.
    bool long_wait = false;
    // The protocol carries no check for what arrives here: garbage is taken as data and
    // cannot be told from it. Reported, not failed, as long as nothing on the PC suffers.
    bool unchecked = false;
};

struct Programs {
    std::string cli;
    std::string basesim;
    std::string outsim;
};

struct Result {
    bool reached = false;   // the simulator played the fault
    bool finished = false;  // the program ended by itself (no hang)
    int exit_code = -1;     // when it exited
    int signal = 0;         // when a signal ended it
    std::string message;    // the first line it printed on stderr
    bool files_intact = true;
    std::string files_note;
    int port_released = -1;      // -1: not asked (the line is gone)
    bool leftovers = false;      // a process of its group outlived it
    bool stopped_by_us = false;  // a long wait ended with the operator's Ctrl-C
    int line_usable = -1;        // a follow-up operation succeeded; -1: not asked
    std::string line_note;       // the follow-up's first line on stderr when it failed
    bool ok = false;
    std::string verdict;
    double seconds = 0;
};

std::vector<Case> AllCases();
const char* OpName(Op op);
const char* FaultName(Fault fault);
// "import/mid-block/hangup": unique, usable as a test name once non-alphanumerics go.
std::string CaseName(const Case& c);

Result RunCase(const Case& c, const Programs& programs);

void PrintHeader(std::FILE* f);
void PrintRow(std::FILE* f, const Case& c, const Result& r);

}  // namespace faults
