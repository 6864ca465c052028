/*
 * Builds the option table of the simulator's command line and decodes the byte texts typed there.
 * DescribeCommandLine ties each option to a field of the caller's Options through a setter;
 * nothing is parsed while the table is built, and fields change only when a setter is later called
 * with an option's value. Options whose text goes out on the line use ByteText, which passes the
 * value through UnescapeBytes, and that in turn relies on HexDigit. The setters refer to the
 * Options object itself, so it has to outlive the table.
 */
#include "sim/outstation/outsim_cli.h"

#include <cstdint>

#include "wire/outstation.h"

namespace outsim {
namespace {

using simcommon::Flag;
using simcommon::Number;
using simcommon::OptionSetter;
using simcommon::Text;

// Cast to the type of Options::pace_baud. The help of --pace spells out 57600 as text, so a change
// of this rate has to be made there too.
constexpr auto kBaud = static_cast<std::uint32_t>(orvel::outwire::kOutStationBaud);
// Upper bound for both reply size options, matching the 0..4096 that outsim.h gives for
// version_reply_size.
constexpr std::int64_t kMaxReplySize = 4096;

// Texts that go on the line, so they take byte escapes.
OptionSetter ByteText(std::string& field) {
    // The lambda keeps a reference to the field, not a copy, so the field must still exist when
    // the option is parsed. The error string is left untouched: a bad escape is reported through
    // the false result alone. The field's default is gone by then, since decoding clears it first.
    return [&field](const std::string& v, std::string*) { return UnescapeBytes(v, &field); };
}

// Value of one hex digit in either case, 0..15, or -1 for any other character: 'b' gives 1 + 10 =
// 11. Callers test for -1 before using the result in arithmetic.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// The defaults live in the member initialisers of Options; the help texts only repeat them, as in
// "(default 20)" for reply_delay_ms, so both must change together. The returned layout holds
// setters bound to o, which must be neither destroyed nor moved elsewhere before parsing is done.
simcommon::CommandLineLayout DescribeCommandLine(Options& o) {
    simcommon::CommandLineLayout layout;
    layout.program = "orvel-outsim";
    layout.log_prefix = "outsim";
    layout.about =
        "orvel-outsim: plays the Out Station (link, version and charger replies, routing "
        "to a DSP boot loader) on a serial line for the utility.\n";
    layout.log_note = "Log lines go to stderr, each after \"outsim: \".";
    layout.column = 31;
    layout.notes =
        "Numbers are decimal or 0x-hexadecimal. In TEXT, \\xNN stands for any byte and \\\\ "
        "for a backslash.\n";
    // Number's extra arguments are the range accepted here: the hangup options start at -1 so that
    // "off" can be typed, and missing_ack_record starts at 1 because records are counted from 1.
    // The erase options for stage 2 have empty help, since the stage 1 entry before each names and
    // describes both.
    layout.groups = {
        {"line",
         {
             simcommon::DeviceOption(o.device, kBaud),
             {"--pace", "", "pace the line to 57600 baud at 10 bits a byte",
              [&o](const std::string&, std::string*) {
                  // Shares its field with --pace-baud, so whichever setter runs last decides the
                  // rate. The switch takes no value, so there is nothing to check and it cannot
                  // fail.
                  o.pace_baud = kBaud;
                  return true;
              }},
             {"--pace-baud", "BAUD", "pace the line to BAUD (0: unpaced, the default)",
              Number(o.pace_baud)},
             simcommon::ByteGapOption(o.byte_gap_ms, "everything"),
             simcommon::ReleaseExclusiveOption(o.release_exclusive_idle_ms),
             {"--silent", "", "answer nothing at all, not even acknowledgements", Flag(o.silent)},
         }},
        {"link",
         {
             {"--retransmit-limit", "N",
              "drop an unacknowledged reply after N resends, 2 s apart "
              "(default 10; 0: resend for ever)",
              Number(o.retransmit_limit)},
         }},
        {"version reply (request 0x00)",
         {
             {"--version-major", "N", "(default 1)", Number(o.version_major)},
             {"--version-minor", "N", "(default 5)", Number(o.version_minor)},
             {"--version-revision", "N", "0..25 stand for A..Z (default 2)",
              Number(o.version_revision)},
             {"--version-text1", "TEXT", "(default \"OS-MAIN\"; cut to 11 bytes)",
              ByteText(o.version_text1)},
             {"--version-text2", "TEXT",
              "(default \"DSP-4\"; cut to 9 bytes); a firmware write that "
              "goes through both stages replaces it with the text of "
              "the image's header record",
              ByteText(o.version_text2)},
             {"--version-text1-unterminated", "", "fill text1's 12-byte field with no zero byte",
              Flag(o.version_text1_unterminated)},
             {"--version-reply-size", "N", "send N bytes (default 32): short, or padded with zeros",
              Number(o.version_reply_size, 0, kMaxReplySize)},
             {"--no-version-reply", "", "acknowledge the request but never answer it",
              Flag(o.no_version_reply)},
         }},
        {"charger reply (request 0x05)",
         {
             {"--charger-flag", "N", "byte 6 of the reply (default 1; 0: no charger)",
              Number(o.charger_flag)},
             {"--charger-reply-size", "N", "send N bytes (default 8)",
              Number(o.charger_reply_size, 0, kMaxReplySize)},
             {"--no-charger-reply", "", "acknowledge the request but never answer it",
              Flag(o.no_charger_reply)},
             {"--stray-after-charger", "TEXT", "raw bytes sent right behind the charger reply",
              ByteText(o.stray_after_charger)},
             {"--stray-after-charger-delay", "MS", "send them MS after the reply instead",
              Number(o.stray_after_charger_ms)},
             {"--reply-delay", "MS", "wait before each reply (default 20)",
              Number(o.reply_delay_ms)},
         }},
        {"boot loader",
         {
             {"--handshake-poke", "K",
              "answer 'U' to the K-th poke of a handshake (default 1; "
              "0: never)",
              Number(o.handshake_answer_poke)},
             {"--boot-version", "TEXT", "answer to \"@lv\" (default \"V2.10\"), then '+'",
              ByteText(o.boot_version)},
             {"--boot-version-after-plus", "TEXT", "bytes sent right after the '+'",
              ByteText(o.boot_version_after_plus)},
             {"--boot-version-no-plus", "", "never send the '+'", Flag(o.boot_version_no_plus)},
             {"--version-reply-delay", "MS", "wait before the version text (default 10)",
              Number(o.version_reply_delay_ms)},
             {"--erase-delay", "MS", "time an erase takes (default 100)", Number(o.erase_delay_ms)},
             {"--erase-fails-stage1", "",
              "\n"
              "answer '-' to the erase of stage 1 (or 2)",
              Flag(o.erase_fails_stage1), "--erase-fails-stage1, --erase-fails-stage2"},
             {"--erase-fails-stage2", "", "", Flag(o.erase_fails_stage2)},
             {"--erase-silent-stage1", "",
              "\n"
              "answer nothing to the erase of stage 1 (or 2)",
              Flag(o.erase_silent_stage1), "--erase-silent-stage1, --erase-silent-stage2"},
             {"--erase-silent-stage2", "", "", Flag(o.erase_silent_stage2)},
             {"--record-delay", "MS", "wait from a record to its '~' (default 1)",
              Number(o.record_delay_ms)},
             {"--record-gap", "MS", "drop a record stalled this long (default 1000)",
              Number(o.record_gap_ms)},
             {"--missing-ack-stage", "S", "leave out one '~' in stage S (1 or 2)...",
              Number(o.missing_ack_stage, 0, 2)},
             {"--missing-ack-record", "N", "...that of record N (default 1)",
              Number(o.missing_ack_record, 1)},
             {"--hangup-stage", "S", "drop the line in stage S (1 or 2)...",
              Number(o.hangup_stage, -1, 2)},
             {"--hangup-after-records", "N", "...after its N-th record (0: right after its erase)",
              Number(o.hangup_after_records, -1)},
             {"--stray-after-stage1", "TEXT",
              "raw bytes sent once stage 1 has gone quiet after a '~'",
              ByteText(o.stray_after_stage1)},
         }},
        simcommon::FaultGroup(o.fault,
                              "KIND hangup (drop the line and stop), silence (until the "
                              "line is quiet for 2.5 s), garbage (64 noise bytes, then "
                              "silence) or pause (hold still MS, default 500) at the N-th "
                              "time (default 1) PHASE is reached: request-version, "
                              "request-charger, request-routing, request-other, "
                              "reply-version, reply-charger, mid-reply, handshake, "
                              "boot-version, stage1-erase, stage2-erase, stage1-record, "
                              "stage2-record, stage1-mid-record, stage2-mid-record. The "
                              "log line \"fault KIND at PHASE#N\" says when it fired."),
    };
    return layout;
}

// Works left to right in one pass, and each escape is consumed whole, so an escaped backslash
// followed by x41 yields a backslash and the plain text x41. On failure out keeps what was decoded
// before the bad backslash, so callers must go by the result.
bool UnescapeBytes(std::string_view text, std::string* out) {
    // Clearing comes before the first read of text, so text must not be a view into *out.
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out->push_back('\\');
            ++i;
            continue;
        }
        // The length test comes first so that the reads at i + 2 and i + 3 stay inside text. With
        // three characters, as in \x4, 0 + 3 < 3 is false and the escape is refused. Only a
        // lower-case x is accepted, and exactly two digits are taken.
        if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            // For \x41 this is 4 * 16 + 1 = 65, the letter A. \x00 is stored like any other byte,
            // as std::string keeps its own length.
            out->push_back(static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
            // Skips x and both digits; the loop's own ++i accounts for the backslash.
            i += 3;
            continue;
        }
        // Reached by a lone backslash at the end of the text, an unknown letter after it, or an
        // incomplete hex pair.
        return false;
    }
    return true;
}

}  // namespace outsim
