/*
 * Plays the equipment end of byte dialogues on a serial line. Serve waits for a byte, Dispatch
 * picks the dialogue it opens, and the dialogue returns an Outcome that tells Serve to go on, drop
 * input or stop. Configured faults cut in at named points and come back as the same Outcomes. Two
 * things outlive a dialogue: the listing, which a later export indexes, and the firmware text,
 * which a finished firmware write can replace for the next version read. Counters and the
 * stored-file list are shared with other threads and guarded by mu.
 */
#include "sim/basestation/basesim.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "sim/basestation/files.h"
#include "sim/common/event_log.h"
#include "sim/common/line.h"
#include "sim/common/phase_fault.h"
#include "wire/basestation.h"

namespace basesim {
namespace w = orvel::wire;
using simcommon::Line;

namespace {

// ReadVersion lays the three text fields end to end, so together they must not exceed the block:
// 15 + 40 + 25 = 80 bytes.
constexpr std::size_t kVersionBlockSize = w::VERSION_BLOCK_SIZE;
constexpr std::size_t kBootField = w::VERSION_BOOT_FIELD;
constexpr std::size_t kFirmwareField = w::VERSION_FIRMWARE_FIELD;
constexpr std::size_t kSoftwareField = w::VERSION_SOFTWARE_FIELD;
constexpr std::size_t kSizeRecordSize = w::SIZE_RECORD_SIZE;

// Unused data bytes of a block carry no meaning; a visible pattern there shows up a
// receiver that stores more than the count says.
constexpr std::uint8_t kBlockFiller = 0xA5;

// Silence, Unexpected and Garbled add to the abandoned counter in Serve; Done does not, even where
// a fault ended the dialogue. Only Stop ends serving.
enum class Outcome {
    Done,        // the dialogue ended as the protocol says (or a fault ended it on purpose)
    Silence,     // the utility stopped sending; abandon and listen for a command
    Unexpected,  // a byte that does not belong here; it is handed back to the command loop
    Garbled,     // malformed input; discard until the line is quiet
    Stop,        // Stop() or a failed line
};

// Two digits with a leading zero, so 5 is logged as 0x05.
std::string Hex(std::uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02x", b);
    return s;
}

}  // namespace

// Reads that may meet a byte of another dialogue push it back with line.Unread before they return
// Unexpected, so the next read in Serve sees the command the utility has switched to.
struct BaseStationSim::Impl final : simcommon::Equipment {
    // Members are initialised in declaration order, so o is filled before firmware_version copies
    // from it. The copy must come from o, since opts has been moved from by then. line refers into
    // s, which therefore has to outlive this object.
    Impl(Options opts, simcommon::Serving& s)
        : o(std::move(opts)), serving(s), line(s.line), firmware_version(o.firmware_version) {}

    Options o;
    simcommon::Serving& serving;
    Line& line;
    mutable std::mutex mu;  // guards counters and stored
    Counters counters;
    std::vector<StoredFile> stored;
    // The Firmware text of the version block: the option's until a firmware write succeeds,
    // then the version text of the image written. Serving thread only.
    std::string firmware_version;

    // The listing last sent; an export's position refers to it.
    std::vector<ListEntry> listing;
    // Kept apart from listing.empty(), because a listing that was built and came out empty is a
    // valid one.
    bool have_listing = false;

    void Log(const std::string& line_text) { serving.events.Add(line_text); }
    template <typename F>
    void Count(F f) {
        // The mutex is not recursive, so f must do no more than change the counters; calling Count
        // again from inside it would deadlock.
        std::lock_guard<std::mutex> lock(mu);
        f(counters);
    }

