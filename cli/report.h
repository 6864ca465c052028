// report.h: what a command says, on the streams --json asks for, and the exit status it ends
// with. Without --json, success texts go to stdout and failures to stderr as plain lines.
// With --json, stdout carries one JSON document per run, failures and usage errors included
// ({"schema", "command", "ok", the command's fields, "messages", and "error" on failure),
// and stderr one JSON object a line for every failure, warning and progress step.
// docs/orvel-cli.schema.json describes both.
#pragma once

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "basestation/state.h"
#include "cli/cli_args.h"

namespace orvel::cli {

struct Io;

// The "schema" of every document: raised when a field changes its meaning or goes away,
// not when one is added.
inline constexpr int kJsonSchemaVersion = 1;

// What a command stopped by an interrupt says, when it stopped before its result.
inline constexpr const char* kVersionsStoppedText =
    "orvel-cli: stopped before the versions were read.";

class Report {
  public:
    Report(const Io& io, Command command);

    bool json() const { return json_; }
    // The command's own fields of the JSON document.
    nlohmann::ordered_json& doc() { return doc_; }

    // A success text: a line on stdout, or an entry of the document's "messages".
    void Success(const std::string& text);
    // A line on stderr, or {"type":"failure"|"warning","message":text}; a failure's text goes
    // into the document's "error" too.
    void Failure(const std::string& text);
    void Warning(const std::string& text);
    // Every message an operation showed, by its role; a failure that showed none gives its
    // detail. A failed outcome gives its cause (file or equipment) unless one was given
    // before. successes: where plain success texts go (null: stdout).
    void Outcome(const orvel::Outcome& out, std::FILE* successes = nullptr);

    // What the failure came from, as its exit status (kExitPort, kExitFile, ...); the first
    // one given counts. reason: the system's words for it, when there are any.
    void Cause(int status, const std::string& reason = {});

    // An interrupt asked the command to stop (Ctrl-C, SIGTERM, SIGHUP).
    bool StopRequested() const;
    // Ends a command that an interrupt stopped: says text, and ends with 128 + the signal.
    int Stopped(const std::string& text);

    // Ends the command: with --json the document goes out. Returns the exit status: 0 when
    // ok; 128 + the signal when an interrupt stopped the command; else the cause given
    // (kExitFailed when none was).
    int End(bool ok);

    // Ends a command line that could not be read: "orvel-cli: <error>" and where the help
    // is, or with --json the document of a usage error. Returns kExitUsage.
    int Usage(const std::string& error);

  private:
    std::FILE* out_;
    std::FILE* err_;
    bool json_;
    const std::atomic<int>* stop_signal_;
    Command command_;
    nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
    nlohmann::ordered_json messages_ = nlohmann::ordered_json::array();
    std::vector<std::string> failures_;
    int status_ = kExitOk;
    std::string reason_;
};

// One JSON value as text. Texts from the equipment may hold bytes that are not UTF-8:
// they are replaced, never allowed to stop the output. indent < 0: one line.
std::string DumpJson(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace orvel::cli
