// make_samples: writes sample firmware images for demonstrations and tests: a sound image
// for each station and three broken ones (wrong magic, a bad record type, a bad checksum).
// usage: orvel-make-samples OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "wire/basestation.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 256;
constexpr std::size_t kVersionAt = 6;
constexpr std::size_t kVersionMax = 160;
constexpr std::size_t kSection1CountAt = 166;
constexpr std::size_t kSection2OffsetAt = 168;
constexpr std::size_t kSection2CountAt = 172;

// One record: type, length (the bytes that follow: data and checksum), data, checksum.
// The checksum makes length + data + checksum add up to 0xFF.
void PutRecord(Bytes* out, std::uint8_t type, const Bytes& data) {
    const auto len = static_cast<std::uint8_t>(data.size() + 1);
    std::uint8_t sum = len;
    out->push_back(type);
    out->push_back(len);
    for (std::uint8_t b : data) {
        out->push_back(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    out->push_back(static_cast<std::uint8_t>(~sum));
}

// A data record: 24-bit address, then payload bytes derived from the address.
Bytes DataRecord(std::uint32_t address, std::size_t n) {
    Bytes d = {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address)};
    for (std::size_t i = 0; i < n; ++i) {
        d.push_back(static_cast<std::uint8_t>((address + i) * 7 + 3));
    }
    return d;
}

struct Image {
    Bytes bytes;
    std::size_t first_data_record = 0;  // offset of section 1's second record
};

Image BuildImage(const std::string& version) {
    Image img;
    Bytes& b = img.bytes;
    b.assign(kHeaderSize, 0);
    orvel::wire::PutU32(b.data(), 0xBEEFFACE);
    orvel::wire::PutU16(b.data() + 4, 1);
    for (std::size_t i = 0; i < version.size() && i + 1 < kVersionMax; ++i) {
        b[kVersionAt + i] = static_cast<std::uint8_t>(version[i]);
    }
    // Section 1: a type-0 header record and 64 data records of 32 bytes. The header record
    // carries the version text too: the DSP sees records only, never the file's header, and
    // this is how the Out Station learns what it runs.
    constexpr std::uint16_t kSection1Data = 64;
    PutRecord(&b, 0, Bytes(version.begin(), version.end()));
    img.first_data_record = b.size();
    for (std::uint16_t i = 0; i < kSection1Data; ++i) {
        PutRecord(&b, 2, DataRecord(0x010000u + i * 32u, 32));
    }
    orvel::wire::PutU16(b.data() + kSection1CountAt, kSection1Data + 1);
    // A gap that no section covers: the reader must seek, not just read on.
    b.insert(b.end(), 16, 0xEE);
    // Section 2: 32 data records and a type-8 end record.
    constexpr std::uint16_t kSection2Data = 32;
    orvel::wire::PutU32(b.data() + kSection2OffsetAt, static_cast<std::uint32_t>(b.size()));
    for (std::uint16_t i = 0; i < kSection2Data; ++i) {
        PutRecord(&b, 2, DataRecord(0x200000u + i * 32u, 32));
    }
    PutRecord(&b, 8, {0x01, 0x00, 0x00});
    orvel::wire::PutU16(b.data() + kSection2CountAt, kSection2Data + 1);
    return img;
}

bool Save(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    f.close();
    if (!f) {
        std::fprintf(stderr, "make_samples: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Image good = BuildImage("BS-FW 3.42 sample");
    // Short enough for the Out Station's version reply (9 bytes for the DSP's part), so
    // that what is read back after the write is the whole text the image showed.
    const Image dsp = BuildImage("DSP-4.10");

    Image magic = good;
    magic.bytes[0] = 0xBE;  // the magic stored big-endian
    magic.bytes[1] = 0xEF;
    magic.bytes[2] = 0xFA;
    magic.bytes[3] = 0xCE;

    Image type = good;
    type.bytes[type.first_data_record] = 0x03;

    Image checksum = good;
    const std::size_t len_at = checksum.first_data_record + 1;
    checksum.bytes[len_at + checksum.bytes[len_at]] ^= 0x01;  // the record's checksum byte

    const bool ok = Save(dir + "/sample.zfw", good.bytes) &&
                    Save(dir + "/outstation-dsp.zfw", dsp.bytes) &&
                    Save(dir + "/broken-magic.zfw", magic.bytes) &&
                    Save(dir + "/broken-type.zfw", type.bytes) &&
                    Save(dir + "/broken-checksum.zfw", checksum.bytes);
    return ok ? 0 : 1;
}