    // The dialogue has reached `phase`. True when the armed fault ends the dialogue here,
    // with *out the outcome to return; a pause holds still and lets the dialogue go on.
    bool FaultAt(const char* phase, Outcome* out) {
        using Kind = simcommon::PhaseFault::Kind;
        // When this returns false, *out is left untouched. SendStatuses relies on that: its
        // callers preset Stop, which then still stands if the line fails later.
        switch (serving.FaultDue(phase)) {
            case Kind::HangUp:
                line.HangUp();
                // Makes running() report false as soon as the line is dropped.
                serving.running = false;
                *out = Outcome::Stop;
                return true;
            case Kind::Garbage: {
                // The noise is followed by Garbled, so whatever the utility answers to it is
                // thrown away until the line is quiet instead of being taken for commands.
                const std::vector<std::uint8_t> noise = simcommon::GarbageBytes();
                *out = Send(noise.data(), noise.size()) ? Outcome::Garbled : Outcome::Stop;
                return true;
            }
            // A silence fault gives Garbled and not Silence: the utility may still be sending, and
            // Outcome::Silence would drop only what is pending and then read the rest of its data
            // as commands.
            case Kind::Silence:
                *out = Outcome::Garbled;
                return true;
            case Kind::Pause:
                if (line.Sleep(o.fault.pause_ms) != Line::Result::Ok) {
                    *out = Outcome::Stop;
                    return true;
                }
                return false;
            case Kind::None:
                break;
        }
        return false;
    }

    // Sends the first half of `data`, reaches `phase`, then sends the rest: a fault there
    // cuts the piece in two as a line failing mid-block would.
    Outcome SendSplit(const std::uint8_t* data, std::size_t n, const char* phase) {
        // An odd length puts the extra byte in the second part: 15 bytes go out as 7 and 8. A
        // length of 0 or 1 leaves the first part empty, and the phase is still reached.
        const std::size_t half = n / 2;
        if (!Send(data, half)) {
            return Outcome::Stop;
        }
        if (Outcome f; FaultAt(phase, &f)) {
            return f;
        }
        return Send(data + half, n - half) ? Outcome::Done : Outcome::Stop;
    }

    int StepTimeout() const { return static_cast<int>(o.step_timeout_ms); }
    int BlockGap() const { return static_cast<int>(o.block_gap_ms); }

    // A name field or the rest of a block: the first byte may take a step, the rest of the
    // piece follows at once.
    Outcome ReadPiece(std::uint8_t* buf, std::size_t n, bool first_read) {
        // With first_read set, n must be at least 1, because one byte is read and taken off before
        // the rest is asked for.
        if (first_read) {
            Outcome out = FromRead(line.ReadByte(buf, StepTimeout()));
            if (out != Outcome::Done) {
                return out;
            }
            ++buf;
            --n;
        }
        return FromRead(line.Read(buf, n, BlockGap()));
    }

    // The next transfer block of a write. A command byte or a link check frame in its place
    // means the utility has left this dialogue: the bytes go back to the command loop.
    Outcome ReadBlock(std::uint8_t* block, const char* what) {
        Outcome out = FromRead(line.ReadByte(&block[0], StepTimeout()));
        if (out != Outcome::Done) {
            return out;
        }
        // A command byte cannot be mistaken for a block. 'A' to 'E' are 65 to 69, while neither
        // byte of a valid count goes above 48.
        if (block[0] >= w::CMD_READ_VERSION && block[0] <= w::CMD_EXPORT_FILE) {
            line.Unread(block[0]);
            Log(std::string(what) + ": command " + Hex(block[0]) + " in place of a block");
            return Outcome::Unexpected;
        }
        // The second byte is read by itself because the first may be '$', which is 36 and also a
        // possible count byte. Only the pair 24 02 settles it: read as a count in either byte
        // order it is far above 48, so no valid block starts that way.
        out = FromRead(line.ReadByte(&block[1], BlockGap()));
        if (out != Outcome::Done) {
            return out;
        }
        if (block[0] == w::LINK_RESET_FRAME[0] && block[1] == w::LINK_RESET_FRAME[1]) {
            // Pushed back in reverse, so that '$' is the first byte Serve reads again and Dispatch
            // enters LinkCheck.
            line.Unread(block[1]);
            line.Unread(block[0]);
            Log(std::string(what) + ": link check in place of a block");
            return Outcome::Unexpected;
        }
        // The two count bytes already read belong to the first half, hence kHalf - 2 here and an
        // offset of kHalf for the second half. The fault between them strikes while the utility is
        // still within one block.
        constexpr std::size_t kHalf = w::BLOCK_SIZE / 2;
        out = ReadPiece(block + 2, kHalf - 2, false);
        if (out != Outcome::Done) {
            return out;
        }
        if (Outcome f; FaultAt("mid-block", &f)) {
            return f;
        }
        return ReadPiece(block + kHalf, w::BLOCK_SIZE - kHalf, false);
    }

