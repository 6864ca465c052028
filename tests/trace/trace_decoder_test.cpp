// The trace decoder: traces recorded from orvel-cli against both simulators (tests/trace/data,
// made by make_traces.sh) decode to the dialogue that ran, whatever the chunking and the
// order of the recorders' batches; link frames as the frame format has them; and hostile or
// cut input is reported in place, never crashes and never hangs.
#include "trace/trace_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvel::trace::TraceDecoder;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string ReadData(const std::string& name) {
    std::ifstream in(std::string(ORVEL_TRACE_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decoder's whole output for a trace given as text, read the way the command reads a
// file.
std::vector<std::string> DecodeText(const std::string& text, std::size_t* malformed = nullptr) {
    std::vector<std::string> out;
    TraceDecoder decoder([&out](const std::string& line) { out.push_back(line); });
    std::FILE* in = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    std::string error;
    if (in == nullptr) {
        // fmemopen refuses an empty buffer.
        decoder.Finish();
    } else {
        EXPECT_TRUE(orvel::trace::DecodeStream(in, decoder, &error)) << error;
        std::fclose(in);
    }
    if (malformed != nullptr) {
        *malformed = decoder.malformed_lines();
    }
    return out;
}

// Output lines without the time and the device: "tx CMD_LIST_FILES (44 'D')".
std::vector<std::string> Texts(const std::vector<std::string>& decoded) {
    std::vector<std::string> texts;
    for (const std::string& line : decoded) {
        std::size_t p = line.find_first_not_of(' ');
        p = line.find(' ', p);      // after the time
        p = line.find(' ', p + 1);  // after the device
        texts.push_back(p == std::string::npos ? line : line.substr(p + 1));
    }
    return texts;
}

std::string Hex2(std::uint8_t b) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    return buf;
}

// A tx or rx line as the recorder writes it.
std::string Chunk(std::uint64_t t, const char* dir, const std::string& device, const Bytes& b) {
    std::string line =
        std::to_string(t) + " " + dir + " " + device + " " + std::to_string(b.size()) + " ";
    std::string text;
    for (std::uint8_t x : b) {
        line += Hex2(x) + " ";
        text += x >= 0x20 && x < 0x7f ? static_cast<char>(x) : '.';
    }
    return line + "|" + text + "|";
}

// Every tx and rx line of a trace cut into one line per byte, at the same time.
std::string OneBytePerLine(const std::string& trace) {
    std::string out;
    for (const std::string& line : SplitLines(trace)) {
        std::istringstream in(line);
        std::string time, event, device, count;
        in >> time >> event >> device >> count;
        if (event != "tx" && event != "rx") {
            out += line + "\n";
            continue;
        }
        const std::size_t n = std::stoul(count);
        for (std::size_t i = 0; i < n; ++i) {
            std::string hex;
            in >> hex;
            const Bytes one{static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16))};
            out += Chunk(std::stoull(time), event.c_str(), device, one) + "\n";
        }
    }
    return out;
}

// The device of a recorded trace, as its first event names it.
std::string DeviceOf(const std::string& trace) {
    for (const std::string& line : SplitLines(trace)) {
        if (!line.empty() && line[0] != '#') {
            std::istringstream in(line);
            std::string time, event, device;
            in >> time >> event >> device;
            return device;
        }
    }
    return {};
}

struct Recorded {
    const char* file;
    std::vector<std::string> texts;
};

