/*
 * Gathers what a command says and turns it into output and an exit status. Plain texts are printed
 * at once; with --json, failures and warnings go to stderr at once, while successes and failures
 * are also kept for the one document that End writes. A command therefore fills doc() and gives
 * its Cause before End, and calls End once, directly or through Stopped or Usage.
 */
#include "cli/report.h"

#include "cli/commands.h"
#include "cmdline/option_table.h"

namespace orvel::cli {

std::string DumpJson(const nlohmann::ordered_json& value, int indent) {
    // The library's default handler throws on invalid UTF-8; this one writes a replacement
    // character.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Report::Report(const Io& io, Command command)
    : out_(io.out), err_(io.err), json_(io.json), stop_signal_(io.stop_signal), command_(command) {}

void Report::Success(const std::string& text) {
    if (json_) {
        messages_.push_back(text);
    } else {
        Print(out_, text);
    }
}

void Report::Failure(const std::string& text) {
    failures_.push_back(text);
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
                // With --json the successes stream is ignored, so the text lands in the document.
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
    if (!out.ok) {
        Cause(out.cause == FailureCause::File ? kExitFile : kExitEquipment, out.detail);
    }
}

void Report::Cause(int status, const std::string& reason) {
    // kExitOk stands for "none given yet". Status and reason are set together, so a later call
    // cannot pair its reason with an earlier status.
    if (status_ == kExitOk) {
        status_ = status;
        reason_ = reason;
    }
}

bool Report::StopRequested() const {
    return stop_signal_ != nullptr && stop_signal_->load() != 0;
}

int Report::Stopped(const std::string& text) {
    Failure(text);
    return End(false);
}

int Report::End(bool ok) {
    int status = kExitOk;
    if (!ok) {
        // The signal is read only for a failure: a command that finished in spite of Ctrl-C still
        // returns 0. Otherwise it outranks a given cause, so signal 2 gives 128 + 2 = 130.
        const int signal = stop_signal_ != nullptr ? stop_signal_->load() : 0;
        status = signal != 0          ? kExitSignalBase + signal
                 : status_ != kExitOk ? status_
                                      : kExitFailed;
    }
    if (json_) {
        const std::string name = CommandName(command_);
        nlohmann::ordered_json doc = {{"schema", kJsonSchemaVersion},
                                      {"command", name.empty() ? nlohmann::ordered_json(nullptr)
                                                               : nlohmann::ordered_json(name)},
                                      {"ok", ok}};
        // The command's fields are copied over the fixed ones, so a field named "ok" or "command"
        // would replace the value set above.
        for (auto& [key, value] : doc_.items()) {
            doc[key] = value;
        }
        doc["messages"] = messages_;
        if (!ok) {
            std::string message;
            // Several failures become one text, a line each: "a" and "b" give "a\nb".
            for (const std::string& f : failures_) {
                message += (message.empty() ? "" : "\n") + f;
            }
            nlohmann::ordered_json error = {
                {"status", status}, {"kind", ErrorKind(status)}, {"message", message}};
            if (!reason_.empty()) {
                error["reason"] = reason_;
            }
            doc["error"] = std::move(error);
        }
        Print(out_, DumpJson(doc, 2));
    }
    return status;
}

int Report::Usage(const std::string& error) {
    const std::string text = "orvel-cli: " + error;
    if (!json_) {
        Print(err_, text);
        Print(err_, cmdline::TryHelp("orvel-cli"));
        return kExitUsage;
    }
    Failure(text);
    // Must come before End, which would otherwise report kExitFailed.
    Cause(kExitUsage);
    return End(false);
}

}  // namespace orvel::cli
