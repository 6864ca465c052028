#include "cli/report.h"

#include "cli/cli_args.h"
#include "cli/commands.h"

namespace orvel::cli {

std::string DumpJson(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Report::Report(const Io& io) : out_(io.out), err_(io.err), json_(io.json) {}

void Report::Success(const std::string& text) {
    if (json_) {
        messages_.push_back(text);
    } else {
        Print(out_, text);
    }
}

void Report::Failure(const std::string& text) {
    if (json_) {
        Print(err_, DumpJson({{"type", "failure"}, {"message", text}}));
    } else {
        Print(err_, text);
    }
}

void Report::Warning(const std::string& text) {
    if (json_) {
        Print(err_, DumpJson({{"type", "warning"}, {"message", text}}));
    } else {
        Print(err_, text);
    }
}

void Report::Outcome(const orvel::Outcome& out, std::FILE* successes) {
    for (const ShownMessage& m : out.messages) {
        switch (m.role) {
            case MessageRole::Success:
                if (json_ || successes == nullptr) {
                    Success(m.text);
                } else {
                    Print(successes, m.text);
                }
                break;
            case MessageRole::Warning:
                Warning(m.text);
                break;
            case MessageRole::Failure:
                Failure(m.text);
                break;
        }
    }
    if (!out.ok && out.messages.empty() && !out.detail.empty()) {
        Failure("orvel-cli: " + out.detail);
    }
}

int Report::End(bool ok) {
    if (json_) {
        nlohmann::ordered_json doc = {{"ok", ok}};
        for (auto& [key, value] : doc_.items()) {
            doc[key] = value;
        }
        doc["messages"] = messages_;
        Print(out_, DumpJson(doc, 2));
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace orvel::cli