// What each recorded command said on the line, as the decoder must name it.
std::vector<Recorded> RecordedTraces() {
    const std::vector<std::string> listing = {
        "tx CMD_LIST_FILES (44 'D')",
        "tx ACK (40 '@')",
        "rx file count 2",
        "tx ACK (40 '@') for the size of file 0",
        "rx size record of file 0: 12 bytes (5a b7 22 6b 0c 00 00 00)",
        "tx ACK (40 '@') for the name of file 0",
        "rx name record of file 0: \"config.ini\"",
        "tx ACK (40 '@') for the size of file 1",
        "rx size record of file 1: 39 bytes (5a b7 22 6b 27 00 00 00)",
        "tx ACK (40 '@') for the name of file 1",
        "rx name record of file 1: \"site-log.txt\"",
    };
    const std::vector<std::string> base_open = {
        "open ok",
        "settings 115200 8N1 dtr=0 rts=0",
    };
    auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };

    std::vector<std::string> firmware_blocks;
    for (int i = 1; i <= 83; ++i) {
        // sample.zfw: 3,946 bytes, so 82 full blocks and one of 10.
        firmware_blocks.push_back("tx block " + std::to_string(i) + ": count " +
                                  (i < 83 ? "48" : "10"));
        firmware_blocks.push_back("rx ACK (40 '@') of block " + std::to_string(i));
    }
    const std::string zeros32 =
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00";
    return {
        {"base_list.trace", cat({base_open, {"purge input"}, listing, {"close"}})},
        {"base_import.trace",
         cat({base_open,
              {"purge input"},
              listing,
              {"purge input", "tx CMD_EXPORT_FILE (45 'E')", "rx ACK (40 '@') (request accepted)",
               "tx file index 1", "rx block 1: count 39", "tx ACK (40 '@') of block 1",
               "rx end block (count 0)", "close"}})},
        {"base_write_software.trace",
         cat({base_open,
              {"purge input", "tx link check: RESET frame 24 02 bf 41",
               "rx status word 25 (link ready)", "rx status word 25 (link ready)",
               "tx CMD_WRITE_SOFTWARE (43 'C')", "tx ACK (40 '@')", "tx name field \"tables.fd\"",
               "tx block 1: count 48", "rx ACK (40 '@') of block 1", "tx block 2: count 48",
               "rx ACK (40 '@') of block 2", "tx block 3: count 3", "rx ACK (40 '@') of block 3",
               "tx end block (count 0)", "rx ACK (40 '@') of the end block", "close"}})},
        {"base_write_firmware.trace",
         cat({base_open,
              {"tx CMD_WRITE_FIRMWARE (42 'B')", "tx ACK (40 '@')", "tx name field \"sample.zfw\""},
              firmware_blocks,
              {"tx end block (count 0)", "rx ACK (40 '@') of the end block",
               "rx status word 25 (progress)", "rx status word 25 (progress)",
               "rx status word 25 (progress)", "rx status word 0 (firmware updated)", "close"}})},
        // The version read reopens the port without settings: still the Base Station.
        {"base_read_versions.trace",
         cat({base_open,
              {"close", "open ok", "tx CMD_READ_VERSION (41 'A')", "rx status word 25 (progress)",
               "rx status word 25 (progress)", "rx status word 0 (versions follow)",
               "rx version block: boot sector \"BS-BOOT 1.02\", firmware \"BS-FW 3.41\", "
               "software \"BS-SW 2.70\"",
               "close"}})},
        // Recorded by the link library's own recorder, switched on by orvel-cli --trace.
        {"outstation_read_versions.trace",
         {"open ok", "settings 57600 8N1 dtr=1 rts=1", "tx frame RESET #31, length 2, checksum ok",
          "tx frame DATA_LAST #0, length 34, checksum ok, payload 32: " + zeros32 +
              " (version request)",
          "rx frame ACK #31, length 2, checksum ok", "rx frame ACK #0, length 2, checksum ok",
          "rx frame DATA_LAST #0, length 34, checksum ok, payload 32: 00 00 01 05 02 00 00 00 "
          "00 00 4f 53 2d 4d 41 49 4e 00 00 00 00 00 44 53 50 2d 34 00 00 00 00 00 (version "
          "reply: 1.5 revision C, \"OS-MAIN\", \"DSP-4\")",
          "tx frame ACK #0, length 2, checksum ok", "tx frame RESET #31, length 2, checksum ok",
          "tx frame RESET #31, length 2, checksum ok",
          "tx frame DATA_LAST #0, length 3, checksum ok, payload 1: 0e (start routing to the DSP)",
          "rx frame ACK #31, length 2, checksum ok", "rx frame ACK #31, length 2, checksum ok",
          "rx frame ACK #0, length 2, checksum ok", "tx boot loader: poke (00)",
          "rx boot loader: listening (U)", "tx boot loader: read version (@lv)",
          "rx boot loader: version text \"V2.10\" (+)", "close"}},
    };
}

}  // namespace

