#include "sim/outstation/outsim_cli.h"

#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "sim/common/cli_numbers.h"
#include "wire/outstation.h"

namespace outsim {
namespace {

using NumberField = std::variant<std::uint8_t Options::*, int Options::*, std::uint32_t Options::*>;

struct NumberOption {
    const char* name;
    NumberField field;
    std::int64_t min;
    std::int64_t max;
};

// Every option that takes a number, with the range it accepts.
constexpr std::int64_t kU8 = 0xFF;
constexpr std::int64_t kU32 = 0xFFFFFFFF;
const NumberOption kNumberOptions[] = {
    {"--pace-baud", &Options::pace_baud, 0, kU32},
    {"--byte-gap", &Options::byte_gap_ms, 0, kU32},
    {"--release-exclusive", &Options::release_exclusive_idle_ms, 0, kU32},
    {"--retransmit-limit", &Options::retransmit_limit, 0, INT_MAX},
    {"--version-major", &Options::version_major, 0, kU8},
    {"--version-minor", &Options::version_minor, 0, kU8},
    {"--version-revision", &Options::version_revision, 0, kU8},
    {"--version-reply-size", &Options::version_reply_size, 0, 4096},
    {"--charger-flag", &Options::charger_flag, 0, kU8},
    {"--charger-reply-size", &Options::charger_reply_size, 0, 4096},
    {"--reply-delay", &Options::reply_delay_ms, 0, kU32},
    {"--stray-after-charger-delay", &Options::stray_after_charger_ms, 0, kU32},
    {"--handshake-poke", &Options::handshake_answer_poke, 0, INT_MAX},
    {"--version-reply-delay", &Options::version_reply_delay_ms, 0, kU32},
    {"--erase-delay", &Options::erase_delay_ms, 0, kU32},
    {"--record-delay", &Options::record_delay_ms, 0, kU32},
    {"--record-gap", &Options::record_gap_ms, 0, kU32},
    {"--missing-ack-stage", &Options::missing_ack_stage, 0, 2},
    {"--missing-ack-record", &Options::missing_ack_record, 1, INT_MAX},
    {"--hangup-stage", &Options::hangup_stage, -1, 2},
    {"--hangup-after-records", &Options::hangup_after_records, -1, INT_MAX},
};

const std::pair<const char*, bool Options::*> kFlagOptions[] = {
    {"--silent", &Options::silent},
    {"--no-version-reply", &Options::no_version_reply},
    {"--no-charger-reply", &Options::no_charger_reply},
    {"--version-text1-unterminated", &Options::version_text1_unterminated},
    {"--boot-version-no-plus", &Options::boot_version_no_plus},
    {"--erase-fails-stage1", &Options::erase_fails_stage1},
    {"--erase-silent-stage1", &Options::erase_silent_stage1},
    {"--erase-fails-stage2", &Options::erase_fails_stage2},
    {"--erase-silent-stage2", &Options::erase_silent_stage2},
};

// Texts that go on the line, so they take byte escapes.
const std::pair<const char*, std::string Options::*> kTextOptions[] = {
    {"--version-text1", &Options::version_text1},
    {"--version-text2", &Options::version_text2},
    {"--boot-version", &Options::boot_version},
    {"--boot-version-after-plus", &Options::boot_version_after_plus},
    {"--stray-after-charger", &Options::stray_after_charger},
    {"--stray-after-stage1", &Options::stray_after_stage1},
};

const char* NameOf(const NumberOption& e) {
    return e.name;
}
template <typename Field>
const char* NameOf(const std::pair<const char*, Field>& e) {
    return e.first;
}

template <typename Entry, std::size_t N>
const Entry* Find(const Entry (&table)[N], const std::string& name) {
    for (const Entry& e : table) {
        if (name == NameOf(e)) {
            return &e;
        }
    }
    return nullptr;
}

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

const char* Usage() {
    return R"(orvel-outsim: plays the Out Station (link, version and charger replies, routing
to a DSP boot loader) on a serial line for the utility.

usage: orvel-outsim [options]

Prints "DEVICE <path>" on its first line once the line is ready, then serves until
interrupted (SIGINT or SIGTERM). Log lines go to stderr, each after "outsim: ".

line:
  --device PATH                serve this serial device (57600 8N1) instead of a new
                               pseudo-terminal
  --pace                       pace the line to 57600 baud at 10 bits a byte
  --pace-baud BAUD             pace the line to BAUD (0: unpaced, the default)
  --byte-gap MS                send everything one byte at a time, MS apart
  --release-exclusive MS       clear an exclusive-use mark left on the pseudo-terminal
                               after MS of idle line (default 1000; 0: never)
  --silent                     answer nothing at all, not even acknowledgements
link:
  --retransmit-limit N         drop an unacknowledged reply after N resends, 2 s apart
                               (default 10; 0: resend for ever)
version reply (request 0x00):
  --version-major N            (default 1)
  --version-minor N            (default 5)
  --version-revision N         0..25 stand for A..Z (default 2)
  --version-text1 TEXT         (default "OS-MAIN"; cut to 11 bytes)
  --version-text2 TEXT         (default "DSP-4"; cut to 9 bytes); a firmware write that
                               goes through both stages replaces it with the text of
                               the image's header record
  --version-text1-unterminated fill text1's 12-byte field with no zero byte
  --version-reply-size N       send N bytes (default 32): short, or padded with zeros
  --no-version-reply           acknowledge the request but never answer it
charger reply (request 0x05):
  --charger-flag N             byte 6 of the reply (default 1; 0: no charger)
  --charger-reply-size N       send N bytes (default 8)
  --no-charger-reply           acknowledge the request but never answer it
  --stray-after-charger TEXT   raw bytes sent right behind the charger reply
  --stray-after-charger-delay MS  send them MS after the reply instead
  --reply-delay MS             wait before each reply (default 20)
boot loader:
  --handshake-poke K           answer 'U' to the K-th poke of a handshake (default 1;
                               0: never)
  --boot-version TEXT          answer to "@lv" (default "V2.10"), then '+'
  --boot-version-after-plus TEXT  bytes sent right after the '+'
  --boot-version-no-plus       never send the '+'
  --version-reply-delay MS     wait before the version text (default 10)
  --erase-delay MS             time an erase takes (default 100)
  --erase-fails-stage1, --erase-fails-stage2
                               answer '-' to the erase of stage 1 (or 2)
  --erase-silent-stage1, --erase-silent-stage2
                               answer nothing to the erase of stage 1 (or 2)
  --record-delay MS            wait from a record to its '~' (default 1)
  --record-gap MS              drop a record stalled this long (default 1000)
  --missing-ack-stage S        leave out one '~' in stage S (1 or 2)...
  --missing-ack-record N       ...that of record N (default 1)
  --hangup-stage S             drop the line in stage S (1 or 2)...
  --hangup-after-records N     ...after its N-th record (0: right after its erase)
  --stray-after-stage1 TEXT    raw bytes sent once stage 1 has gone quiet after a '~'
a fault at any point, played once:
  --fault KIND@PHASE[#N][:MS]  KIND hangup (drop the line and stop), silence (until the
                               line is quiet for 2.5 s), garbage (64 noise bytes, then
                               silence) or pause (hold still MS, default 500) at the N-th
                               time (default 1) PHASE is reached: request-version,
                               request-charger, request-routing, request-other,
                               reply-version, reply-charger, mid-reply, handshake,
                               boot-version, stage1-erase, stage2-erase, stage1-record,
                               stage2-record, stage1-mid-record, stage2-mid-record. The
                               log line "fault KIND at PHASE#N" says when it fired.
other:
  --quiet                      no log lines
  --help                       this text

Numbers are decimal or 0x-hexadecimal. In TEXT, \xNN stands for any byte and \\ for a
backslash.
)";
}

