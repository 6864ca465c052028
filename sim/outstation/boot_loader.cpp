/*
 * Plays the boot loader as a state machine driven by bytes (Take) and time (Tick). Pokes lead to a
 * handshake answer, then either a command is awaited or stage 2 begins; a stage starts with an
 * erase and goes on to records. Delayed answers wait in a queue sorted by due time until Tick
 * fires them, and firing one may change the phase. Flags and counts kept for each stage let
 * RoutingEnded judge whether the whole write succeeded, so it must look at them before Restart
 * wipes them.
 */
#include "sim/outstation/boot_loader.h"

#include <algorithm>
#include <cstdio>

#include "wire/outstation.h"

namespace outsim {
namespace w = orvel::outwire;

namespace {

// Stage 1 has ended once no record follows a '~' for this long: the utility sends the next
// record as soon as it has the '~', and waits over a second before stage 2.
constexpr std::uint64_t kStageEndQuietMs = 100;

// Between records, a byte that is neither one of these types nor a poke is counted as garbage.
bool IsRecordType(std::uint8_t b) {
    return b == w::BL_RECORD_TYPE_BIAS + 0 || b == w::BL_RECORD_TYPE_BIAS + 2 ||
           b == w::BL_RECORD_TYPE_BIAS + 8;
}

}  // namespace

std::string Printable(const Bytes& bytes) {
    std::string s;
    for (std::uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F) {
            s.push_back(static_cast<char>(b));
        } else {
            // Four characters and the terminating zero fit: byte 0x0A becomes \x0a.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            s += hex;
        }
    }
    return s;
}

// Options and host are kept by reference and must outlive this object; counters must not be null.
BootLoader::BootLoader(const Options& options, Host& host, Counters* counters)
    : o_(options), host_(host), counters_(*counters) {}

// The time of the last record byte needs no reset: it is read only while mid_record_ is set, and
// the byte that sets that flag also sets the time. The Counters run on across restarts.
void BootLoader::Restart() {
    phase_ = Phase::Listening;
    expect_command_ = false;
    in_handshake_ = false;
    pokes_ = 0;
    command_.clear();
    stage_ = 0;
    records_in_stage_ = 0;
    mid_record_ = false;
    record_.clear();
    answers_.clear();
    stray_due_ms_ = kNever;
    stage_erased_ = false;
    stage_spoiled_ = false;
    acks_in_stage_ = 0;
    stage1_went_through_ = false;
    have_header_ = false;
    header_text_.clear();
}

void BootLoader::RoutingEnded() {
    if (stage_ == 2 && stage1_went_through_ && StageWentThrough()) {
        if (have_header_) {
            host_.Note("write went through, header record \"" + Printable(header_text_) + "\"");
            host_.OnProgrammed(header_text_);
        } else {
            host_.Note("write went through without a header record");
        }
    }
    Restart();
}

// An acknowledgement still waiting in the queue makes the stage incomplete: 12 records with 11
// sent acknowledgements fail. The spoiled flag is needed beside the counts because a record cut
// short never enters records_in_stage_, so the counts alone would still match.
bool BootLoader::StageWentThrough() const {
    return stage_erased_ && !stage_spoiled_ && acks_in_stage_ == records_in_stage_;
}

void BootLoader::RoutingStarted() {
    Restart();
    // Must follow Restart, which clears it.
    expect_command_ = true;
}

void BootLoader::Schedule(const Answer& a) {
    // After every answer due no later, so that equal delays keep their order.
    const auto at =
        std::upper_bound(answers_.begin(), answers_.end(), a.due,
                         [](std::uint64_t due, const Answer& x) { return due < x.due; });
    answers_.insert(at, a);
}

void BootLoader::Garbage(std::size_t n) {
    counters_.garbage_bytes += n;
}

void BootLoader::Take(std::uint8_t b, std::uint64_t now_ms) {
    // Any byte means stage 1 has not gone quiet yet.
    stray_due_ms_ = kNever;
    switch (phase_) {
        case Phase::Listening:
            if (b == w::BL_POKE) {
                Poke(now_ms);
            } else {
                Garbage(1);
            }
            return;
        case Phase::Command:
            TakeCommandByte(b, now_ms);
            return;
        case Phase::Busy:
            // Erasing or about to answer: deaf until then.
            Garbage(1);
            return;
        case Phase::Records:
            TakeRecordByte(b, now_ms);
            return;
    }
}

