#include "firmware/image.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "errors/errors.h"
#include "platform/file_io.h"
#include "platform/text.h"
#include "wire/basestation.h"

namespace orvel::firmware {
namespace {

// Where the validator reads from: a file or a buffer. Reads past the end give no byte.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual bool Seek(std::uint64_t offset) = 0;
    virtual bool ReadByte(std::uint8_t* b) = 0;
    // Up to n bytes at the current position; the count read.
    virtual std::size_t Read(std::uint8_t* buf, std::size_t n) = 0;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
    bool Seek(std::uint64_t offset) override {
        pos_ = offset;
        return true;
    }
    bool ReadByte(std::uint8_t* b) override {
        if (pos_ >= data_.size()) {
            return false;
        }
        *b = data_[pos_++];
        return true;
    }
    std::size_t Read(std::uint8_t* buf, std::size_t n) override {
        std::size_t got = 0;
        while (got < n && ReadByte(buf + got)) {
            ++got;
        }
        return got;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
};

// A file read through a buffer of its own: the validator takes most of it a byte at a time.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(FileHandle f) : f_(f) {}
    ~FileSource() override { CloseFile(f_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    bool Seek(std::uint64_t offset) override {
        next_ = 0;
        held_ = 0;
        return SeekTo(f_, offset);
    }
    bool ReadByte(std::uint8_t* b) override { return Read(b, 1) == 1; }
    std::size_t Read(std::uint8_t* buf, std::size_t n) override {
        std::size_t got = 0;
        while (got < n) {
            if (next_ == held_ && !Refill()) {
                break;
            }
            const std::size_t take = std::min(n - got, held_ - next_);
            std::memcpy(buf + got, buf_.data() + next_, take);
            next_ += take;
            got += take;
        }
        return got;
    }

  private:
    // False at the end of the file; a read error ends it too.
    bool Refill() {
        const long r = ReadUpTo(f_, buf_.data(), buf_.size());
        next_ = 0;
        held_ = r > 0 ? static_cast<std::size_t>(r) : 0;
        return held_ > 0;
    }

    FileHandle f_;
    std::array<std::uint8_t, 4096> buf_{};
    std::size_t next_ = 0;
    std::size_t held_ = 0;
};

// 64-bit FNV-1a: cheap, and any change of a byte or of the length shows.
class Digest {
  public:
    void Add(const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            hash_ = (hash_ ^ data[i]) * 0x100000001B3ULL;
        }
        length_ += n;
    }
    ImageIdentity Result() const { return ImageIdentity{length_, hash_}; }

  private:
    std::uint64_t hash_ = 0xCBF29CE484222325ULL;
    std::uint64_t length_ = 0;
};

// The identity of everything read(buf, n) yields until it yields nothing.
template <typename Read>
ImageIdentity IdentifyAll(Read read) {
    Digest digest;
    std::array<std::uint8_t, 4096> buf{};
    for (std::size_t got; (got = read(buf.data(), buf.size())) > 0;) {
        digest.Add(buf.data(), got);
    }
    return digest.Result();
}

bool FailOpen(int* code, ImageCheck* check) {
    *code = ERR_OPEN_FILE;
    if (check) {
        check->code = ERR_OPEN_FILE;
        check->reason = ErrorText(ERR_OPEN_FILE);
    }
    return false;
}

enum class SectionResult { Ok, Failed, Short };

// Reads count records. A bad type is not skipped: the byte after it is taken as the next
// record's type, as the equipment's own reader does. A failure does not end the section, and
// the last one found decides the code. A file that ends inside the section ends the check at
// once: what follows could only be guessed.
SectionResult CheckSection(ByteSource& src, std::uint32_t count, ImageCheck* result) {
    bool failed = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        if (!src.ReadByte(&type)) {
            return SectionResult::Short;
        }
        if (type != kRecordTypeHeader && type != kRecordTypeData && type != kRecordTypeEnd) {
            failed = true;
            result->code = ERR_RECORD_TYPE;
            result->reason = ErrorText(ERR_RECORD_TYPE);
            continue;
        }
        std::uint8_t length = 0;
        if (!src.ReadByte(&length)) {
            return SectionResult::Short;
        }
        std::uint8_t sum = length;
        for (int k = 1; k < length; ++k) {
            std::uint8_t b = 0;
            if (!src.ReadByte(&b)) {
                return SectionResult::Short;
            }
            sum = static_cast<std::uint8_t>(sum + b);
        }
        std::uint8_t checksum = 0;
        if (!src.ReadByte(&checksum)) {
            return SectionResult::Short;
        }
        if (length == 0) {
            // The length counts the checksum byte, so 0 cannot describe a record; the DSP
            // programmer would forward no byte after it and lose step with the image.
            failed = true;
            result->code = ERR_RECORD_TYPE;
            result->reason = kZeroLengthText;
        } else if (checksum != static_cast<std::uint8_t>(~sum)) {
            failed = true;
            result->code = ERR_CHECKSUM;
            result->reason = ErrorText(ERR_CHECKSUM);
        }
    }
    return failed ? SectionResult::Failed : SectionResult::Ok;
}

bool Validate(ByteSource& src, FirmwareHeader* header, int* code, ImageCheck* check) {
    ImageCheck result;
    auto fail = [&](int c, std::string reason) {
        result.code = c;
        result.reason = std::move(reason);
    };
    header->fill(0);
    const std::size_t got = src.Read(header->data(), header->size());
    if (got < 4 || wire::GetU32(header->data()) != kImageMagic) {
        fail(ERR_IDENTIFIER, ErrorText(ERR_IDENTIFIER));
    } else if (got < kHeaderSize) {
        // The record counts lie inside the missing part of the header.
        fail(ERR_CHECKSUM, kShortImageText);
    } else {
        SectionResult s = SectionResult::Ok;
        if (!src.Seek(kSection1Start)) {
            s = SectionResult::Short;
        } else {
            s = CheckSection(src, Section1Count(*header), &result);
        }
        if (s == SectionResult::Ok) {
            if (!src.Seek(Section2Offset(*header))) {
                s = SectionResult::Short;
            } else {
                s = CheckSection(src, Section2Count(*header), &result);
            }
        }
        if (s == SectionResult::Short) {
            // Counted as a checksum failure: the last record's checksum cannot be read.
            fail(ERR_CHECKSUM, kShortImageText);
        }
    }
    if (result.code != ERR_NONE) {
        *code = result.code;
    }
    if (check) {
        *check = result;
    }
    return result.code == ERR_NONE;
}

}  // namespace