TEST(RecordedTraces, DecodeToTheDialogueThatRan) {
    for (const Recorded& r : RecordedTraces()) {
        SCOPED_TRACE(r.file);
        const std::string trace = ReadData(r.file);
        std::size_t malformed = 99;
        const std::vector<std::string> decoded = DecodeText(trace, &malformed);
        EXPECT_EQ(malformed, 0u);
        EXPECT_EQ(Texts(decoded), r.texts);
        // Every line names the device and starts with its time.
        const std::string device = DeviceOf(trace);
        for (const std::string& line : decoded) {
            EXPECT_NE(line.find(" " + device + " "), std::string::npos) << line;
        }
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(decoded[0].substr(0, 13), "    0.000000 ");
    }
}

// The streams are put back together whatever the chunks were: one byte a line decodes the
// same as the recorded reads and writes.
TEST(RecordedTraces, ChunkingDoesNotMatter) {
    for (const Recorded& r : RecordedTraces()) {
        SCOPED_TRACE(r.file);
        const std::string split = OneBytePerLine(ReadData(r.file));
        EXPECT_EQ(Texts(DecodeText(split)), r.texts);
    }
}

// Two recorders append their batches to one file, so a later batch can land first; the
// decoder puts the events back in time order.
TEST(RecordedTraces, BatchesOutOfOrderAreSortedByTime) {
    for (const Recorded& r : RecordedTraces()) {
        SCOPED_TRACE(r.file);
        std::vector<std::string> lines = SplitLines(ReadData(r.file));
        const std::size_t half = lines.size() / 2;
        std::rotate(lines.begin() + 1, lines.begin() + static_cast<long>(half), lines.end());
        std::string shuffled;
        for (const std::string& l : lines) {
            shuffled += l + "\n";
        }
        EXPECT_EQ(Texts(DecodeText(shuffled)), r.texts);
    }
}

