// image.h: the ".zfw" firmware image: its 256-byte header and the check that every record
// of both sections has a valid type, length and checksum. It reads the file only; sending
// the image and programming it are done elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace orvel::firmware {

inline constexpr std::size_t kHeaderSize = 256;
inline constexpr std::uint32_t kImageMagic = 0xBEEFFACE;  // bytes CE FA EF BE

// Header layout (little-endian numbers).
inline constexpr std::size_t kVersionTextOffset = 6;
inline constexpr std::size_t kSection1CountOffset = 166;    // u16
inline constexpr std::size_t kSection2OffsetOffset = 168;   // u32, file offset of section 2
inline constexpr std::size_t kSection2CountOffset = 172;    // u16
inline constexpr std::size_t kSection1Start = kHeaderSize;  // section 1 follows the header

// Record types: S0, S2 and S8 records held as raw bytes.
inline constexpr std::uint8_t kRecordTypeHeader = 0;
inline constexpr std::uint8_t kRecordTypeData = 2;
inline constexpr std::uint8_t kRecordTypeEnd = 8;

using FirmwareHeader = std::array<std::uint8_t, kHeaderSize>;

// Texts of the two failures that go beyond the four table codes. Each comes with an
// application error code so that callers that only show ErrorText still fail the image.
inline constexpr const char* kShortImageText =
    "The file ends before the records that its header announces.";
inline constexpr const char* kZeroLengthText = "A record with a length of 0 was found.";

// The outcome of a validation, for callers that show more than the code.
struct ImageCheck {
    // ERR_NONE, ERR_OPEN_FILE, ERR_IDENTIFIER, ERR_RECORD_TYPE or ERR_CHECKSUM.
    int code = 0;
    // The text to show after "Firmware file validation failed.\n\n": ErrorText(code), or one
    // of the two texts above when the file is short or holds a record of length 0.
    std::string reason;
};

// What a file held when it was validated: its length and a digest of every byte. A write
// that comes later compares the file with it, so that an image replaced or cut after it was
// chosen is never sent.
struct ImageIdentity {
    std::uint64_t length = 0;
    std::uint64_t digest = 0;  // 64-bit FNV-1a over the whole file
    bool operator==(const ImageIdentity&) const = default;
};

// An image that passed validation, as a write command carries it.
struct ValidatedImage {
    std::string path;
    FirmwareHeader header{};
    ImageIdentity identity;
};

// The text for an image that still validates but is no longer the one chosen.
inline constexpr const char* kImageChangedText =
    "The firmware file has changed since it was chosen.  Choose it again before writing.";

// Checks the image at path. header receives the first 256 bytes of the file when it could be
// opened (zeros behind a shorter file). *code is set only on failure, to the code of the last
// failure found (the caller sets it to 0 first). True exactly when the file opened, the magic
// is right, the file holds every announced record, and every record of both sections has a
// type of 0, 2 or 8, a length of at least 1 and a right checksum. A failure in section 1 means
// section 2 is not read. check, when given, receives the code and the text to show.
// The file is read a byte at a time through stdio; it is never loaded whole, so any size works.
// identity, when given, receives the identity of the bytes that were checked, read through
// the same open file.
bool ValidateFirmwareImage(const std::string& path, FirmwareHeader* header, int* code,
                           ImageCheck* check = nullptr, ImageIdentity* identity = nullptr);

// Validates the image at path into *image; false with *check as ValidateFirmwareImage.
bool LoadValidatedImage(const std::string& path, ValidatedImage* image, ImageCheck* check);

// The identity of what an open stream holds from its current position to its end. False
// on a read error.
bool IdentifyStream(std::FILE* file, ImageIdentity* identity);

// The same check over an image held in memory (tests and fuzzing).
bool ValidateFirmwareBytes(std::span<const std::uint8_t> image, FirmwareHeader* header, int* code,
                           ImageCheck* check = nullptr);

// The version text shown for a valid image: the 8-bit text from byte 6 up to the first zero
// byte, never past the header, as UTF-8.
std::string FirmwareVersionText(const FirmwareHeader& header);

// Record counts and the section 2 offset from a header.
std::uint16_t Section1Count(const FirmwareHeader& header);
std::uint32_t Section2Offset(const FirmwareHeader& header);
std::uint16_t Section2Count(const FirmwareHeader& header);

// The size of the file at path; false when it cannot be opened or measured.
bool FileLength(const std::string& path, std::uint64_t* length);

}  // namespace orvel::firmware