// Reached from Listening, Command and, between records, Records. Going back to Listening lets the
// following pokes count on. Other bytes heard between pokes are garbage but do not reset the
// count.
void BootLoader::Poke(std::uint64_t now_ms) {
    const bool begins = !in_handshake_;
    in_handshake_ = true;
    ++pokes_;
    ++counters_.pokes;
    host_.OnPoke(begins);
    if (begins) {
        host_.Note("handshake begins");
    }
    phase_ = Phase::Listening;
    command_.clear();
    // The answer comes at exactly the configured poke; with zero or less the handshake is never
    // answered.
    if (o_.handshake_answer_poke <= 0 || pokes_ != o_.handshake_answer_poke) {
        return;
    }
    // The count starts again, so later pokes form a new handshake that reaches this phase once
    // more.
    if (host_.FaultAt("handshake")) {
        in_handshake_ = false;
        pokes_ = 0;
        return;
    }
    host_.Note("handshake U after " + std::to_string(pokes_) + " pokes");
    host_.Send({w::BL_HELLO});
    in_handshake_ = false;
    pokes_ = 0;
    // Still set if the utility pokes again before a command was accepted, so a repeated handshake
    // leads back to Command and not into stage 2.
    if (expect_command_) {
        phase_ = Phase::Command;
        return;
    }
    // A handshake that no routing start came before is the second stage: it erases
    // without being asked.
    BeginStage(2, now_ms);
}

void BootLoader::TakeCommandByte(std::uint8_t b, std::uint64_t now_ms) {
    if (b == w::BL_POKE) {
        // The utility did not see the 'U' and pokes again.
        Poke(now_ms);
        return;
    }
    // A new '@' gives up what was collected: after "@x", two bytes count as garbage and collecting
    // starts over.
    if (b == '@') {
        Garbage(command_.size());
        command_ = "@";
        return;
    }
    if (command_.empty()) {
        Garbage(1);
        return;
    }
    command_.push_back(static_cast<char>(b));
    if (command_.size() < 3) {
        return;
    }
    const std::string command = command_;
    command_.clear();
    // An unknown command leaves the phase at Command, so another one can follow without a new
    // handshake.
    if (command != w::BL_READ_VERSION && command != w::BL_LOAD) {
        Garbage(command.size());
        return;
    }
    expect_command_ = false;
    host_.OnCommand(command);
    host_.Note("command " + command);
    if (command == w::BL_READ_VERSION) {
        phase_ = Phase::Busy;
        Schedule({now_ms + o_.version_reply_delay_ms, Kind::VersionText, 0});
        return;
    }
    BeginStage(1, now_ms);
}

void BootLoader::BeginStage(int stage, std::uint64_t now_ms) {
    // Judges the stage that is ending, so it must run before the resets below. A stage 2 that does
    // not directly follow a complete stage 1 gets false, and RoutingEnded then reports no write.
    stage1_went_through_ = stage == 2 && stage_ == 1 && StageWentThrough();
    have_header_ = false;
    header_text_.clear();
    stage_ = stage;
    records_in_stage_ = 0;
    stage_erased_ = false;
    stage_spoiled_ = false;
    acks_in_stage_ = 0;
    mid_record_ = false;
    phase_ = Phase::Busy;
    host_.OnStageBegins(stage);
    Schedule({now_ms + o_.erase_delay_ms, Kind::EraseResult, stage});
}

void BootLoader::TakeRecordByte(std::uint8_t b, std::uint64_t now_ms) {
    // A poke or type character has its meaning only between records; inside one, it is plain data.
    if (!mid_record_) {
        if (b == w::BL_POKE) {
            // The next stage's handshake.
            Poke(now_ms);
        } else if (IsRecordType(b)) {
            mid_record_ = true;
            record_.assign(1, b);
            last_record_byte_ms_ = now_ms;
        } else {
            Garbage(1);
        }
        return;
    }
    record_.push_back(b);
    last_record_byte_ms_ = now_ms;
    // The length byte counts what follows it, so type and length add two. Length 10 makes 12
    // bytes, and the mid-record fault is reached at the sixth. With length 0 or 1, half the record
    // is already behind at this point and that phase is not reached.
    const std::size_t whole = std::size_t{record_[1]} + 2;
    if (record_.size() == whole / 2 && record_.size() < whole &&
        host_.FaultAt(StagePhase("mid-record"))) {
        mid_record_ = false;
        stage_spoiled_ = true;
        return;
    }
    if (record_.size() == whole) {
        RecordComplete(now_ms);
    }
}

void BootLoader::RecordComplete(std::uint64_t now_ms) {
    mid_record_ = false;
    const int n = ++records_in_stage_;
    ++counters_.records;
    host_.OnRecord(stage_, record_);
    const std::string what = "record " + std::to_string(n) + " stage " + std::to_string(stage_);
    host_.Note(what + " type " + std::to_string(record_[0] - w::BL_RECORD_TYPE_BIAS) + " len " +
               std::to_string(record_[1]));
    if (stage_ == 2 && record_[0] == w::BL_RECORD_TYPE_BIAS + 0 && !have_header_) {
        // Stage 2 programs the image's first section, which opens with its header record.
        // Type, length L, then L - 1 data bytes and the checksum.
        have_header_ = true;
        const auto data = record_.begin() + 2;
        // With length 5, four data bytes follow and the checksum is left out. Length 0 has no
        // data, and the guard keeps end from falling before data.
        const auto end = data + (record_[1] > 0 ? record_[1] - 1 : 0);
        header_text_.assign(data, std::find(data, end, 0));
    }
    // Hanging up before the answer is scheduled leaves this last record without an
    // acknowledgement.
    if (stage_ == o_.hangup_stage && n == o_.hangup_after_records) {
        host_.HangUp();
        return;
    }
    if (host_.FaultAt(StagePhase("record"))) {
        stage_spoiled_ = true;
        return;
    }
    if (stage_ == o_.missing_ack_stage && n == o_.missing_ack_record) {
        host_.Note(what + ": no ack (fault)");
        stage_spoiled_ = true;
        return;
    }
    Schedule({now_ms + o_.record_delay_ms, Kind::RecordAck, stage_});
}

