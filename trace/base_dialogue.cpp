/*
 * Turns the bytes a PC and a Base Station exchange into readable, timed items, one for each step
 * of their dialogue. Tx and Rx append captured bytes to a queue per direction, then call Run. Run
 * asks Expected which direction and how many bytes the current state waits for, takes that many
 * off the queue and hands them to Take, which emits the text and picks the next state. Bytes that
 * do not fit the awaited step are reported too, so a broken dialogue shows up in the trace.
 * Expected and Take must agree on each state's unit.
 */
#include "trace/base_dialogue.h"

#include "wire/basestation.h"

namespace orvel::trace {
namespace {

using namespace orvel::wire;

// The version block: three zero-terminated texts in fields of 15, 40 and 25 bytes.
constexpr std::size_t kVersionBlockSize = wire::VERSION_BLOCK_SIZE;
constexpr std::size_t kBootSectorField = wire::VERSION_BOOT_FIELD;
constexpr std::size_t kFirmwareField = wire::VERSION_FIRMWARE_FIELD;
constexpr std::size_t kSizeRecordSize = wire::SIZE_RECORD_SIZE;

// The version read and the firmware verification share these two words, but done differs: in the
// first the version block still follows, in the second the dialogue is over.
constexpr std::uint32_t kStatusDone = 0;
constexpr std::uint32_t kStatusProgress = 25;

// Status words that end a firmware verification; anything else but progress is passed over.
bool FinalFirmwareStatus(std::uint32_t v) {
    // 0 is success and the others are failures: 7 or 23 ends the wait, while 16 leaves it open for
    // the next word.
    return v == kStatusDone || (v >= 5 && v <= 15) || v == 23;
}

std::string Ack(const std::string& about) {
    return "ACK (" + ByteName(ACK_BYTE) + ")" + (about.empty() ? "" : " " + about);
}

// An empty result means the byte has no command name. Take relies on that to emit no command item
// for an ACK, the start of a link check frame or an unknown byte.
std::string CommandName(std::uint8_t b) {
    switch (b) {
        case CMD_READ_VERSION:
            return "CMD_READ_VERSION";
        case CMD_WRITE_FIRMWARE:
            return "CMD_WRITE_FIRMWARE";
        case CMD_WRITE_SOFTWARE:
            return "CMD_WRITE_SOFTWARE";
        case CMD_LIST_FILES:
            return "CMD_LIST_FILES";
        case CMD_EXPORT_FILE:
            return "CMD_EXPORT_FILE";
        default:
            return {};
    }
}

// n is used only for a block that carries data: n = 3 with count 20 gives "block 3: count 20",
// while count 0 gives the end block text whatever n is.
std::string Block(unsigned n, std::uint16_t count) {
    if (count == 0) {
        return "end block (count 0)";
    }
    return "block " + std::to_string(n) + ": count " + std::to_string(count) +
           (count > BLOCK_DATA_SIZE ? " (more than 48)" : "");
}

}  // namespace

// The unit the current state waits for: who sends it, its length, and the noun that reports of
// missing or partial data use. Take reads its bytes on the strength of the length given here, so a
// new state needs an entry in both.
BaseDialogue::Expect BaseDialogue::Expected() const {
    switch (state_) {
        case State::Idle:
            return {Dir::Tx, 1, "command"};
        case State::LinkCheckFrame:
            // Idle has already taken the frame's first byte, so only the rest is awaited.
            return {Dir::Tx, sizeof LINK_RESET_FRAME - 1, "link check frame"};
        case State::LinkCheckStatus:
        case State::VersionStatus:
        case State::FirmwareStatus:
            return {Dir::Rx, STATUS_WORD_SIZE, "status word"};
        case State::VersionBlock:
            return {Dir::Rx, kVersionBlockSize, "version block"};
        case State::StoreAck:
        case State::ListAck:
        case State::ListSizeAck:
        case State::ListNameAck:
        case State::ExportBlockAck:
            return {Dir::Tx, 1, "ACK"};
        case State::StoreName:
            return {Dir::Tx, NAME_FIELD_SIZE, "name field"};
        case State::StoreBlock:
            return {Dir::Tx, BLOCK_SIZE, "block"};
        case State::StoreBlockAck:
        case State::ExportAck:
            return {Dir::Rx, 1, "ACK"};
        case State::ListCount:
            return {Dir::Rx, 1, "file count"};
        case State::ListSize:
            return {Dir::Rx, kSizeRecordSize, "size record"};
        case State::ListName:
            return {Dir::Rx, BLOCK_SIZE, "name record"};
        case State::ExportIndex:
            return {Dir::Tx, 1, "file index"};
        case State::ExportBlock:
            return {Dir::Rx, BLOCK_SIZE, "block"};
    }
    return {Dir::Tx, 1, "command"};
}

// One call can emit several items, or none when the bytes do not yet complete a unit; those wait
// in the queue for the next call.
void BaseDialogue::Tx(const std::uint8_t* p, std::size_t n, std::uint64_t t, Items* out) {
    tx_.insert(tx_.end(), p, p + n);
    Run(t, out);
}

void BaseDialogue::Rx(const std::uint8_t* p, std::size_t n, std::uint64_t t, Items* out) {
    rx_.insert(rx_.end(), p, p + n);
    // Kept so that received bytes reported later, as incomplete or unasked for, carry the time
    // they arrived and not the time of the event that exposed them.
    rx_time_ = t;
    Run(t, out);
}

// Ends the dialogue as Reset does, except while the first export block is awaited: then the state
// and any bytes already queued stay, and the block can still be completed.
void BaseDialogue::Purge(std::uint64_t t, Items* out) {
    if (state_ == State::ExportBlock && block_ == 1) {
        return;
    }
    Reset(t, out);
}

void BaseDialogue::Reset(std::uint64_t t, Items* out) {
    // Must come before the change of state, because the report takes its wording and expected size
    // from the state that was interrupted. The counters need no reset here: each dialogue sets its
    // own before using them.
    ReportPending(t, out);
    state_ = State::Idle;
}

void BaseDialogue::Emit(std::uint64_t t, Dir dir, std::string text, Items* out) {
    out->push_back({t, dir, std::move(text)});
}

// Reports and drops what is left in the queues. Two bytes of a four-byte status word give
// "incomplete status word: 2 of 4 bytes" and their hex.
void BaseDialogue::ReportPending(std::uint64_t t, Items* out) {
    const Expect e = Expected();
    for (Dir dir : {Dir::Tx, Dir::Rx}) {
        std::deque<std::uint8_t>& q = dir == Dir::Tx ? tx_ : rx_;
        if (q.empty()) {
            continue;
        }
        const std::vector<std::uint8_t> bytes(q.begin(), q.end());
        const std::string what = e.dir == dir ? std::string(e.what) : "dialogue";
        Emit(dir == Dir::Rx ? rx_time_ : t, dir,
             "incomplete " + what + ": " + std::to_string(bytes.size()) + " of " +
                 std::to_string(e.dir == dir ? e.size : bytes.size()) +
                 " bytes: " + Hex(bytes.data(), bytes.size()),
             out);
        // Left in place, these bytes would be read as the start of the next dialogue.
        q.clear();
    }
}

// Works through the queues until neither can move the dialogue on. Each pass takes a unit, drops
// unexpected bytes or falls back to Idle, where the next waiting PC byte is taken, so the loop
// ends.
void BaseDialogue::Run(std::uint64_t t, Items* out) {
    for (;;) {
        const Expect e = Expected();
        std::deque<std::uint8_t>& q = e.dir == Dir::Tx ? tx_ : rx_;
        // Tested before the two mismatch cases below: an answer that is already complete must be
        // taken even if the PC's next bytes are queued as well, or it would be reported as
        // missing.
        if (q.size() >= e.size) {
            // Sized for the version block; no unit in Expected may be longer than this.
            std::uint8_t buf[kVersionBlockSize];
            for (std::size_t i = 0; i < e.size; ++i) {
                buf[i] = q.front();
                q.pop_front();
            }
            Take(buf, t, out);
            continue;
        }
        if (e.dir == Dir::Rx && !tx_.empty()) {
            // The PC wrote again without the answer it waited for: it gave up on it.
            if (!rx_.empty()) {
                const std::vector<std::uint8_t> got(rx_.begin(), rx_.end());
                Emit(rx_time_, Dir::Rx,
                     "only " + std::to_string(got.size()) + " of " + std::to_string(e.size) +
                         " bytes of the " + e.what + ": " + Hex(got.data(), got.size()),
                     out);
                rx_.clear();
            } else {
                // No received byte exists to date this item, so it takes the time of the current
                // call.
                Emit(t, Dir::Rx, std::string("no ") + e.what + ": the PC went on", out);
            }
            // The PC's bytes stay queued, and the next pass reads them as a new command.
            state_ = State::Idle;
            continue;
        }
        // Received while it is the PC's turn: the bytes are shown and dropped, but the state
        // stays, so the PC's own step is still awaited.
        if (e.dir == Dir::Tx && !rx_.empty()) {
            const std::vector<std::uint8_t> got(rx_.begin(), rx_.end());
            Emit(rx_time_, Dir::Rx,
                 std::to_string(got.size()) + " bytes the PC did not ask for: " +
                     Hex(got.data(), got.size()) + " " + QuotedText(got.data(), got.size()),
                 out);
            rx_.clear();
            continue;
        }
        // Here the awaited queue is short of a full unit and the other one is empty.
        return;
    }
}

// Expects p to hold exactly the unit Expected gives for state_. A case that leaves state_
// unchanged waits for the same kind of unit again.
void BaseDialogue::Take(const std::uint8_t* p, std::uint64_t t, Items* out) {
    const std::uint8_t b = p[0];
    switch (state_) {
        case State::Idle: {
            const std::string name = CommandName(b);
            if (!name.empty()) {
                Emit(t, Dir::Tx, name + " (" + ByteName(b) + ")", out);
            }
            switch (b) {
                case LINK_RESET_FRAME[0]:
                    // Nothing is emitted yet: whether this is a link check shows only when the
                    // rest of the frame is in.
                    state_ = State::LinkCheckFrame;
                    return;
                case CMD_READ_VERSION:
                    state_ = State::VersionStatus;
                    return;
                case CMD_WRITE_FIRMWARE:
                case CMD_WRITE_SOFTWARE:
                    // Firmware and software are stored by the same steps; the command is
                    // remembered because only firmware is followed by status words after the end
                    // block.
                    command_ = b;
                    state_ = State::StoreAck;
                    return;
                case CMD_LIST_FILES:
                    state_ = State::ListAck;
                    return;
                case CMD_EXPORT_FILE:
                    state_ = State::ExportAck;
                    return;
                case ACK_BYTE:
                    Emit(t, Dir::Tx, Ack("outside a dialogue"), out);
                    return;
                default:
                    Emit(t, Dir::Tx, "byte " + ByteName(b) + ": not a command", out);
                    return;
            }
        }
        case State::LinkCheckFrame: {
            bool match = true;
            // p starts at the frame's second byte, hence p[0] is compared with
            // LINK_RESET_FRAME[1].
            for (std::size_t i = 0; i + 1 < sizeof LINK_RESET_FRAME; ++i) {
                match = match && p[i] == LINK_RESET_FRAME[i + 1];
            }
            // Puts back the byte Idle took, so either message shows the bytes as they were sent.
            std::uint8_t frame[sizeof LINK_RESET_FRAME] = {LINK_RESET_FRAME[0], p[0], p[1], p[2]};
            if (match) {
                Emit(t, Dir::Tx, "link check: RESET frame " + Hex(frame, sizeof frame), out);
                status_words_ = 0;
                state_ = State::LinkCheckStatus;
            } else {
                Emit(t, Dir::Tx, "bytes " + Hex(frame, sizeof frame) + ": not a command", out);
                state_ = State::Idle;
            }
            return;
        }
        case State::LinkCheckStatus: {
            const std::uint32_t v = GetU32(p);
            ++status_words_;
            std::string note;
            if (v == STATUS_LINK_READY) {
                // The alternative word counts as ready only in second place; as the first word it
                // is noted as a failure.
                note = " (link ready)";
            } else if (v == STATUS_LINK_ALT && status_words_ == 2) {
                note = " (link ready, alternative)";
            } else {
                note = " (the link check fails)";
            }
            Emit(t, Dir::Rx, "status word " + std::to_string(v) + note, out);
            // Two words are awaited whatever the first one says.
            if (status_words_ == 2) {
                state_ = State::Idle;
            }
            return;
        }
        case State::VersionStatus: {
            const std::uint32_t v = GetU32(p);
            // Progress leaves the state alone, so any number of these words may come before the
            // final one.
            if (v == kStatusProgress) {
                Emit(t, Dir::Rx, "status word 25 (progress)", out);
            } else if (v == kStatusDone) {
                Emit(t, Dir::Rx, "status word 0 (versions follow)", out);
                state_ = State::VersionBlock;
            } else {
                Emit(t, Dir::Rx, "status word " + std::to_string(v) + " (the version read failed)",
                     out);
                state_ = State::Idle;
            }
            return;
        }
        case State::VersionBlock:
            // With fields of 15, 40 and 25 bytes the texts start at offsets 0, 15 and 55; the last
            // length is what remains of the block.
            Emit(t, Dir::Rx,
                 "version block: boot sector " + QuotedText(p, kBootSectorField) + ", firmware " +
                     QuotedText(p + kBootSectorField, kFirmwareField) + ", software " +
                     QuotedText(p + kBootSectorField + kFirmwareField,
                                kVersionBlockSize - kBootSectorField - kFirmwareField),
                 out);
            state_ = State::Idle;
            return;
        case State::StoreAck:
        case State::ListAck:
        case State::ListSizeAck:
        case State::ListNameAck:
        case State::ExportBlockAck:
            if (b != ACK_BYTE) {
                // Not this dialogue's next step: the PC has started something else.
                tx_.push_front(b);
                // Needed for the loop in Run to move on: in the old state the returned byte would
                // come straight back here.
                state_ = State::Idle;
                return;
            }
            if (state_ == State::StoreAck) {
                Emit(t, Dir::Tx, Ack(""), out);
                state_ = State::StoreName;
            } else if (state_ == State::ListAck) {
                Emit(t, Dir::Tx, Ack(""), out);
                state_ = State::ListCount;
            } else if (state_ == State::ListSizeAck) {
                Emit(t, Dir::Tx, Ack("for the size of file " + std::to_string(file_)), out);
                state_ = State::ListSize;
            } else if (state_ == State::ListNameAck) {
                Emit(t, Dir::Tx, Ack("for the name of file " + std::to_string(file_)), out);
                state_ = State::ListName;
            } else {
                Emit(t, Dir::Tx, Ack("of block " + std::to_string(block_)), out);
                // Advanced only after the ACK is reported, so that the ACK names the block it
                // confirms.
                ++block_;
                state_ = State::ExportBlock;
            }
            return;
        case State::StoreName:
            Emit(t, Dir::Tx, "name field " + QuotedText(p, NAME_FIELD_SIZE), out);
            block_ = 1;
            state_ = State::StoreBlock;
            return;
        case State::StoreBlock: {
            const std::uint16_t count = GetU16(p);
            // The count is gone by the time the answer arrives, so whether this was the end block
            // is noted for the next state.
            end_block_ = count == 0;
            Emit(t, Dir::Tx, Block(block_, count), out);
            state_ = State::StoreBlockAck;
            return;
        }
        case State::StoreBlockAck:
            if (b != ACK_BYTE) {
                // The wait goes on with the same block number until an ACK comes or the PC writes
                // again.
                Emit(t, Dir::Rx, "byte " + ByteName(b) + ": not an ACK", out);
                return;
            }
            if (end_block_) {
                Emit(t, Dir::Rx, Ack("of the end block"), out);
                status_words_ = 0;
                // Firmware goes on to its verification words; for software the acknowledged end
                // block is the last step.
                state_ = command_ == CMD_WRITE_FIRMWARE ? State::FirmwareStatus : State::Idle;
            } else {
                Emit(t, Dir::Rx, Ack("of block " + std::to_string(block_)), out);
                ++block_;
                state_ = State::StoreBlock;
            }
            return;
        case State::FirmwareStatus: {
            const std::uint32_t v = GetU32(p);
            std::string note = " (passed over)";
            if (v == kStatusProgress) {
                note = " (progress)";
            } else if (v == kStatusDone) {
                note = " (firmware updated)";
                state_ = State::Idle;
            } else if (FinalFirmwareStatus(v)) {
                note = " (the update failed)";
                state_ = State::Idle;
            }
            Emit(t, Dir::Rx, "status word " + std::to_string(v) + note, out);
            return;
        }
        case State::ListCount:
            Emit(t, Dir::Rx, "file count " + std::to_string(b), out);
            files_ = b;
            file_ = 0;
            // With no files there is nothing to acknowledge. Otherwise each file takes four steps:
            // ACK, size record, ACK, name record.
            state_ = files_ == 0 ? State::Idle : State::ListSizeAck;
            return;
        case State::ListSize:
            // The size is the 32-bit value at offset 4; the hex shows the whole record, including
            // the part not interpreted here.
            Emit(t, Dir::Rx,
                 "size record of file " + std::to_string(file_) + ": " +
                     std::to_string(GetU32(p + 4)) + " bytes (" + Hex(p, kSizeRecordSize) + ")",
                 out);
            state_ = State::ListNameAck;
            return;
        case State::ListName:
            // The text starts after the record's first two bytes, which are not shown.
            Emit(t, Dir::Rx,
                 "name record of file " + std::to_string(file_) + ": " +
                     QuotedText(p + 2, BLOCK_DATA_SIZE),
                 out);
            ++file_;
            // Files are numbered from 0: with a count of 2, file_ becomes 2 after the name of file
            // 1 and the listing ends.
            state_ = file_ < files_ ? State::ListSizeAck : State::Idle;
            return;
        case State::ExportAck:
            // Set here as well as after the index, because a request that is not accepted skips
            // the index step. Purge also relies on 1 meaning that no block has come yet.
            block_ = 1;
            if (b == ACK_BYTE) {
                Emit(t, Dir::Rx, Ack("(request accepted)"), out);
                state_ = State::ExportIndex;
            } else {
                Emit(t, Dir::Rx, "byte " + ByteName(b) + ": request not accepted", out);
                // No index is awaited now. If the PC writes instead of receiving a block, Run
                // reports the missing block and reads those bytes as a command.
                state_ = State::ExportBlock;
            }
            return;
        case State::ExportIndex:
            Emit(t, Dir::Tx, "file index " + std::to_string(b), out);
            block_ = 1;
            state_ = State::ExportBlock;
            return;
        case State::ExportBlock: {
            const std::uint16_t count = GetU16(p);
            Emit(t, Dir::Rx, Block(block_, count), out);
            // Only counts from 1 to the block's data size wait for an ACK. The end block and an
            // oversized count finish the export, so an ACK sent after either is reported as
            // outside a dialogue.
            state_ = count == 0 || count > BLOCK_DATA_SIZE ? State::Idle : State::ExportBlockAck;
            return;
        }
    }
}

}  // namespace orvel::trace
