// image_builder.h: small firmware images built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwtest {

using Bytes = std::vector<std::uint8_t>;

// A well-formed record: type, length (data + checksum), data, checksum.
inline Bytes Record(std::uint8_t type, const Bytes& data) {
    Bytes r{type, static_cast<std::uint8_t>(data.size() + 1)};
    std::uint8_t sum = r[1];
    for (std::uint8_t b : data) {
        r.push_back(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    r.push_back(static_cast<std::uint8_t>(~sum));
    return r;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct ImageLayout {
    std::string version = "FW 1.0";
    std::uint16_t count1 = 0;
    std::uint16_t count2 = 0;
    Bytes section1;
    Bytes gap;  // bytes between the sections, which nothing reads
    Bytes section2;
    // Section 2 offset; 0 means directly behind section 1 and the gap.
    std::uint32_t section2_offset = 0;
    bool big_endian_magic = false;
};

inline Bytes BuildImage(const ImageLayout& s) {
    Bytes img(256, 0);
    const std::uint8_t magic[4] = {0xCE, 0xFA, 0xEF, 0xBE};
    for (int i = 0; i < 4; ++i) {
        img[i] = s.big_endian_magic ? magic[3 - i] : magic[i];
    }
    for (std::size_t i = 0; i < s.version.size() && 6 + i < 166; ++i) {
        img[6 + i] = static_cast<std::uint8_t>(s.version[i]);
    }
    const std::uint32_t off =
        s.section2_offset ? s.section2_offset
                          : static_cast<std::uint32_t>(256 + s.section1.size() + s.gap.size());
    img[166] = static_cast<std::uint8_t>(s.count1);
    img[167] = static_cast<std::uint8_t>(s.count1 >> 8);
    for (int i = 0; i < 4; ++i) {
        img[168 + i] = static_cast<std::uint8_t>(off >> (8 * i));
    }
    img[172] = static_cast<std::uint8_t>(s.count2);
    img[173] = static_cast<std::uint8_t>(s.count2 >> 8);
    img.insert(img.end(), s.section1.begin(), s.section1.end());
    img.insert(img.end(), s.gap.begin(), s.gap.end());
    img.insert(img.end(), s.section2.begin(), s.section2.end());
    return img;
}

// A small sound image: three type-2 records of `data` in the first section, the type-8 end
// record in the second.
inline Bytes SmallImage(const std::string& version, const Bytes& data) {
    ImageLayout s;
    s.version = version;
    s.count1 = 3;
    for (int i = 0; i < 3; ++i) {
        s.section1 = Cat({s.section1, Record(2, data)});
    }
    s.count2 = 1;
    s.section2 = Record(8, {0, 0, 0});
    return BuildImage(s);
}

// What the DSP boot loader receives for a section: every record as it stands, its type byte
// turned into a digit (type + 0x30).
inline Bytes OnTheLine(Bytes section) {
    for (std::size_t i = 0; i + 1 < section.size(); i += 2 + section[i + 1]) {
        section[i] = static_cast<std::uint8_t>(section[i] + 0x30);
    }
    return section;
}

}  // namespace fwtest
