// basesim.h: a Base Station simulator for tests and demonstrations. It plays the Base
// Station's side of the direct-port byte dialogues (link check, version read, software and
// firmware write, file listing and export) on a pseudo-terminal it creates or on a serial
// device it is given, on a thread of its own. It shares only the wire constants and the
// serial binding with the utility; none of the utility's dialogue code is used here.
//
// Thread safety: Start, Stop and the destructor belong to the owning thread; the
// inspection calls (Log, WaitForLog, counters, stored_files) may be called from any thread
// while the simulator runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "sim/common/phase_fault.h"
#include "sim/common/simulator.h"

namespace basesim {

// One scripted status word: wait delay_ms, then send word (32-bit little-endian).
struct StatusStep {
    std::uint32_t word = 0;
    std::uint32_t delay_ms = 0;
};

// A file that exists only in the simulator's listing, listed after the files of serve_dir.
// The name goes out byte for byte (up to 48 bytes; a name of exactly 48 bytes leaves its name
// record without a terminating zero), so hostile names ("../x", "/etc/x", "a\\b") can be
// offered on purpose.
struct VirtualFile {
    std::string name;
    std::string data;
};

struct Options {
    // --- Line -------------------------------------------------------------------------
    // Empty: create a pseudo-terminal pair, serve its master and keep a slave descriptor
    // open, so the line stays up while the utility closes and reopens device_path().
    // Otherwise: open this serial device at 115200 8N1 and serve it.
    std::string device;
    // 0: unpaced (bytes move as fast as the kernel passes them). Otherwise the line rate in
    // baud at 10 bits a byte: replies leave no faster than baud/10 bytes per second, and
    // received bytes count as arrived only once the line could have carried them.
    std::uint32_t pace_baud = 0;
    // Time source for every wait and time-out below; nullptr: the real clock. Pacing
    // always runs on the real clock (it needs sub-millisecond steps).
    serial::Clock* clock = nullptr;

    // --- Folders ----------------------------------------------------------------------
    // Regular files offered by the listing and export dialogues, in byte order of their
    // names. Names that do not fit a name record (a character beyond 8 bits, or more than
    // 47 bytes once converted to the equipment's 8-bit characters) and files of 4 GiB or
    // more are left out. Empty: only extra_files are listed.
    std::string serve_dir;
    // Received software and firmware files are stored here under the name the utility sent
    // (written to a temporary file, then renamed over any older file of that name). Names
    // that would leave the folder (empty, ".", "..", containing '/' or '\\') are refused:
    // the first block is not acknowledged. Created if missing. Empty: files are received,
    // acknowledged and counted, but not kept. A received file is in place before its end
    // block is acknowledged. If it cannot be stored, a software file's end block goes
    // unacknowledged and a firmware write ends with status 15.
    std::string store_dir;

    // --- Dialogue timing ----------------------------------------------------------------
    // Longest wait for the utility's next step inside a dialogue (a block, a name field,
    // an acknowledgement); after it the dialogue is abandoned (a partly received file is
    // dropped) and the simulator waits for a command. It is long because the utility may
    // pause a transfer while the operator answers a question. Resynchronising does not
    // depend on it: a command byte or a link check frame that arrives where a block or an
    // acknowledgement is due ends the dialogue at once and is served.
    std::uint32_t step_timeout_ms = 60000;
    // Longest gap inside one block or name field once its first byte has come: the utility
    // writes each in one piece, so a piece cut short is dropped and the dialogue abandoned.
    std::uint32_t block_gap_ms = 1000;
    // After a protocol error (an unexpected byte, a block count above 48) input is
    // discarded until the line has been quiet this long.
    std::uint32_t resync_quiet_ms = 300;
    // Pause between the export request's position byte and the first block: the utility
    // discards its input right after sending that byte, and a block already in its queue
    // would be lost.
    std::uint32_t export_first_block_delay_ms = 250;
    // Non-zero: every reply goes out one byte at a time with this gap in between.
    std::uint32_t byte_gap_ms = 0;
    // Pseudo-terminal only. The utility marks the line for exclusive use while it has it
    // open; a utility that dies without closing the port properly leaves that mark behind,
    // and since the simulator keeps the line up, other users could never open it again.
    // So after this much idle time the mark is cleared (0: never). A second copy of the
    // utility is still kept out by its lock on the device.
    std::uint32_t release_exclusive_idle_ms = 1000;

    // --- Link check (the raw RESET frame 24 02 BF 41) ---------------------------------
    // The status words sent in reply. Empty: no reply. {28, 28} makes the check fail.
    std::vector<std::uint32_t> link_check_words = {25, 25};

    // --- Version read ('A') -------------------------------------------------------------
    // Sent in order. When the last word sent is 0, the 80-byte version block follows at
    // once. Empty: no reply at all.
    std::vector<StatusStep> version_statuses = {{25, 100}, {25, 100}, {0, 100}};
    // Cut to 14, 39 and 24 bytes so that each keeps its terminating zero in its field.
    // firmware_version is what the Base Station runs at the start: a firmware write whose
    // final status 0 goes out replaces it with the written image's version text (header
    // byte 6 up to its zero, 8-bit bytes as they stand, cut the same way); a write that
    // fails or is cut short leaves it as it was.
    std::string boot_version = "BS-BOOT 1.02";
    std::string firmware_version = "BS-FW 3.41";
    std::string software_version = "BS-SW 2.70";
    // How many bytes of the 80-byte version block are sent (0 to 80): a short block.
    std::uint32_t version_block_bytes = 80;

