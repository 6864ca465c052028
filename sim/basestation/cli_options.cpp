/*
 * Builds the table of command-line options for a shared parser and reads the two list notations
 * that some of them take. Table rows pair a help text with a setter that writes straight into the
 * caller's Options by reference, so parsed values never pass through the layout itself. The small
 * factories at the top make the setters for lists, virtual files and block counts, while the plain
 * ones come from the shared option code. A setter turns down text by returning false. The Options
 * object has to outlive the layout and every copy of its setters.
 */
#include "sim/basestation/cli_options.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "sim/common/cli_numbers.h"
#include "wire/basestation.h"

namespace basesim {
namespace {

namespace w = orvel::wire;

using simcommon::Flag;
using simcommon::Number;
using simcommon::OptionSetter;
using simcommon::Text;

// Used for a status word given without ":DELAY_MS". The list notes in DescribeCommandLine and the
// comment in the header state this value in words, so they must change with it.
constexpr std::uint32_t kDefaultStatusDelayMs = 100;

// Parses through 64 bits with the 32-bit maximum as the limit, so the narrowing cast below drops
// no bits. On failure *out keeps its old value, which lets callers preset a default.
bool ParseU32(std::string_view t, std::uint32_t* out) {
    std::uint64_t v = 0;
    if (!simcommon::ParseUnsigned(t, std::numeric_limits<std::uint32_t>::max(), &v)) {
        return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// The returned setter holds a reference to the field, not a copy. Since ParseWordList clears its
// target first, giving the option replaces the default list, and giving it twice keeps only the
// second list.
OptionSetter Words(std::vector<std::uint32_t>& field) {
    return [&field](const std::string& v, std::string*) { return ParseWordList(v, &field); };
}

// Works like Words, but for steps that pair a word with a delay: the given script replaces the
// default script as a whole.
OptionSetter Statuses(std::vector<StatusStep>& field) {
    return [&field](const std::string& v, std::string*) { return ParseStatusList(v, &field); };
}

// NAME=TEXT, split at the first '='; each one adds a file.
OptionSetter ExtraFile(std::vector<VirtualFile>& files) {
    return [&files](const std::string& v, std::string*) {
        // Only the first '=' separates, so "a=b=c" gives the name "a" with the contents "b=c". The
        // name may hold anything else, and either side may be empty; only a text with no '=' at
        // all is refused.
        const std::size_t eq = v.find('=');
        if (eq == std::string::npos) {
            return false;
        }
        // Appends where the list options replace, which is what makes the option repeatable. The
        // files keep the order of the command line.
        files.push_back({v.substr(0, eq), v.substr(eq + 1)});
        return true;
    };
}

// Decimal only, and signed, so that negative counts can be sent as well; 32768 to 65535
// stand for the negative counts of the same bits.
OptionSetter BlockCount(std::int16_t& field) {
    // Parses into a plain int first, so that the whole range from -32768 to 65535 can be tested
    // before the value is narrowed to 16 bits.
    return [&field](const std::string& v, std::string*) {
        int n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // from_chars stops at the first character it cannot use, so the end pointer must be
        // compared too: "0x10" parses as 0 and stops at the 'x', and is refused here. An empty
        // text or a leading '+' already fails through ec.
        if (ec != std::errc() || p != v.data() + v.size() || n < -32768 || n > 65535) {
            return false;
        }
        // Going through the unsigned type keeps the low 16 bits: 65535 becomes 0xFFFF and is
        // stored as -1, 40000 is stored as -25536, and -5 passes through 65531 and comes back as
        // -5.
        field = static_cast<std::int16_t>(static_cast<std::uint16_t>(n));
        return true;
    };
}

}  // namespace

// Fills in the layout while capturing references into o, so o must stay alive and in place until
// parsing is over. The defaults quoted in the help texts are plain words; the effective ones are
// whatever o holds beforehand, so a changed default must be edited in both places.
simcommon::CommandLineLayout DescribeCommandLine(Options& o) {
    simcommon::CommandLineLayout layout;
    layout.program = "orvel-basesim";
    layout.log_prefix = "basesim";
    layout.about = "orvel-basesim: plays the Base Station on a serial line for the utility.\n";
    layout.log_note = "Log lines go to stderr.";
    layout.column = 29;
    layout.notes =
        "LIST: comma-separated words, each optionally WORD:DELAY_MS (delay before it, default "
        "100 ms). Numbers are decimal or 0x-hexadecimal.\n";
    // Rows are aggregates in the order name, value label, help, setter. The folder rows name their
    // members because they also set the completion kind, and the rest rely on that order. Group
    // titles and help texts are what the user reads, so a changed meaning of a field needs its
    // text changed here.
    layout.groups = {
        {"line",
         {
             simcommon::DeviceOption(o.device, w::DIRECT_BAUD),
             {"--pace", "BAUD", "pace the line to BAUD at 10 bits a byte (0: unpaced)",
              Number(o.pace_baud)},
             simcommon::ByteGapOption(o.byte_gap_ms, "replies"),
             simcommon::ReleaseExclusiveOption(o.release_exclusive_idle_ms),
         }},
        {"folders",
         {
             {.name = "--serve",
              .value = "DIR",
              .help = "files offered for listing and export",
              .set = Text(o.serve_dir),
              .completion = simcommon::Completion::Folder},
             {.name = "--store",
              .value = "DIR",
              .help = "where received software and firmware files are stored",
              .set = Text(o.store_dir),
              .completion = simcommon::Completion::Folder},
         }},
        {"timing",
         {
             {"--step-timeout", "MS",
              "longest wait for the next step of a dialogue (default 60000)",
              Number(o.step_timeout_ms)},
             {"--block-gap", "MS", "longest gap inside a block or name field (default 1000)",
              Number(o.block_gap_ms)},
             {"--resync-quiet", "MS",
              "quiet time that ends discarding after an error (default 300)",
              Number(o.resync_quiet_ms)},
             {"--export-delay", "MS", "pause before the first block of an export (default 250)",
              Number(o.export_first_block_delay_ms)},
         }},
        {"link check",
         {
             {"--link-words", "LIST",
              "status words answering the link check (default 25,25; "
              "\"\" for no reply)",
              Words(o.link_check_words)},
             {"--fail-link-check", "", "same as --link-words 28,28",
              [&o](const std::string&, std::string*) {
                  // Assigns the whole list, just as --link-words does. When both options are
                  // given, the one applied last decides.
                  o.link_check_words = {28, 28};
                  return true;
              }},
         }},
        {"version read",
         {
             {"--version-statuses", "LIST",
              "status script (default 25:100,25:100,0:100); a last word of "
              "0 is followed by the version block",
              Statuses(o.version_statuses)},
             {"--boot-version", "TEXT", "(default \"BS-BOOT 1.02\")", Text(o.boot_version)},
             {"--firmware-version", "TEXT",
              "(default \"BS-FW 3.41\"); a firmware write that ends with "
              "status 0 replaces it with the image's version text",
              Text(o.firmware_version)},
             {"--software-version", "TEXT", "(default \"BS-SW 2.70\")", Text(o.software_version)},
             {"--version-block-bytes", "N", "send only the first N bytes of the version block",
              Number(o.version_block_bytes)},
         }},
        {"firmware write",
         {
             {"--firmware-statuses", "LIST",
              "status script after the transfer (default "
              "25:200,25:200,25:200,0:200); the last word is the final one",
              Statuses(o.firmware_statuses)},
             {"--no-image-check", "",
              "do not check the received image (a broken image otherwise "
              "ends with status 8, 9 or 10)",
              Flag(o.check_firmware_image, false)},
         }},
        {"faults in software and firmware writes (blocks count from 1)",
         {
             {"--silent-after-blocks", "N", "acknowledge N blocks, then answer nothing more",
              Number(o.silent_after_blocks)},
             {"--wrong-ack-block", "N", "answer block N with the wrong-ack byte",
              Number(o.wrong_ack_block)},
             {"--wrong-ack-byte", "B", "the byte used for wrong answers (default 0x15)",
              Number(o.wrong_ack_byte)},
             {"--wrong-ack-then-ack", "", "follow the wrong byte with the right acknowledgement",
              Flag(o.wrong_ack_then_ack)},
             {"--no-end-ack", "", "do not acknowledge the end block", Flag(o.no_end_ack)},
             {"--hangup-after-blocks", "N",
              "drop the line after data block N of a write or export, as "
              "an unplugged adapter would, and stop",
              Number(o.hangup_after_blocks)},
         }},
        {"listing and export",
         {
             {"--extra-file", "NAME=TEXT",
              "list a virtual file NAME holding TEXT (repeatable; NAME "
              "goes out byte for byte, so \"../x\" can be offered)",
              ExtraFile(o.extra_files)},
             {"--pad-list", "N", "add virtual files until N are listed (at most 255)",
              Number(o.pad_list_to)},
             {"--list-silent-after", "N",
              "send N size/name records of the listing, then fall silent",
              Number(o.list_silent_after_records)},
             {"--export-refuse", "", "answer the export command with the wrong-ack byte",
              Flag(o.export_refuse)},
             {"--export-stop-after", "N", "send N data blocks of an export, then fall silent",
              Number(o.export_stop_after_blocks)},
             {"--export-bad-count-block", "N",
              "send block N of an export with a bad count, then stop",
              Number(o.export_bad_count_block)},
             {"--export-bad-count", "V", "that count, signed 16-bit (default 49)",
              BlockCount(o.export_bad_count)},
         }},
        simcommon::FaultGroup(o.fault,
                              "KIND hangup (drop the line and stop), silence, garbage "
                              "(64 noise bytes) or pause (hold still MS, default 500) at "
                              "the N-th time (default 1) a dialogue reaches PHASE: "
                              "command, link-check, mid-block, block, end-block, status, "
                              "version-status, version-block, list-record, list-mid-record, "
                              "export-block, export-mid-block, export-end. The log line "
                              "\"fault KIND at PHASE#N\" says when it fired."),
    };
    // The setters refer to o and not to this local object, so returning the layout by value leaves
    // their references valid.
    return layout;
}

// Turns "25:200,25,0" into the steps {25, 200}, {25, 100} and {0, 100}. The steps are appended as
// they are read, so after a false return *out holds those before the bad item, and its former
// contents are gone.
bool ParseStatusList(std::string_view text, std::vector<StatusStep>* out) {
    out->clear();
    for (std::string_view item : simcommon::SplitList(text)) {
        // Presets the default delay; it survives unless the item has a colon and a delay that
        // parses.
        StatusStep step{0, kDefaultStatusDelayMs};
        const std::size_t colon = item.find(':');
        // Without a colon, colon is npos and substr(0, npos) yields the entire item, so one call
        // covers both forms.
        if (!ParseU32(item.substr(0, colon), &step.word)) {
            return false;
        }
        // The npos test must come first, because npos + 1 wraps to 0 and the word itself would
        // then be read as its delay. A second colon stays in the delay text, so "25:1:2" hands
        // "1:2" to ParseU32.
        if (colon != std::string_view::npos && !ParseU32(item.substr(colon + 1), &step.delay_ms)) {
            return false;
        }
        out->push_back(step);
    }
    return true;
}

// Same scheme as ParseStatusList without delays: a colon is not split off here but goes to
// ParseU32 as part of the item. A false return leaves the words read so far in *out.
bool ParseWordList(std::string_view text, std::vector<std::uint32_t>* out) {
    out->clear();
    for (std::string_view item : simcommon::SplitList(text)) {
        std::uint32_t v = 0;
        if (!ParseU32(item, &v)) {
            return false;
        }
        out->push_back(v);
    }
    return true;
}

}  // namespace basesim
