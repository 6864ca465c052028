// quiet_frontend.h: a front end that records nothing, answers No and never aborts, for runs
// where only the line matters and recording would cost time or memory (fuzzing, benchmarks).
#pragma once

#include <cstdint>
#include <string>

#include "basestation/frontend.h"

namespace testing_support {

class QuietFrontEnd final : public orvel::IFrontEnd {
  public:
    void SetStatus(const std::string&) override {}
    void ProgressSetRange(std::int32_t, std::int32_t) override {}
    void ProgressSetPos(std::int32_t) override {}
    void ProgressSetStep(std::int32_t) override {}
    void ProgressStepIt() override {}
    void PumpMessages() override {}
    bool AbortRequested() override { return false; }
    void EnableControls() override {}
    void DisableControls() override {}
    void SetSending(bool, const std::string&) override {}
    void SetReceiving(bool, const std::string&) override {}
    void ShowMessage(const std::string&, const std::string&, orvel::MsgIcon) override {}
    bool AskYesNo(const std::string&, const std::string&, orvel::MsgIcon) override { return false; }
};

}  // namespace testing_support