bool UnescapeBytes(std::string_view text, std::string* out) {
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
        if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            out->push_back(static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
            i += 3;
            continue;
        }
        return false;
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
        if (a == "--help" || a == "-h") {
            out->help = true;
        } else if (a == "--quiet") {
            out->quiet = true;
        } else if (a == "--pace") {
            o.pace_baud = static_cast<std::uint32_t>(orvel::outwire::kOutStationBaud);
        } else if (a == "--fault") {
            if (!value(&v)) {
                return false;
            }
            if (!simcommon::ParsePhaseFault(v, &o.fault, error)) {
                return false;
            }
        } else if (a == "--device") {
            if (!value(&o.device)) {
                return false;
            }
        } else if (const auto* flag = Find(kFlagOptions, a)) {
            o.*(flag->second) = true;
        } else if (const auto* text = Find(kTextOptions, a)) {
            if (!value(&v)) {
                return false;
            }
            if (!UnescapeBytes(v, &(o.*(text->second)))) {
                return bad(v);
            }
        } else if (const auto* number = Find(kNumberOptions, a)) {
            if (!value(&v)) {
                return false;
            }
            std::int64_t n = 0;
            if (!simcommon::ParseSigned(v, number->min, number->max, &n)) {
                return bad(v);
            }
            std::visit(
                [&](auto field) {
                    using T = std::remove_reference_t<decltype(o.*field)>;
                    o.*field = static_cast<T>(n);
                },
                number->field);
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

}  // namespace outsim
