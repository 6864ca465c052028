// outsim.h: an Out Station simulator for tests and demonstrations. On a pseudo-terminal it
// creates (or a serial device it is given), on a thread of its own, it plays the Out Station's
// end of the link (frames, acknowledgements, sequence numbers, retransmission), answers the
// version and charger requests, and on the routing request passes raw characters to and from
// a DSP boot loader that it also plays (handshake, version text, erase, records). Options make
// it misbehave on purpose. It shares only the Out Station wire constants and the serial
// binding with the utility; none of the utility's link or dialogue code is used here.
//
// Routing: the one-byte message 0x0E starts it once its frame is acknowledged; from then on
// every byte goes raw to the boot loader and back. A link frame ends it where the boot loader
// is between records (a start byte never belongs to its dialogue there; inside a record it
// is data): a RESET n restarts the link as a RESET does (ACK n, both directions at n + 1);
// any other frame with a good checksum makes the Out Station restart the link with a RESET
// 31 of its own, since the utility's numbers went on from before routing, and the frame's
// message, if whole, is answered on the restarted link. Either way the boot loader returns
// to its start, and a firmware write that went through both stages before it becomes the
// DSP's program: text 2 of the version reply turns into the version its header record
// carried.
//
// By hand: `orvel-outsim [options]` prints "DEVICE /dev/pts/N", then serves until Ctrl-C
// and logs each event on stderr ("outsim: ..."); `orvel-outsim --help` lists the options.
//
// Thread safety: Start, Stop and the destructor belong to the owning thread; every other
// call may come from any thread while the simulator runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "sim/common/phase_fault.h"
#include "sim/common/simulator.h"

namespace outsim {

struct Options {
    // --- Line -------------------------------------------------------------------------
    // Empty: create a pseudo-terminal pair, serve its master and keep a slave descriptor
    // open, so the line stays up while the utility closes and reopens device_path().
    // Otherwise: open this serial device at 57600 8N1 and serve it.
    std::string device;
    // 0: unpaced. Otherwise the line rate in baud at 10 bits a byte (57600 for the real
    // Out Station): what the simulator sends leaves no faster, and what it receives counts
    // as arrived only once the line could have carried it.
    std::uint32_t pace_baud = 0;
    // Time source for every delay and time-out below (and the 2 s retransmission);
    // nullptr: the real clock. Pacing always runs on the real clock.
    serial::Clock* clock = nullptr;
    // Non-zero: everything goes out one byte at a time with this gap in between.
    std::uint32_t byte_gap_ms = 0;
    // Pseudo-terminal only: a utility that dies without closing the port leaves its
    // exclusive-use mark on the line, which the simulator keeps up; the mark is cleared
    // after this much idle time (0: never).
    std::uint32_t release_exclusive_idle_ms = 1000;
    // The Out Station answers nothing at all, not even acknowledgements; input is read and
    // thrown away.
    bool silent = false;

    // --- Link ---------------------------------------------------------------------------
    // A reply not acknowledged goes out again every 2 s; after this many resends in a row
    // without any acknowledgement it is dropped, so that a utility that went away does not
    // have the line filled for ever (0: resend for ever).
    int retransmit_limit = 10;

    // --- Version reply (request 0x00) -----------------------------------------------------
    std::uint8_t version_major = 1;
    std::uint8_t version_minor = 5;
    std::uint8_t version_revision = 2;  // 0..25 stand for 'A'..'Z'
    // Each written zero-terminated into its field (12 and 10 bytes), cut to fit.
    // version_text2 is the DSP's part at the start: a firmware write that goes through both
    // stages replaces it with the text the image's header record carries (see
    // BootLoader::RoutingEnded); a write that fails or stops leaves it as it was.
    std::string version_text1 = "OS-MAIN";
    std::string version_text2 = "DSP-4";
    // Fill text1's whole 12-byte field with no zero, to probe how far the reader goes:
    // text1's first 12 bytes, repeated from its start if it is shorter ('?' if empty).
    bool version_text1_unterminated = false;
    // Bytes sent (0..4096): below 32 a short reply, above it the 32 bytes padded with zeros.
    int version_reply_size = 32;
    // Acknowledge the request but never answer it.
    bool no_version_reply = false;

    // --- Charger reply (request 0x05) -----------------------------------------------------
    std::uint8_t charger_flag = 1;  // 0: no charger connected
    int charger_reply_size = 8;     // as version_reply_size
    bool no_charger_reply = false;
    // Sent raw after the charger reply, outside any frame: they are waiting in the
    // utility's input when its first programming stage begins, which must discard them.
    // Empty: nothing.
    std::string stray_after_charger;
    // 0: in the same write as the reply's frame, right behind it. Later bytes can miss that
    // discard: the utility goes on to routing at once, and a stray 'U' arriving during the
    // routing step is taken by the handshake that follows, as it would be from the DSP.
    std::uint32_t stray_after_charger_ms = 0;

    // Wait between acknowledging a request and sending its reply. A RESET from the utility
    // in the meantime cancels the reply: it belonged to the link that was reset.
    std::uint32_t reply_delay_ms = 20;