// The frame format's own examples, received by a device on the link road.
TEST(LinkFrames, DecodeAsTheFrameFormatHasThem) {
    struct Case {
        Bytes line;
        std::vector<std::string> texts;
    };
    Bytes m34 = {0x24, 0xAA, 0xFE, 0xC6};  // 34-byte payload: the length goes out escaped
    std::uint8_t sum = 0xC6;
    for (int i = 0; i < 34; ++i) {
        m34.push_back(0x33);
        sum = static_cast<std::uint8_t>(sum + 0x33);
    }
    m34.push_back(static_cast<std::uint8_t>(-sum));
    std::string payload34 = "33";
    for (int i = 1; i < 34; ++i) {
        payload34 += " 33";
    }
    const Case cases[] = {
        {{0x24, 0x02, 0xBF, 0x41}, {"rx frame RESET #31, length 2, checksum ok"}},
        {{0x24, 0x02, 0x1F, 0xE1}, {"rx frame ACK #31, length 2, checksum ok"}},
        {{0x24, 0x03, 0xC0, 0x0E, 0x32},
         {"rx frame DATA_LAST #0, length 3, checksum ok, payload 1: 0e"}},
        {{0x24, 0x02, 0xE1, 0x1F}, {"rx frame HEARTBEAT #1, length 2, checksum ok"}},
        {{0x24, 0x02, 0x64, 0x9C}, {"rx frame NAK_CHECKSUM #4, length 2, checksum ok"}},
        {{0x24, 0x02, 0x44, 0xBC}, {"rx frame NAK_SEQUENCE #4, length 2, checksum ok"}},
        {{0x24, 0x02, 0x24, 0xFF},  // a raw 0x24 where the control byte belongs starts afresh
         {"rx incomplete frame dropped after 2 bytes: a new start byte",
          "rx frame dropped: length 255 is outside 2 to 254"}},
        {{0x24, 0x03, 0xC3, 0xAA, 0xFE, 0x19},
         {"rx frame DATA_LAST #3, length 3, checksum ok, payload 1: 24"}},
        {{0x24, 0x04, 0xC5, 0xAA, 0x22, 0x01, 0x90},
         {"rx frame DATA_LAST #5, length 4, checksum ok, payload 2: aa 01"}},
        {{0x24, 0x02, 0xBF, 0x42}, {"rx frame RESET #31, length 2, checksum bad (sum 01)"}},
        {{0x24, 0x01, 0x24, 0xFF, 0x00},
         {"rx frame dropped: length 1 is outside 2 to 254",
          "rx frame dropped: length 255 is outside 2 to 254",
          "rx 1 bytes outside frames: 00 \"\""}},
        {{0x24, 0x03, 0xAA, 0x24, 0x02, 0xBF, 0x41},
         {"rx incomplete frame dropped after 2 bytes: a new start byte",
          "rx frame RESET #31, length 2, checksum ok"}},
        {{0x24, 0x03, 0xC0, 0xAA, 0x41, 0xFF},  // an escape before any other byte keeps it
         {"rx frame DATA_LAST #0, length 3, checksum ok, payload 1: 41"}},
        {{0x55, 0x55, 0x0D}, {"rx 3 bytes outside frames: 55 55 0d \"UU\\x0d\""}},
        {m34, {"rx frame DATA_LAST #6, length 36, checksum ok, payload 34: " + payload34}},
        {{0x24, 0x05, 0xC0}, {"rx incomplete frame: 3 bytes of it went by"}},
    };
    for (const Case& c : cases) {
        const std::string trace = "1 open /dev/L ok\n2 settings /dev/L 57600 8N1 dtr=1 rts=1\n" +
                                  Chunk(3, "rx", "/dev/L", c.line) + "\n";
        std::vector<std::string> texts = Texts(DecodeText(trace));
        ASSERT_GE(texts.size(), 2u);
        texts.erase(texts.begin(), texts.begin() + 2);
        EXPECT_EQ(texts, c.texts) << Chunk(3, "rx", "/dev/L", c.line);
    }
}

