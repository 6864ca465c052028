// The fault campaign's quick cases: a hang-up, garbage or a signal at one phase of each
// operation, judged as scripts/faults.sh judges the whole table.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "tests/faults/fault_campaign.h"

namespace faults {
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << CaseName(c);
}
}  // namespace faults

namespace {

std::vector<faults::Case> QuickCases() {
    std::vector<faults::Case> quick;
    for (const faults::Case& c : faults::AllCases()) {
        if (c.quick) {
            quick.push_back(c);
        }
    }
    return quick;
}

class FaultCase : public testing::TestWithParam<faults::Case> {};

TEST_P(FaultCase, LosesNothingAndSaysWhy) {
    const faults::Case& c = GetParam();
    const faults::Result r =
        faults::RunCase(c, faults::Programs{ORVEL_CLI_PATH, ORVEL_BASESIM_PATH, ORVEL_OUTSIM_PATH});
    EXPECT_TRUE(r.ok) << faults::CaseName(c) << ": " << r.verdict << "\n  message: " << r.message
                      << "\n  exit " << r.exit_code << " signal " << r.signal;
}

INSTANTIATE_TEST_SUITE_P(Quick, FaultCase, testing::ValuesIn(QuickCases()),
                         [](const testing::TestParamInfo<faults::Case>& info) {
                             std::string name = faults::CaseName(info.param);
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