    // Maps a line result onto the dialogue outcome for "the utility's next bytes".
    static Outcome FromRead(Line::Result r) {
        // Results other than Ok and Timeout end serving as a whole, not just this dialogue.
        switch (r) {
            case Line::Result::Ok:
                return Outcome::Done;
            case Line::Result::Timeout:
                return Outcome::Silence;
            default:
                return Outcome::Stop;
        }
    }

    bool Send(const std::uint8_t* data, std::size_t n) {
        return line.Write(data, n) == Line::Result::Ok;
    }
    bool SendByte(std::uint8_t b) { return Send(&b, 1); }
    bool SendStatus(std::uint32_t word) {
        std::uint8_t buf[w::STATUS_WORD_SIZE];
        w::PutU32(buf, word);
        return Send(buf, sizeof buf);
    }

    // Expects the acknowledgement byte from the utility.
    Outcome ExpectAck(const char* what) {
        // A byte that is not the acknowledgement may be the first of a new command, so it is
        // handed back and not swallowed.
        std::uint8_t b = 0;
        Outcome out = FromRead(line.ReadByte(&b, StepTimeout()));
        if (out != Outcome::Done) {
            return out;
        }
        if (b != w::ACK_BYTE) {
            line.Unread(b);
            Log(std::string("unexpected ") + Hex(b) + " " + what);
            return Outcome::Unexpected;
        }
        return Outcome::Done;
    }