    // --- Firmware write ('B') -------------------------------------------------------------
    // Sent after the end block of a firmware file has been acknowledged; the last step is
    // the final status. Empty: silence after the transfer.
    std::vector<StatusStep> firmware_statuses = {{25, 200}, {25, 200}, {25, 200}, {0, 200}};
    // Check the received image (magic, record types and checksums of both sections). A
    // broken image changes the final status to 8 (magic), 9 (record type) or 10 (checksum,
    // or the file ends inside its records). Off: the scripted final status is sent as is.
    bool check_firmware_image = true;

    // --- Faults in software and firmware writes -------------------------------------------
    // Blocks are counted from 1 within one file; -1 turns a fault off.
    // Acknowledge this many data blocks, then stop answering for the rest of the dialogue
    // (nothing is stored).
    int silent_after_blocks = -1;
    // Answer data block N with wrong_ack_byte instead of the acknowledgement. Unless
    // wrong_ack_then_ack, nothing more is sent for it and the dialogue is abandoned.
    int wrong_ack_block = -1;
    std::uint8_t wrong_ack_byte = 0x15;
    bool wrong_ack_then_ack = false;  // send the right acknowledgement right after it
    // Do not acknowledge the end block. The file is still stored; no firmware status follows.
    bool no_end_ack = false;
    // After receiving (write) or sending (export) data block N, drop the line as an
    // unplugged adapter would: the pseudo-terminal goes away (the utility's descriptor
    // reports a hang-up; bytes still in flight, such as that block, may be lost) and the
    // simulator stops serving (running() turns false).
    int hangup_after_blocks = -1;

    // --- Faults and extras in listing ('D') and export ('E') --------------------------------
    std::vector<VirtualFile> extra_files;
    // Add virtual files "pad-NNN.txt" (small texts) until the listing has this many entries
    // (at most 255, the count byte's limit); 0: none.
    std::uint32_t pad_list_to = 0;
    // Send this many records of the listing (size and name records counted one each), then
    // fall silent.
    int list_silent_after_records = -1;
    // Answer the export command with wrong_ack_byte instead of the acknowledgement.
    bool export_refuse = false;
    // Send this many data blocks of an exported file, then fall silent.
    int export_stop_after_blocks = -1;
    // Data block N of an export carries export_bad_count (read as signed 16-bit by the
    // utility) as its count; the export ends after it.
    int export_bad_count_block = -1;
    std::int16_t export_bad_count = 49;

    // --- A fault at a named point of any dialogue (played once) ------------------------------
    // Phases, each counted over the whole run: "command" (a command byte taken, nothing
    // answered yet), "link-check" (before its status words), "mid-block" (half of a written
    // block read; end blocks count too), "block" (a data block read, before its
    // acknowledgement), "end-block" (before the end block's acknowledgement), "status" (before
    // each status word after a firmware transfer), "version-status" (before each status word
    // of a version read), "version-block" (half of the version block sent), "list-record"
    // (before each size or name record), "list-mid-record" (half of one sent), "export-block"
    // (before each data block of an export), "export-mid-block" (half of one sent),
    // "export-end" (before the end block). A hang-up stops the simulator; silence and
    // garbage end the dialogue and discard input until the line is quiet.
    simcommon::PhaseFault fault;

    // Called on the simulator's thread with every log line (see Log()).
    std::function<void(const std::string&)> on_log;
};

// What the simulator has seen and done, for tests.
struct Counters {
    std::uint64_t link_checks = 0;      // complete RESET frames answered
    std::uint64_t commands = 0;         // command bytes 'A'..'E' taken up
    std::uint64_t blocks_received = 0;  // data blocks received in writes (end blocks not counted)
    std::uint64_t blocks_sent = 0;      // data blocks sent in exports (end blocks not counted)
    std::uint64_t files_stored = 0;     // software and firmware files completely received
    std::uint64_t exports_done = 0;     // exports whose end block went out
    std::uint64_t garbage_bytes = 0;    // bytes that opened no dialogue, or broke one
    std::uint64_t abandoned = 0;        // dialogues abandoned (silence or protocol error)
};

struct StoredFile {
    std::string name;  // as received, converted to UTF-8
    std::string path;  // where it was stored; empty when store_dir is empty
    std::uint64_t size = 0;
    bool firmware = false;
};

// Log lines, one per event, in order, e.g. "link-check 25 25", "command D",
// "stored software notes.txt 100 bytes", "firmware version now \"BS-FW 3.42\"",
// "export 2 data.bin 1000 bytes", "abandoned write-software: silence", "garbage 0x7e".
class BaseStationSim : public simcommon::Simulator {
  public:
    // Start() also refuses a serve_dir that is no folder, or a store_dir that is none and
    // cannot be made.
    explicit BaseStationSim(Options options);

    Counters counters() const;
    std::vector<StoredFile> stored_files() const;

  private:
    struct Impl;
    Impl& impl_;  // owned by the skeleton
};

}  // namespace basesim