bool ValidateFirmwareImage(const std::string& path, FirmwareHeader* header, int* code,
                           ImageCheck* check, ImageIdentity* identity) {
    const FileHandle f = OpenRegularFile(path, nullptr);
    if (f == kNoFile) {
        return FailOpen(code, check);
    }
    FileSource src(f);
    if (!Validate(src, header, code, check)) {
        return false;
    }
    if (identity != nullptr) {
        if (!src.Seek(0)) {
            return FailOpen(code, check);
        }
        *identity =
            IdentifyAll([&src](std::uint8_t* buf, std::size_t n) { return src.Read(buf, n); });
    }
    return true;
}

bool LoadValidatedImage(const std::string& path, ValidatedImage* image, ImageCheck* check) {
    int code = ERR_NONE;
    ValidatedImage v;
    v.path = path;
    if (!ValidateFirmwareImage(path, &v.header, &code, check, &v.identity)) {
        return false;
    }
    *image = std::move(v);
    return true;
}

bool IdentifyStream(std::FILE* file, ImageIdentity* identity) {
    const ImageIdentity read = IdentifyAll(
        [file](std::uint8_t* buf, std::size_t n) { return std::fread(buf, 1, n, file); });
    if (std::ferror(file)) {
        return false;
    }
    *identity = read;
    return true;
}

bool ValidateFirmwareBytes(std::span<const std::uint8_t> image, FirmwareHeader* header, int* code,
                           ImageCheck* check) {
    MemorySource src(image);
    return Validate(src, header, code, check);
}

std::string FirmwareVersionText(const FirmwareHeader& header) {
    const auto* begin = reinterpret_cast<const char*>(header.data()) + kVersionTextOffset;
    const std::size_t room = kHeaderSize - kVersionTextOffset;
    const void* zero = std::memchr(begin, 0, room);
    const std::size_t n =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - begin) : room;
    return Latin1ToUtf8(std::string_view(begin, n));
}

std::uint16_t Section1Count(const FirmwareHeader& header) {
    return wire::GetU16(header.data() + kSection1CountOffset);
}

std::uint32_t Section2Offset(const FirmwareHeader& header) {
    return wire::GetU32(header.data() + kSection2OffsetOffset);
}

std::uint16_t Section2Count(const FirmwareHeader& header) {
    return wire::GetU16(header.data() + kSection2CountOffset);
}

bool FileLength(const std::string& path, std::uint64_t* length) {
    const FileHandle f = OpenRegularFile(path, length);
    if (f == kNoFile) {
        return false;
    }
    CloseFile(f);
    return true;
}

}  // namespace orvel::firmware