    // Sends the scripted status words; final_override replaces the last word when set.
    // *last receives the last word sent.
    // `phase` is reached before each word; a fault there ends the dialogue with
    // *fault_out set (Stop when the line failed otherwise).
    bool SendStatuses(const std::vector<StatusStep>& steps, const std::uint32_t* final_override,
                      std::uint32_t* last, const char* what, const char* phase,
                      Outcome* fault_out) {
        // Each word waits its own delay first, then offers the fault, then goes out. An empty
        // script returns true with *last unchanged, so callers must test for that case themselves.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (line.Sleep(steps[i].delay_ms) != Line::Result::Ok) {
                return false;
            }
            if (FaultAt(phase, fault_out)) {
                return false;
            }
            std::uint32_t word = steps[i].word;
            // Only the last step is replaced, and its delay still applies: a script of 25, 25, 25,
            // 0 with an override of 10 sends 25, 25, 25, 10.
            if (i + 1 == steps.size() && final_override != nullptr) {
                word = *final_override;
            }
            if (!SendStatus(word)) {
                return false;
            }
            Log(std::string(what) + " status " + std::to_string(word));
            *last = word;
        }
        return true;
    }

    Outcome LinkCheck() {
        // '$' has been read; the rest of the RESET frame follows in the same write.
        for (std::size_t i = 1; i < sizeof w::LINK_RESET_FRAME; ++i) {
            std::uint8_t b = 0;
            Line::Result r = line.ReadByte(&b, StepTimeout());
            if (r == Line::Result::Timeout) {
                // i is the number of bytes matched so far, '$' included. They are counted as
                // garbage, but the result is Done, so the dialogue is not counted as abandoned.
                Count([&](Counters& c) { c.garbage_bytes += i; });
                Log("garbage: incomplete link check frame");
                return Outcome::Done;
            }
            if (r != Line::Result::Ok) {
                return Outcome::Stop;
            }
            if (b != w::LINK_RESET_FRAME[i]) {
                // The byte that broke the frame is not counted here; it is judged afresh by
                // Dispatch. After 24 02 41 two bytes are garbage, and the 41 starts a version
                // read.
                line.Unread(b);
                Count([&](Counters& c) { c.garbage_bytes += i; });
                Log("garbage: not a link check frame");
                return Outcome::Done;
            }
        }
        // Counted once the frame is complete, before the fault and the reply, so a check that gets
        // no answer is included.
        Count([](Counters& c) { ++c.link_checks; });
        if (Outcome f; FaultAt("link-check", &f)) {
            return f;
        }
        std::string words;
        for (std::uint32_t word : o.link_check_words) {
            if (!SendStatus(word)) {
                return Outcome::Stop;
            }
            words += " " + std::to_string(word);
        }
        Log("link-check" + (words.empty() ? std::string(" (no reply)") : words));
        return Outcome::Done;
    }

    Outcome ReadVersion() {
        // Starts at a value other than 0, so that only a 0 that was really sent can lead to the
        // version block.
        std::uint32_t last = 0xFFFFFFFF;
        // Covers a failed Sleep or write in SendStatuses, which returns false without setting a
        // fault outcome.
        Outcome ended = Outcome::Stop;
        if (!SendStatuses(o.version_statuses, nullptr, &last, "version", "version-status",
                          &ended)) {
            return ended;
        }
        if (o.version_statuses.empty() || last != 0) {
            Log("version: no version block");
            return Outcome::Done;
        }
        std::uint8_t block[kVersionBlockSize] = {};
        // The block starts zeroed and at most field - 1 bytes are copied, so the last byte of a
        // field stays zero. A 20-byte boot text in its 15-byte field is cut to 14 bytes, and byte
        // 14 remains the terminator.
        auto put = [&](std::size_t at, std::size_t field, const std::string& text) {
            // Each text keeps its terminating zero inside its field.
            std::copy_n(text.begin(), std::min(text.size(), field - 1), block + at);
        };
        put(0, kBootField, o.boot_version);
        put(kBootField, kFirmwareField, firmware_version);
        put(kBootField + kFirmwareField, kSoftwareField, o.software_version);
        // The clamp keeps SendSplit inside the block. A smaller length drops the tail: with 60,
        // the software field, which starts at 55, goes out with 5 bytes.
        const std::size_t n = std::min<std::size_t>(o.version_block_bytes, kVersionBlockSize);
        if (Outcome sent = SendSplit(block, n, "version-block"); sent != Outcome::Done) {
            return sent;
        }
        Log("version block " + std::to_string(n) + " bytes");
        return Outcome::Done;
    }

    Outcome WriteFile(bool firmware) {
        const char* what = firmware ? "write-firmware" : "write-software";
        // Nothing is sent before this: after its command byte the utility sends the
        // acknowledgement byte itself, then the name field, then the blocks.
        Outcome out = ExpectAck(what);
        if (out != Outcome::Done) {
            return out;
        }
        std::uint8_t field[w::NAME_FIELD_SIZE];
        out = ReadPiece(field, sizeof field, true);
        if (out != Outcome::Done) {
            return out;
        }
        // The name ends at the first zero; without one, the whole field is the name.
        const auto* end = std::find(field, field + sizeof field, 0);
        const std::string raw(reinterpret_cast<const char*>(field),
                              reinterpret_cast<const char*>(end));
        const std::string name = Latin1ToUtf8(raw);
        // The check is made on the bytes as received, while the UTF-8 form is what gets stored and
        // logged. A refused name does not end the dialogue here; the first block is still read and
        // then left unanswered.
        const bool refused = !IsSafeStoreName(raw);
        Log(std::string(what) + " name \"" + name + "\"" + (refused ? " refused" : ""));

        // The file is gathered in memory and reaches the disk only in FinishWrite, so a dialogue
        // that breaks off leaves nothing behind in the store folder.
        std::string data;
        int blocks = 0;
        while (true) {
            std::uint8_t block[w::BLOCK_SIZE];
            out = ReadBlock(block, what);
            if (out != Outcome::Done) {
                return out;
            }
            // The count must be checked before the append below, which would otherwise read past
            // the end of block.
            const std::uint16_t count = w::GetU16(block);
            if (count > w::BLOCK_DATA_SIZE) {
                Log(std::string(what) + ": block count " + std::to_string(count));
                return Outcome::Garbled;
            }
            if (refused) {
                // Not acknowledging is the only refusal the utility understands here.
                return Outcome::Garbled;
            }
            // A count of 0 marks the end block, so an empty file is an end block with no data
            // block before it.
            if (count == 0) {
                if (Outcome f; FaultAt("end-block", &f)) {
                    return f;
                }
                return FinishWrite(firmware, name, data, blocks);
            }
            ++blocks;
            // Counted before the faults below, so a block that never gets its acknowledgement is
            // included.
            Count([](Counters& c) { ++c.blocks_received; });
            data.append(reinterpret_cast<const char*>(block + 2), count);
            // blocks is at least 1 here, so the -1 that turns the fault off never matches.
            if (blocks == o.hangup_after_blocks) {
                return HangUp(what, blocks);
            }
            if (Outcome f; FaultAt("block", &f)) {
                return f;
            }
            // With a setting of 2, blocks 1 and 2 are acknowledged and block 3 is taken without an
            // answer. The test for >= 0 is needed because any block number is greater than -1.
            if (o.silent_after_blocks >= 0 && blocks > o.silent_after_blocks) {
                Log(std::string(what) + ": fault: silent from block " + std::to_string(blocks));
                return Outcome::Garbled;
            }
            // With wrong_ack_then_ack set, control runs on to the normal acknowledgement below, so
            // the utility gets two bytes for this one block.
            if (blocks == o.wrong_ack_block) {
                if (!SendByte(o.wrong_ack_byte)) {
                    return Outcome::Stop;
                }
                Log(std::string(what) + ": fault: " + Hex(o.wrong_ack_byte) + " for block " +
                    std::to_string(blocks));
                if (!o.wrong_ack_then_ack) {
                    return Outcome::Garbled;
                }
            }
            if (!SendByte(w::ACK_BYTE)) {
                return Outcome::Stop;
            }
        }
    }

    Outcome FinishWrite(bool firmware, const std::string& name, const std::string& data,
                        int blocks) {
        const char* kind = firmware ? "firmware" : "software";
        // The path stays empty unless StoreFile fills it in. With no store folder stored_ok
        // remains true, so the file is counted and recorded although it is not kept.
        StoredFile sf{name, "", data.size(), firmware};
        bool stored_ok = true;
        if (!o.store_dir.empty()) {
            std::string error;
            stored_ok = StoreFile(o.store_dir, name, data, &sf.path, &error);
            if (!stored_ok) {
                Log(std::string("store ") + kind + " " + name + " failed: " + error);
            }
        }
        if (stored_ok) {
            {
                // The lock is released before Log, so an on_log callback can call counters() or
                // stored_files() without deadlocking on mu.
                std::lock_guard<std::mutex> lock(mu);
                ++counters.files_stored;
                stored.push_back(sf);
            }
            Log(std::string("stored ") + kind + " " + name + " " + std::to_string(data.size()) +
                " bytes in " + std::to_string(blocks) + " blocks");
        }
        if (o.no_end_ack) {
            Log("fault: end block not acknowledged");
            return Outcome::Done;
        }
        // Firmware goes on past this point even when storing failed, because its status words can
        // still carry the failure.
        if (!stored_ok && !firmware) {
            // The only way to tell the utility that the file was not kept.
            return Outcome::Done;
        }
        if (!SendByte(w::ACK_BYTE)) {
            return Outcome::Stop;
        }
        if (!firmware) {
            return Outcome::Done;
        }
        // 15: the file could not be closed (stored) on the device.
        std::uint32_t final_word = 15;
        // When the image check passes, the override equals the last scripted word, so the script
        // goes out as written. A failed check puts its own code there, and a failed store leaves
        // the 15.
        const bool override_final = !stored_ok || o.check_firmware_image;
        if (stored_ok && o.check_firmware_image) {
            const std::uint32_t check = CheckFirmwareImage(data);
            Log("firmware image check " + std::to_string(check));
            final_word = check;
            if (check == 0 && !o.firmware_statuses.empty()) {
                final_word = o.firmware_statuses.back().word;
            }
        }
        // 0 is also the value that means done, so an empty script would look like success without
        // the extra test below.
        std::uint32_t last = 0;
        Outcome ended = Outcome::Stop;
        if (!SendStatuses(o.firmware_statuses, override_final ? &final_word : nullptr, &last,
                          "firmware", "status", &ended)) {
            return ended;
        }
        // Only a write that the Base Station reported done (its final word 0 went out)
        // changes the firmware it runs; an empty script never reports anything.
        if (stored_ok && last == 0 && !o.firmware_statuses.empty()) {
            TakeImageVersion(data);
        }
        return Outcome::Done;
    }

    void TakeImageVersion(const std::string& image) {
        // The text is kept as the image's raw 8-bit bytes, since ReadVersion sends it as it
        // stands; only the log line converts it to UTF-8.
        std::string text;
        if (!ImageVersionText(image, &text)) {
            // Possible only with the image check off: the bytes were no image at all.
            Log("firmware version unchanged: the image has no header");
            return;
        }
        // The version block's field keeps its terminating zero.
        text.resize(std::min(text.size(), kFirmwareField - 1));
        firmware_version = text;
        Log("firmware version now \"" + Latin1ToUtf8(text) + "\"");
    }

    // Returns Stop so that a caller can pass the result straight on and Serve leaves its loop.
    Outcome HangUp(const char* what, int blocks) {
        line.HangUp();
        serving.running = false;
        Log(std::string(what) + ": fault: line dropped after block " + std::to_string(blocks));
        return Outcome::Stop;
    }

    Outcome ListFiles() {
        Outcome out = ExpectAck("list");
        if (out != Outcome::Done) {
            return out;
        }
        std::vector<std::string> skipped;
        // Built anew for every list command and kept, so the positions the utility sees stay valid
        // for exports until the next listing.
        listing = BuildListing(o, &skipped);
        have_listing = true;
        for (const std::string& s : skipped) {
            Log("list: left out " + s);
        }
        const auto n = static_cast<std::uint8_t>(listing.size());
        if (!SendByte(n)) {
            return Outcome::Stop;
        }
        Log("list " + std::to_string(listing.size()) + " files");
        int records = 0;
        for (const ListEntry& e : listing) {
            // An entry takes two records, size then name, and each waits for its own
            // acknowledgement. Two files thus need four acknowledgements after the count; none is
            // awaited after the last record.
            for (int part = 0; part < 2; ++part) {
                out = ExpectAck("list");
                if (out != Outcome::Done) {
                    return out;
                }
                // Checked after the acknowledgement has come in: with a setting of 3, the first
                // entry and the size record of the second go out, and the fourth acknowledgement
                // gets no answer.
                if (records == o.list_silent_after_records) {
                    Log("list: fault: silent after " + std::to_string(records) + " records");
                    return Outcome::Garbled;
                }
                ++records;
                if (Outcome f; FaultAt("list-record", &f)) {
                    return f;
                }
                if (part == 0) {
                    std::uint8_t rec[kSizeRecordSize];
                    w::PutU32(rec, e.stamp);
                    w::PutU32(rec + 4, e.size);
                    out = SendSplit(rec, sizeof rec, "list-mid-record");
                } else {
                    // Zeroed, unlike the data blocks with their filler, so a name shorter than its
                    // field is followed by a terminating zero.
                    std::uint8_t rec[w::BLOCK_SIZE] = {};
                    const std::size_t len = std::min(e.wire_name.size(), w::NAME_FIELD_SIZE);
                    w::PutU16(rec, static_cast<std::uint16_t>(len));
                    std::copy_n(e.wire_name.begin(), len, rec + 2);
                    out = SendSplit(rec, sizeof rec, "list-mid-record");
                }
                if (out != Outcome::Done) {
                    return out;
                }
            }
        }
        return Outcome::Done;
    }

    bool SendBlock(std::uint16_t count, const char* data) {
        return SendBlockAt(count, data, nullptr) == Outcome::Done;
    }
    // As SendBlock, cut in two at `phase` when one is given.
    Outcome SendBlockAt(std::uint16_t count, const char* data, const char* phase) {
        std::uint8_t block[w::BLOCK_SIZE];
        std::fill(block, block + sizeof block, kBlockFiller);
        w::PutU16(block, count);
        // A count above the data size is meant to be sent as it is, for the bad-count fault: no
        // data is copied and the block holds only filler behind it. A negative setting such as -1
        // arrives here as 65535.
        if (count <= w::BLOCK_DATA_SIZE) {
            std::copy_n(data, count, block + 2);
        }
        if (phase != nullptr) {
            return SendSplit(block, sizeof block, phase);
        }
        return Send(block, sizeof block) ? Outcome::Done : Outcome::Stop;
    }

    Outcome Export() {
        if (o.export_refuse) {
            if (!SendByte(o.wrong_ack_byte)) {
                return Outcome::Stop;
            }
            Log("export: fault: refused with " + Hex(o.wrong_ack_byte));
            return Outcome::Done;
        }
        if (!SendByte(w::ACK_BYTE)) {
            return Outcome::Stop;
        }
        std::uint8_t pos = 0;
        Outcome out = FromRead(line.ReadByte(&pos, StepTimeout()));
        if (out != Outcome::Done) {
            return out;
        }
        // The wait comes before the position is looked up, so it also passes when there turns out
        // to be nothing to send.
        if (line.Sleep(o.export_first_block_delay_ms) != Line::Result::Ok) {
            return Outcome::Stop;
        }
        // An export with no list command before it builds the listing itself. Once there is one,
        // it is reused, so a position keeps its meaning even if the folder has changed.
        if (!have_listing) {
            std::vector<std::string> skipped;
            listing = BuildListing(o, &skipped);
            have_listing = true;
        }
        if (pos >= listing.size()) {
            Log("export " + std::to_string(pos) + ": no such file, nothing sent");
            return Outcome::Done;
        }
        const ListEntry& e = listing[pos];
        std::string data;
        std::string error;
        if (!ReadEntry(e, &data, &error)) {
            Log("export " + std::to_string(pos) + ": " + error + ", nothing sent");
            return Outcome::Done;
        }
        Log("export " + std::to_string(pos) + " " + e.host_name + " " +
            std::to_string(data.size()) + " bytes");
        int blocks = 0;
        // 100 bytes go out as blocks of 48, 48 and 4. An empty file skips the loop and sends the
        // end block alone.
        for (std::size_t off = 0; off < data.size(); off += w::BLOCK_DATA_SIZE) {
            const auto count =
                static_cast<std::uint16_t>(std::min(w::BLOCK_DATA_SIZE, data.size() - off));
            ++blocks;
            // blocks already counts the block about to be sent, so a setting of 0 stops before the
            // first one and the log subtracts 1.
            if (blocks > o.export_stop_after_blocks && o.export_stop_after_blocks >= 0) {
                Log("export: fault: silent after " + std::to_string(blocks - 1) + " blocks");
                return Outcome::Done;
            }
            if (blocks == o.export_bad_count_block) {
                if (!SendBlock(static_cast<std::uint16_t>(o.export_bad_count), data.data() + off)) {
                    return Outcome::Stop;
                }
                Log("export: fault: count " + std::to_string(o.export_bad_count) + " in block " +
                    std::to_string(blocks));
                // Leaves without waiting for an acknowledgement and without counting the block in
                // blocks_sent.
                return Outcome::Done;
            }
            if (Outcome f; FaultAt("export-block", &f)) {
                return f;
            }
            if (Outcome sent = SendBlockAt(count, data.data() + off, "export-mid-block");
                sent != Outcome::Done) {
                return sent;
            }
            Count([](Counters& c) { ++c.blocks_sent; });
            // The block has been written but its acknowledgement is not awaited, so the utility
            // may or may not have received it.
            if (blocks == o.hangup_after_blocks) {
                return HangUp("export", blocks);
            }
            out = ExpectAck("export");
            if (out != Outcome::Done) {
                return out;
            }
        }
        if (Outcome f; FaultAt("export-end", &f)) {
            return f;
        }
        // No acknowledgement is awaited for the end block; the export counts as done once it is
        // written.
        if (!SendBlock(0, data.data())) {
            return Outcome::Stop;
        }
        Count([](Counters& c) { ++c.exports_done; });
        Log("export " + std::to_string(pos) + " done in " + std::to_string(blocks) + " blocks");
        return Outcome::Done;
    }

    Outcome Dispatch(std::uint8_t b) {
        // Tested before the range check, because '$' lies outside 'A' to 'E' and would be counted
        // as garbage.
        if (b == w::LINK_RESET_FRAME[0]) {
            return LinkCheck();
        }
        // One stray byte costs only itself: the result is Done, so the very next byte can start a
        // dialogue.
        if (b < w::CMD_READ_VERSION || b > w::CMD_EXPORT_FILE) {
            Count([](Counters& c) { ++c.garbage_bytes; });
            Log("garbage " + Hex(b));
            return Outcome::Done;
        }
        // Counted before the fault, so a command that a fault cuts off at once is still included.
        Count([](Counters& c) { ++c.commands; });
        Log(std::string("command ") + static_cast<char>(b));
        if (Outcome f; FaultAt("command", &f)) {
            return f;
        }
        switch (b) {
            case w::CMD_READ_VERSION:
                return ReadVersion();
            case w::CMD_WRITE_FIRMWARE:
                return WriteFile(true);
            case w::CMD_WRITE_SOFTWARE:
                return WriteFile(false);
            case w::CMD_LIST_FILES:
                return ListFiles();
            // The range check above leaves only the export command for this branch.
            default:
                return Export();
        }
    }

    bool Check(std::string* error) override {
        struct stat st {};
        if (!o.serve_dir.empty() &&
            (::stat(o.serve_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            *error = "serve folder " + o.serve_dir + " is not a folder";
            return false;
        }
        if (!o.store_dir.empty()) {
            // The result of mkdir is not looked at; the second stat decides, which also accepts a
            // folder made by another process in between. mkdir creates only the last part of the
            // path, so the parent must exist.
            if (::stat(o.store_dir.c_str(), &st) != 0) {
                ::mkdir(o.store_dir.c_str(), 0755);
            }
            if (::stat(o.store_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                *error = "store folder " + o.store_dir + " is not a folder";
                return false;
            }
        }
        return true;
    }

    void Serve() override {
        // Applies only to a pseudo-terminal, where no device was given, and only if the idle time
        // is not 0.
        bool exclusive_check_due = o.device.empty() && o.release_exclusive_idle_ms != 0;
        while (true) {
            std::uint8_t b = 0;
            Line::Result r = line.ReadByte(
                &b, exclusive_check_due ? static_cast<int>(o.release_exclusive_idle_ms) : -1);
            if (r == Line::Result::Timeout) {
                // Once per idle spell: the line has been quiet, nobody is mid-dialogue.
                exclusive_check_due = false;
                if (line.ReleaseExclusive()) {
                    Log("line idle: cleared its exclusive-use mark");
                }
                continue;
            }
            // A result other than a time-out arms the check again, so the mark is looked at once
            // more after the next dialogue.
            exclusive_check_due = o.device.empty() && o.release_exclusive_idle_ms != 0;
            if (r != Line::Result::Ok) {
                if (r == Line::Result::Failed) {
                    Log("line failed: " + line.error());
                }
                break;
            }
            const Outcome out = Dispatch(b);
            if (out == Outcome::Stop) {
                // Stop also comes from a hang-up fault or from Stop(), so a line failure is logged
                // only when the line has an error text.
                if (!line.error().empty()) {
                    Log("line failed: " + line.error());
                }
                break;
            }
            if (out == Outcome::Done) {
                continue;
            }
            Count([](Counters& c) { ++c.abandoned; });
            if (out == Outcome::Silence) {
                Log("abandoned: silence");
                // Drops what has already arrived, without waiting for quiet, since the utility had
                // stopped sending.
                line.DiscardPending();
            } else if (out == Outcome::Unexpected) {
                // Nothing is discarded here: the bytes handed back are the start of the next
                // dialogue.
                Log("abandoned: unexpected byte");
            } else {
                Log("abandoned: discarding input until quiet");
                if (line.DiscardUntilQuiet(o.resync_quiet_ms) != Line::Result::Ok) {
                    break;
                }
            }
        }
    }
};

// The base class is initialised before impl_, so SetupOf reads options before it is moved into
// Impl, and serving() can already be used. Adopt takes over the Impl and gives back a reference to
// it.
BaseStationSim::BaseStationSim(Options options)
    : Simulator(simcommon::SetupOf(options, w::DIRECT_BAUD)),
      impl_(Adopt(std::make_unique<Impl>(std::move(options), serving()))) {}

// Returns a copy taken under the lock. A file may be stored between this call and one to
// stored_files(), so the two need not agree while the simulator runs.
Counters BaseStationSim::counters() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.counters;
}

std::vector<StoredFile> BaseStationSim::stored_files() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.stored;
}

}  // namespace basesim