    // --- Boot loader (behind the routing) -------------------------------------------------
    // 'U' answers the k-th 0x00 poke of a handshake (0: never answer).
    int handshake_answer_poke = 1;
    // Answer to "@lv": this text, then '+', then boot_version_after_plus in the same write
    // (bytes already waiting when the utility reads the '+').
    std::string boot_version = "V2.10";
    std::string boot_version_after_plus;
    bool boot_version_no_plus = false;  // send the text but never the '+'
    std::uint32_t version_reply_delay_ms = 10;
    // Time taken by an erase, from "@ld" (stage 1) or from 'U' (stage 2) to the result.
    std::uint32_t erase_delay_ms = 100;
    bool erase_fails_stage1 = false;   // answer '-' instead of '!'
    bool erase_silent_stage1 = false;  // answer nothing
    bool erase_fails_stage2 = false;
    bool erase_silent_stage2 = false;
    // Wait from a record's last byte to its '~'.
    std::uint32_t record_delay_ms = 1;
    // Longest gap inside a record; a record cut short is dropped, so that a utility that
    // gave up mid-record cannot keep the Out Station from seeing its next RESET for ever.
    std::uint32_t record_gap_ms = 1000;
    // Leave out the '~' of record missing_ack_record (counted from 1 within the stage) of
    // stage missing_ack_stage (1 or 2; 0: off).
    int missing_ack_stage = 0;
    int missing_ack_record = 1;
    // After receiving hangup_after_records records of stage hangup_stage (0: right after
    // its erase result), drop the line as an unplugged adapter would: the pseudo-terminal
    // goes away and the simulator stops serving (running() turns false). -1: off.
    int hangup_stage = -1;
    int hangup_after_records = -1;
    // Sent raw once stage 1 has gone quiet for 100 ms after a '~' (the simulator cannot
    // know which record is the last; the utility sends the next one at once): the utility
    // must discard them before stage 2. Empty: nothing.
    std::string stray_after_stage1;

    // --- A fault at a named point, played once --------------------------------------------
    // Phases, each counted over the whole run: "request-version", "request-charger",
    // "request-routing", "request-other" (a whole request taken, nothing answered, not even
    // its acknowledgement), "reply-version", "reply-charger" (a reply due, before its frame),
    // "mid-reply" (half of a reply's frame sent), "handshake" (before the 'U'),
    // "boot-version" (before the version text), "stage1-erase", "stage2-erase" (before the
    // erase result), "stage1-record", "stage2-record" (a record taken, before its '~'),
    // "stage1-mid-record", "stage2-mid-record" (half of a record taken). A hang-up stops the
    // simulator; silence drops input and sends nothing until the line has been quiet for
    // 2.5 s (logged "silence ends"), with the boot loader back at its start; garbage sends
    // 64 noise bytes with broken frame starts, then falls silent the same way.
    simcommon::PhaseFault fault;

    // Called on the simulator's thread with every log line (see Log()).
    std::function<void(const std::string&)> on_log;
};

// What the simulator has seen and done, for tests.
struct Counters {
    // Link.
    std::uint64_t frames_received = 0;    // complete frames with a good checksum
    std::uint64_t checksum_errors = 0;    // each answered with NAK_CHECKSUM
    std::uint64_t sequence_errors = 0;    // frames ahead of the expected number (NAK_SEQUENCE)
    std::uint64_t repeats = 0;            // frames behind it, answered with ACK and dropped
    std::uint64_t frames_dropped = 0;     // bad length, or cut off by a new start byte
    std::uint64_t garbage_bytes = 0;      // outside any frame, or fitting no boot loader step
    std::uint64_t resets_received = 0;    // RESET and RESET_REQUEST frames
    std::uint64_t acks_sent = 0;          // ACK frames, also the one to a RESET ending routing
    std::uint64_t naks_sent = 0;          // NAK_SEQUENCE and NAK_CHECKSUM
    std::uint64_t acks_received = 0;      // ACK frames from the utility
    std::uint64_t naks_received = 0;      // NAK frames from the utility
    std::uint64_t messages_received = 0;  // whole messages from the utility
    std::uint64_t replies_sent = 0;       // version and charger replies
    std::uint64_t frames_sent = 0;        // own numbered frames, first sending only
    std::uint64_t retransmissions = 0;    // own numbered frames sent again
    std::uint64_t given_up = 0;           // own frames dropped unacknowledged
    std::uint64_t ignored_bytes = 0;      // bytes thrown away by a silent Out Station
    // Routing and boot loader.
    std::uint64_t routing_starts = 0;
    std::uint64_t bytes_to_dsp = 0;    // raw bytes passed to the boot loader
    std::uint64_t bytes_from_dsp = 0;  // raw bytes the boot loader sent
    std::uint64_t pokes = 0;
    std::uint64_t records = 0;  // records received, both stages
};

// Log lines, one per event, in order, e.g. "reset 31", "message 00 (32 bytes)",
// "reply version (32 bytes)", "routing on", "handshake U after 3 pokes", "command @lv",
// "erase ! stage 1", "record 3 stage 1 type 2 len 5", "dsp version now \"DSP-4.10\"",
// "routing off", "hangup".
class OutStationSim : public simcommon::Simulator {
  public:
    // Start() also refuses an option out of range.
    explicit OutStationSim(Options options);

    Counters counters() const;

    // Whole messages received over the link, in order, as the utility sent them.
    std::vector<std::vector<std::uint8_t>> MessagesReceived() const;
    // True while raw bytes go to and from the boot loader.
    bool routing() const;
    // Handshake pokes (0x00) the boot loader received, in all.
    int pokes_seen() const;
    // The pokes of each handshake, in order (a handshake begins with its first poke).
    std::vector<int> HandshakePokes() const;
    // Boot loader commands recognised ("@lv", "@ld"), in order.
    std::vector<std::string> CommandsSeen() const;
    // The records of the latest run of stage 1 or 2, each exactly as received: the type
    // character, the length byte L and the L bytes after it. A stage's run begins with its
    // erase, so a second firmware write replaces the first one's records.
    std::vector<std::vector<std::uint8_t>> StageRecords(int stage) const;

  private:
    struct Impl;
    Impl& impl_;  // owned by the skeleton
};

}  // namespace outsim
