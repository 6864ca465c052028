#include "sim/basestation/cli_options.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "sim/common/cli_numbers.h"

namespace basesim {
namespace {

constexpr std::uint32_t kDefaultStatusDelayMs = 100;

bool ParseU32(std::string_view t, std::uint32_t* out) {
    std::uint64_t v = 0;
    if (!simcommon::ParseUnsigned(t, std::numeric_limits<std::uint32_t>::max(), &v)) {
        return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// A block number or record count: non-negative, fits an int.
bool ParseCount(std::string_view t, int* out) {
    std::uint64_t v = 0;
    if (!simcommon::ParseUnsigned(t, static_cast<std::uint64_t>(std::numeric_limits<int>::max()),
                                  &v)) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Options with a plain number; nullptr for any other name.
std::uint32_t* U32Option(Options& o, const std::string& name) {
    const std::pair<const char*, std::uint32_t Options::*> table[] = {
        {"--pace", &Options::pace_baud},
        {"--byte-gap", &Options::byte_gap_ms},
        {"--release-exclusive", &Options::release_exclusive_idle_ms},
        {"--step-timeout", &Options::step_timeout_ms},
        {"--block-gap", &Options::block_gap_ms},
        {"--resync-quiet", &Options::resync_quiet_ms},
        {"--export-delay", &Options::export_first_block_delay_ms},
        {"--version-block-bytes", &Options::version_block_bytes},
        {"--pad-list", &Options::pad_list_to},
    };
    for (const auto& [n, member] : table) {
        if (name == n) {
            return &(o.*member);
        }
    }
    return nullptr;
}

// Options with a block or record number (fault triggers); nullptr for any other name.
int* CountOption(Options& o, const std::string& name) {
    const std::pair<const char*, int Options::*> table[] = {
        {"--silent-after-blocks", &Options::silent_after_blocks},
        {"--wrong-ack-block", &Options::wrong_ack_block},
        {"--hangup-after-blocks", &Options::hangup_after_blocks},
        {"--list-silent-after", &Options::list_silent_after_records},
        {"--export-stop-after", &Options::export_stop_after_blocks},
        {"--export-bad-count-block", &Options::export_bad_count_block},
    };
    for (const auto& [n, member] : table) {
        if (name == n) {
            return &(o.*member);
        }
    }
    return nullptr;
}

}  // namespace

const char* Usage() {
    return R"(orvel-basesim: plays the Base Station on a serial line for the utility.

usage: orvel-basesim [options]

Prints "DEVICE <path>" on its first line once the line is ready, then serves until
interrupted (SIGINT or SIGTERM). Log lines go to stderr.

line:
  --device PATH              serve this serial device (115200 8N1) instead of a new
                             pseudo-terminal
  --pace BAUD                pace the line to BAUD at 10 bits a byte (0: unpaced)
  --byte-gap MS              send replies one byte at a time, MS apart
  --release-exclusive MS     clear an exclusive-use mark left on the pseudo-terminal
                             after MS of idle line (default 1000; 0: never)
folders:
  --serve DIR                files offered for listing and export
  --store DIR                where received software and firmware files are stored
timing:
  --step-timeout MS          longest wait for the next step of a dialogue (default 60000)
  --block-gap MS             longest gap inside a block or name field (default 1000)
  --resync-quiet MS          quiet time that ends discarding after an error (default 300)
  --export-delay MS          pause before the first block of an export (default 250)
link check:
  --link-words LIST          status words answering the link check (default 25,25;
                             "" for no reply)
  --fail-link-check          same as --link-words 28,28
version read:
  --version-statuses LIST    status script (default 25:100,25:100,0:100); a last word of
                             0 is followed by the version block
  --boot-version TEXT        (default "BS-BOOT 1.02")
  --firmware-version TEXT    (default "BS-FW 3.41"); a firmware write that ends with
                             status 0 replaces it with the image's version text
  --software-version TEXT    (default "BS-SW 2.70")
  --version-block-bytes N    send only the first N bytes of the version block
firmware write:
  --firmware-statuses LIST   status script after the transfer (default
                             25:200,25:200,25:200,0:200); the last word is the final one
  --no-image-check           do not check the received image (a broken image otherwise
                             ends with status 8, 9 or 10)
faults in software and firmware writes (blocks count from 1):
  --silent-after-blocks N    acknowledge N blocks, then answer nothing more
  --wrong-ack-block N        answer block N with the wrong-ack byte
  --wrong-ack-byte B         the byte used for wrong answers (default 0x15)
  --wrong-ack-then-ack       follow the wrong byte with the right acknowledgement
  --no-end-ack               do not acknowledge the end block
  --hangup-after-blocks N    drop the line after data block N of a write or export, as
                             an unplugged adapter would, and stop
listing and export:
  --extra-file NAME=TEXT     list a virtual file NAME holding TEXT (repeatable; NAME
                             goes out byte for byte, so "../x" can be offered)
  --pad-list N               add virtual files until N are listed (at most 255)
  --list-silent-after N      send N size/name records of the listing, then fall silent
  --export-refuse            answer the export command with the wrong-ack byte
  --export-stop-after N      send N data blocks of an export, then fall silent
  --export-bad-count-block N send block N of an export with a bad count, then stop
  --export-bad-count V       that count, signed 16-bit (default 49)
a fault at any point, played once:
  --fault KIND@PHASE[#N][:MS]  KIND hangup (drop the line and stop), silence, garbage
                             (64 noise bytes) or pause (hold still MS, default 500) at
                             the N-th time (default 1) a dialogue reaches PHASE:
                             command, link-check, mid-block, block, end-block, status,
                             version-status, version-block, list-record, list-mid-record,
                             export-block, export-mid-block, export-end. The log line
                             "fault KIND at PHASE#N" says when it fired.
other:
  --quiet                    no log lines
  --help                     this text

LIST: comma-separated words, each optionally WORD:DELAY_MS (delay before it, default
100 ms). Numbers are decimal or 0x-hexadecimal.
)";
}

bool ParseStatusList(std::string_view text, std::vector<StatusStep>* out) {
    out->clear();
    for (std::string_view item : simcommon::SplitList(text)) {
        StatusStep step{0, kDefaultStatusDelayMs};
        const std::size_t colon = item.find(':');
        if (!ParseU32(item.substr(0, colon), &step.word)) {
            return false;
        }
        if (colon != std::string_view::npos && !ParseU32(item.substr(colon + 1), &step.delay_ms)) {
            return false;
        }
        out->push_back(step);
    }
    return true;
}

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

bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* out, std::string* error) {
    Options& o = out->sim;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *v = args[++i];
            return true;
        };
        auto bad = [&](const std::string& v) {
            *error = "bad value for " + a + ": \"" + v + "\"";
            return false;
        };
        std::string v;
        std::uint32_t u = 0;
        if (a == "--help" || a == "-h") {
            out->help = true;
        } else if (a == "--quiet") {
            out->quiet = true;
        } else if (a == "--fail-link-check") {
            o.link_check_words = {28, 28};
        } else if (a == "--no-image-check") {
            o.check_firmware_image = false;
        } else if (a == "--wrong-ack-then-ack") {
            o.wrong_ack_then_ack = true;
        } else if (a == "--no-end-ack") {
            o.no_end_ack = true;
        } else if (a == "--export-refuse") {
            o.export_refuse = true;
        } else if (a == "--device" || a == "--serve" || a == "--store" || a == "--boot-version" ||
                   a == "--firmware-version" || a == "--software-version") {
            if (!value(&v)) {
                return false;
            }
            std::string* target = a == "--device"             ? &o.device
                                  : a == "--serve"            ? &o.serve_dir
                                  : a == "--store"            ? &o.store_dir
                                  : a == "--boot-version"     ? &o.boot_version
                                  : a == "--firmware-version" ? &o.firmware_version
                                                              : &o.software_version;
            *target = v;
        } else if (std::uint32_t* target = U32Option(o, a)) {
            if (!value(&v)) {
                return false;
            }
            if (!ParseU32(v, target)) {
                return bad(v);
            }
        } else if (int* count = CountOption(o, a)) {
            if (!value(&v)) {
                return false;
            }
            if (!ParseCount(v, count)) {
                return bad(v);
            }
        } else if (a == "--wrong-ack-byte") {
            if (!value(&v)) {
                return false;
            }
            if (!ParseU32(v, &u) || u > 0xFF) {
                return bad(v);
            }
            o.wrong_ack_byte = static_cast<std::uint8_t>(u);
        } else if (a == "--export-bad-count") {
            if (!value(&v)) {
                return false;
            }
            // Signed, so that negative counts can be sent as well.
            int n = 0;
            const char* first = v.data();
            auto [p, ec] = std::from_chars(first, v.data() + v.size(), n);
            if (ec != std::errc() || p != v.data() + v.size() || n < -32768 || n > 65535) {
                return bad(v);
            }
            o.export_bad_count = static_cast<std::int16_t>(static_cast<std::uint16_t>(n));
        } else if (a == "--fault") {
            if (!value(&v)) {
                return false;
            }
            if (!simcommon::ParsePhaseFault(v, &o.fault, error)) {
                return false;
            }
        } else if (a == "--link-words") {
            if (!value(&v)) {
                return false;
            }
            if (!ParseWordList(v, &o.link_check_words)) {
                return bad(v);
            }
        } else if (a == "--version-statuses" || a == "--firmware-statuses") {
            if (!value(&v)) {
                return false;
            }
            if (!ParseStatusList(
                    v, a == "--version-statuses" ? &o.version_statuses : &o.firmware_statuses)) {
                return bad(v);
            }
        } else if (a == "--extra-file") {
            if (!value(&v)) {
                return false;
            }
            const std::size_t eq = v.find('=');
            if (eq == std::string::npos) {
                return bad(v);
            }
            o.extra_files.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

}  // namespace basesim