// Lines that are not trace lines are shown where they stand, with the reason, and the good
// lines around them decode as usual.
TEST(HostileTraces, BadLinesAreReportedInPlace) {
    struct Case {
        const char* what;
        std::string line;
        const char* reason;
    };
    const std::string nul_line("12 tx /dev/B 1 44 |D|\0\xff", 24);
    const Case cases[] = {
        {"prose", "hello world", "no time: hello world"},
        {"unknown event", "12 fly /dev/B", "unknown event"},
        {"no device", "12 close", "no device"},
        {"open without a result", "12 open /dev/B maybe", "open is neither ok nor failed"},
        {"text after close", "12 close /dev/B now", "text after close"},
        {"count beyond the bytes", "12 tx /dev/B 5 44 40 |D@|", "does not hold 5 bytes"},
        {"count of twenty digits", "12 tx /dev/B 99999999999999999999 44 |D|", "no byte count"},
        {"count of zero", "12 rx /dev/B 0 ||", "no byte count"},
        {"bad hex", "12 rx /dev/B 2 4g 40 |D@|", "bad hex at byte 0"},
        {"no text column", "12 rx /dev/B 1 44 +D+", "no text column"},
        {"time too large", "999999999999999999999 open /dev/B ok", "no time"},
        {"binary", nul_line, "not printable ASCII"},
        {"escape sequence in a device name", "12 close /dev/\x1b[2J", "not printable ASCII"},
        {"lost without a count", "12 lost many events", "no lost count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trace = "10 open /dev/B ok\n11 tx /dev/B 1 44 |D|\n" + c.line +
                                  "\n13 tx /dev/B 1 40 |@|\n14 rx /dev/B 1 00 |.|\n";
        std::size_t malformed = 0;
        const std::vector<std::string> out = DecodeText(trace, &malformed);
        EXPECT_EQ(malformed, 1u);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_NE(out[2].find("line 3: not a trace line ("), std::string::npos) << out[2];
        EXPECT_NE(out[2].find(c.reason), std::string::npos) << out[2];
        EXPECT_EQ(Texts({out[4]})[0], "rx file count 0");
    }
}

// A trace that stops part-way (a cut file, a killed program) or loses events reports what
// was left half done in each stream.
TEST(HostileTraces, CutAndLostStreamsAreReportedAsIncomplete) {
    struct Case {
        const char* what;
        std::string trace;
        std::vector<std::string> tail;  // the last lines' texts
    };
    const std::string list_start =
        "1 open /dev/B ok\n2 tx /dev/B 2 44 40 |D@|\n3 rx /dev/B 1 02 |.|\n4 tx /dev/B 1 40 |@|\n";
    const Case cases[] = {
        {"a size record cut short",
         list_start + "5 rx /dev/B 3 00 00 00 |...|\n",
         {"rx incomplete size record: 3 of 8 bytes: 00 00 00"}},
        {"the last line cut inside its bytes",
         list_start + "5 rx /dev/B 8 00 00 00 00 0c",
         {"5: not a trace line (the line does not hold 8 bytes: 5 rx /dev/B 8 00 00 00 00 0c)"}},
        {"the PC gave up waiting and wrote again",
         list_start + "5 rx /dev/B 3 00 00 00 |...|\n6 tx /dev/B 1 41 |A|\n",
         {"rx only 3 of 8 bytes of the size record: 00 00 00", "tx CMD_READ_VERSION (41 'A')"}},
        {"bytes lost",
         list_start + "5 rx /dev/B 3 00 00 00 |...|\n6 lost 7 events: x\n",
         {"7 events: x", "rx incomplete size record: 3 of 8 bytes: 00 00 00"}},
        {"an answer nobody asked for",
         "1 open /dev/B ok\n2 rx /dev/B 2 19 00 |..|\n",
         {"rx 2 bytes the PC did not ask for: 19 00 \"\\x19\""}},
        {"a frame cut short on the link road",
         "1 open /dev/L ok\n2 settings /dev/L 57600 8N1 dtr=1 rts=1\n3 tx /dev/L 2 24 05 |$.|\n",
         {"tx incomplete frame: 2 bytes of it went by"}},
        {"a boot loader record cut short",
         "1 open /dev/L ok\n2 settings /dev/L 57600 8N1 dtr=1 rts=1\n"
         "3 tx /dev/L 5 24 03 c0 0e 32 |$...2|\n4 tx /dev/L 3 32 05 01 |2..|\n",
         {"tx frame DATA_LAST #0, length 3, checksum ok, payload 1: 0e (start routing to the "
          "DSP)",
          "tx boot loader: incomplete record: 32 05 01"}},
        {"an empty file", "", {}},
        {"only the header", "# orvel wire trace 1: ...\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> texts = Texts(DecodeText(c.trace));
        ASSERT_GE(texts.size(), c.tail.size());
        EXPECT_EQ(
            std::vector<std::string>(texts.end() - static_cast<long>(c.tail.size()), texts.end()),
            c.tail);
    }
}

TEST(HostileTraces, MemoryStaysBounded) {
    // A line longer than the reader keeps is reported, not stored.
    std::string huge = "1 tx /dev/B 3000000 ";
    huge.append(9u << 20, '0');
    std::size_t malformed = 0;
    std::vector<std::string> out = DecodeText(huge + "\n2 open /dev/B ok\n", &malformed);
    EXPECT_EQ(malformed, 1u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find("line 1: not a trace line (longer than"), std::string::npos);

    // More devices than are decoded at once: the rest are shown undecoded.
    std::string many;
    for (std::size_t i = 0; i < TraceDecoder::kMaxDevices + 3; ++i) {
        many += Chunk(i, "tx", "/dev/d" + std::to_string(i), {0x44}) + "\n";
    }
    out = DecodeText(many);
    ASSERT_EQ(out.size(), TraceDecoder::kMaxDevices + 3);
    EXPECT_EQ(Texts({out.back()})[0], "tx (not decoded: too many devices) 44");
    EXPECT_EQ(Texts({out.front()})[0], "tx CMD_LIST_FILES (44 'D')");
}
