// report.h: what a command says, on the streams --json asks for. Without --json, success
// texts go to stdout and failures to stderr as plain lines. With --json, stdout carries one
// JSON document per command ({"ok": ..., "messages": [...], plus the command's fields}), and
// stderr one JSON object a line for every failure, warning and progress step.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "basestation/state.h"

namespace orvel::cli {

struct Io;

class Report {
  public:
    explicit Report(const Io& io);

    bool json() const { return json_; }
    // The command's own fields of the JSON document.
    nlohmann::ordered_json& doc() { return doc_; }

    // A success text: a line on stdout, or an entry of the document's "messages".
    void Success(const std::string& text);
    // A line on stderr, or {"type":"failure"|"warning","message":text}.
    void Failure(const std::string& text);
    void Warning(const std::string& text);
    // Every message an operation showed, by its role; a failure that showed none gives its
    // detail. successes: where plain success texts go (null: stdout).
    void Outcome(const orvel::Outcome& out, std::FILE* successes = nullptr);

    // Ends the command: with --json the document goes out with "ok". Returns the exit status.
    int End(bool ok);

  private:
    std::FILE* out_;
    std::FILE* err_;
    bool json_;
    nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
    nlohmann::ordered_json messages_ = nlohmann::ordered_json::array();
};

// One JSON value as text. Texts from the equipment may hold bytes that are not UTF-8:
// they are replaced, never allowed to stop the output. indent < 0: one line.
std::string DumpJson(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace orvel::cli