void BootLoader::Fire(const Answer& a, std::uint64_t now_ms) {
    const std::string stage = "stage " + std::to_string(a.stage);
    switch (a.kind) {
        case Kind::VersionText: {
            if (host_.FaultAt("boot-version")) {
                phase_ = Phase::Listening;
                return;
            }
            Bytes text(o_.boot_version.begin(), o_.boot_version.end());
            if (!o_.boot_version_no_plus) {
                text.push_back(w::BL_VERSION_END);
            }
            text.insert(text.end(), o_.boot_version_after_plus.begin(),
                        o_.boot_version_after_plus.end());
            host_.Note("version text " + Printable(text));
            host_.Send(text);
            phase_ = Phase::Listening;
            return;
        }
        case Kind::EraseResult: {
            if (host_.FaultAt("stage" + std::to_string(a.stage) + "-erase")) {
                phase_ = Phase::Listening;
                return;
            }
            const bool fails = a.stage == 1 ? o_.erase_fails_stage1 : o_.erase_fails_stage2;
            const bool silent = a.stage == 1 ? o_.erase_silent_stage1 : o_.erase_silent_stage2;
            // Silence is tested first and wins when both erase faults are set.
            if (silent) {
                host_.Note("erase silent " + stage + " (fault)");
                phase_ = Phase::Listening;
                return;
            }
            if (fails) {
                host_.Note("erase - " + stage + " (fault)");
                host_.Send({w::BL_ERASE_FAILED});
                phase_ = Phase::Listening;
                return;
            }
            host_.Note("erase ! " + stage);
            host_.Send({w::BL_ERASED});
            phase_ = Phase::Records;
            stage_erased_ = a.stage == stage_;
            // Record numbers start at 1, so a hang-up after 0 records can only happen here, right
            // after the erase answer.
            if (a.stage == o_.hangup_stage && o_.hangup_after_records == 0) {
                host_.HangUp();
            }
            return;
        }
        case Kind::RecordAck:
            host_.Send({w::BL_RECORD_OK});
            // A late acknowledgement from the previous stage is still sent but must not count for
            // the new one.
            if (a.stage == stage_) {
                ++acks_in_stage_;
            }
            if (a.stage == 1 && !o_.stray_after_stage1.empty()) {
                // An acknowledgement at 5000 sets this to 5100. A record byte at 5040 cancels it
                // in Take, and that record's own acknowledgement sets it anew, so only a real
                // pause lets it run out.
                stray_due_ms_ = now_ms + kStageEndQuietMs;
            }
            return;
    }
}

void BootLoader::Tick(std::uint64_t now_ms) {
    while (!answers_.empty() && answers_.front().due <= now_ms) {
        // Taken off the queue as a copy first, so Fire holds no reference into answers_. It gets
        // the current time, not the due time, so the quiet period counts from the actual sending.
        const Answer a = answers_.front();
        answers_.erase(answers_.begin());
        Fire(a, now_ms);
    }
    // kNever is the largest value, so an idle timer needs no flag here, and std::min in NextDueMs
    // passes over it.
    if (stray_due_ms_ <= now_ms) {
        stray_due_ms_ = kNever;
        const Bytes stray(o_.stray_after_stage1.begin(), o_.stray_after_stage1.end());
        host_.Note("stray " + std::to_string(stray.size()) + " bytes after stage 1");
        host_.Send(stray);
    }
    // The phase stays Records, so the next type character opens a fresh record, but the stage can
    // no longer count as complete.
    if (mid_record_ && now_ms >= last_record_byte_ms_ + o_.record_gap_ms) {
        host_.Note("record cut short stage " + std::to_string(stage_) + " after " +
                   std::to_string(record_.size()) + " bytes");
        Garbage(record_.size());
        mid_record_ = false;
        stage_spoiled_ = true;
    }
}

// With stage 2 in progress, "record" gives "stage2-record", the form a fault option names.
std::string BootLoader::StagePhase(const char* what) const {
    return "stage" + std::to_string(stage_) + "-" + what;
}

// Covers the same three timers that Tick serves: queued answers, stray bytes and a stalled record.
// A new timer must be added to both, or a caller sleeping until this time would wake too late for
// it.
std::uint64_t BootLoader::NextDueMs() const {
    std::uint64_t due = stray_due_ms_;
    if (!answers_.empty()) {
        due = std::min(due, answers_.front().due);
    }
    if (mid_record_) {
        due = std::min(due, last_record_byte_ms_ + o_.record_gap_ms);
    }
    return due;
}

}  // namespace outsim
