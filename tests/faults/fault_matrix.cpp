// fault_matrix: runs the fault campaign and prints its table, one row per case as it ends.
// Usage: fault_matrix [--quick] [--only TEXT] [--cli PATH] [--basesim PATH] [--outsim PATH]
// Exits 1 when any case failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/faults/fault_campaign.h"

// Options are read in full before the first case starts, so a bad one ends the run with status 2
// and no table. The chosen cases then run one at a time in table order, and each row is printed
// before the next case begins.
int main(int argc, char** argv) {
    faults::Programs programs{ORVEL_CLI_PATH, ORVEL_BASESIM_PATH, ORVEL_OUTSIM_PATH};
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so "--only --quick"
        // searches for the text "--quick".
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fault_matrix: %s needs a value\n", a.c_str());
                return false;
            }
            *v = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--quick") {
            quick = true;
        } else if (a == "--only") {
            ok = value(&only);
        } else if (a == "--cli") {
            ok = value(&programs.cli);
        } else if (a == "--basesim") {
            ok = value(&programs.basesim);
        } else if (a == "--outsim") {
            ok = value(&programs.outsim);
        } else {
            std::fprintf(stderr,
                         "usage: fault_matrix [--quick] [--only TEXT] [--cli PATH] "
                         "[--basesim PATH] [--outsim PATH]\n");
            return 2;
        }
        if (!ok) {
            return 2;
        }
    }
    int tried = 0;
    int failed = 0;
    int lost = 0;
    faults::PrintHeader(stdout);
    for (const faults::Case& c : faults::AllCases()) {
        // Both filters must pass: "--quick --only import/" leaves just the quick import cases. The
        // text is matched case-sensitively anywhere in the CaseName.
        if ((quick && !c.quick) ||
            (!only.empty() && faults::CaseName(c).find(only) == std::string::npos)) {
            continue;
        }
        const faults::Result r = faults::RunCase(c, programs);
        faults::PrintRow(stdout, c, r);
        ++tried;
        failed += r.ok ? 0 : 1;
        // A subset of failed, since RunCase never passes a case whose files changed.
        lost += r.files_intact ? 0 : 1;
    }
    std::printf("\n%d cases tried, %d failed, %d lost data\n", tried, failed, lost);
    // A filter that matches nothing also ends with 0.
    return failed == 0 ? 0 : 1;
}
