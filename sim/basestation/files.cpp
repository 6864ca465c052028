/*
 * Lists, reads and stores host files for the simulator and examines received firmware images.
 * BuildListing fixes the entries with their order and sizes, and ReadEntry later fetches the
 * contents of one of them from disk or memory. StoreFile lets a received file appear under its own
 * name only once it is completely written. The image functions read fixed header offsets and walk
 * the records behind the header. Nothing is kept between calls; failures come back as return
 * values, with texts in the out parameters.
 */
#include "sim/basestation/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire/basestation.h"

namespace basesim {
namespace {

constexpr std::size_t kMaxListEntries = 255;  // the count is one byte
constexpr std::uint32_t kImageMagic = 0xBEEFFACE;
constexpr std::size_t kImageHeaderSize = 256;
constexpr std::size_t kVersionTextAt = 6;
// Section 1 needs no offset field because its records start right after the header. Section 2 has
// a 32-bit offset at 168, followed by its 16-bit count at 172. All these fields end below byte
// 256, so one check of the header size covers reading them.
constexpr std::size_t kSection1CountAt = 166;
constexpr std::size_t kSection2OffsetAt = 168;
constexpr std::size_t kSection2CountAt = 172;

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// changes it.
std::string SysError(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Checks count records from offset at; returns the last failure, or 0.
std::uint32_t CheckSection(std::string_view img, std::size_t at, std::uint32_t count) {
    // Goes through uint8_t because plain char may be signed, which would upset the type
    // comparisons and the sum.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(img[i]); };
    std::uint32_t code = 0;
    std::size_t pos = at;
    // With a count of 0 the result is 0 and the offset is never looked at, even if it lies beyond
    // the image. Running out of bytes ends the walk at once with 10, whatever failure was noted
    // before.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos >= img.size()) {
            return 10;
        }
        const std::uint8_t type = byte(pos++);
        if (type != 0 && type != 2 && type != 8) {
            // The next byte is taken as the next record's type.
            code = 9;
            // The skipped byte still uses up one of the count records, so a run of bad bytes
            // cannot extend the walk.
            continue;
        }
        if (pos >= img.size()) {
            return 10;
        }
        const std::uint8_t len = byte(pos++);
        std::uint8_t sum = len;
        // The length counts the data plus one checksum byte. A length of 0 is handled like 1: no
        // data, but a checksum byte is still expected.
        const std::size_t data = len > 0 ? len - 1u : 0u;
        // pos is at most img.size() here, so the subtraction cannot wrap around.
        if (img.size() - pos < data + 1) {
            return 10;
        }
        for (std::size_t k = 0; k < data; ++k) {
            sum = static_cast<std::uint8_t>(sum + byte(pos++));
        }
        // The checksum is the complement of the low 8 bits of length plus data: length 3 with data
        // 0x10 and 0x20 sums to 0x33 and needs 0xCC. A mismatch is only noted, so a later bad type
        // can still turn the result into 9.
        if (byte(pos++) != static_cast<std::uint8_t>(~sum)) {
            code = 10;
        }
    }
    return code;
}

}  // namespace

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto u = static_cast<std::uint8_t>(c);
        if (u < 0x80) {
            out.push_back(c);
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // C3 A9.
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

bool Utf8ToLatin1(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<std::uint8_t>(text[i]);
        if (u < 0x80) {
            out->push_back(static_cast<char>(u));
            continue;
        }
        // Only two-byte sequences for U+0080..U+00FF (lead byte C2 or C3) fit in 8 bits.
        if ((u != 0xC2 && u != 0xC3) || i + 1 >= text.size()) {
            return false;
        }
        const auto t = static_cast<std::uint8_t>(text[i + 1]);
        if ((t & 0xC0) != 0x80) {
            return false;
        }
        // Reverses the split made by Latin1ToUtf8: C3 A9 gives 0xC0 | 0x29, which is 0xE9. The
        // extra increment below steps over the second byte.
        out->push_back(static_cast<char>(((u & 0x03) << 6) | (t & 0x3F)));
        ++i;
    }
    return true;
}

bool IsSafeStoreName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // A zero byte is refused as well, since StoreFile passes the path on as a C string, which
    // would end there and name a different file.
    return name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::vector<ListEntry> BuildListing(const Options& o, std::vector<std::string>* skipped) {
    std::vector<ListEntry> out;
    if (!o.serve_dir.empty()) {
        // A folder that cannot be opened adds no entries and no report; the virtual files and
        // padding still follow.
        if (DIR* d = ::opendir(o.serve_dir.c_str())) {
            while (dirent* de = ::readdir(d)) {
                const std::string name = de->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                const std::string path = o.serve_dir + "/" + name;
                struct stat st {};
                // stat follows symbolic links, so a link to a regular file is listed under the
                // name of the link. Anything else is left out without a note in *skipped.
                if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    continue;
                }
                ListEntry e;
                // The length is tested after conversion, so an accented letter that takes two
                // bytes on the host counts as one.
                if (!Utf8ToLatin1(name, &e.wire_name) ||
                    e.wire_name.size() > orvel::wire::NAME_MAX_CHARS) {
                    skipped->push_back(name + " (name does not fit a name record)");
                    continue;
                }
                if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
                    skipped->push_back(name + " (4 GiB or more)");
                    continue;
                }
                e.host_name = name;
                e.size = static_cast<std::uint32_t>(st.st_size);
                e.stamp = static_cast<std::uint32_t>(st.st_mtime);
                e.path = path;
                out.push_back(std::move(e));
            }
            ::closedir(d);
        }
        // readdir promises no order; sorting makes the listing repeatable for the same folder.
        std::sort(out.begin(), out.end(),
                  [](const ListEntry& a, const ListEntry& b) { return a.wire_name < b.wire_name; });
    }
    for (const VirtualFile& v : o.extra_files) {
        ListEntry e;
        // Virtual names skip the checks made above and are merely cut to the field size. Their
        // stamp stays 0.
        e.wire_name = v.name.substr(0, orvel::wire::NAME_FIELD_SIZE);
        e.host_name = Latin1ToUtf8(e.wire_name);
        e.size = static_cast<std::uint32_t>(v.data.size());
        e.data = v.data;
        out.push_back(std::move(e));
    }
    // Padding only fills up to the wanted number: with 3 entries and a target of 5 it adds
    // pad-001.txt and pad-002.txt. The cap keeps this loop from causing the cut below.
    for (std::uint32_t i = 1; out.size() < std::min<std::size_t>(o.pad_list_to, kMaxListEntries);
         ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "pad-%03u.txt", i);
        ListEntry e;
        e.wire_name = name;
        e.host_name = name;
        e.data = std::string("padding entry ") + name + "\n";
        e.size = static_cast<std::uint32_t>(e.data.size());
        out.push_back(std::move(e));
    }
    if (out.size() > kMaxListEntries) {
        skipped->push_back(std::to_string(out.size() - kMaxListEntries) +
                           " entries beyond the 255 that a count byte can announce");
        // Cuts from the end, so virtual files are dropped before files of the served folder.
        out.resize(kMaxListEntries);
    }
    return out;
}

// Opens the file anew at each call, so the length read can differ from e.size if the file changed
// after the listing was built.
bool ReadEntry(const ListEntry& e, std::string* data, std::string* error) {
    if (e.path.empty()) {
        *data = e.data;
        return true;
    }
    int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = SysError(e.path, errno);
        return false;
    }
    data->clear();
    char buf[65536];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            data->append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // Saved before close, which may overwrite errno. A result of 0 means end of file and
        // counts as success.
        const int err = errno;
        ::close(fd);
        if (r < 0) {
            *error = SysError(e.path, err);
            return false;
        }
        return true;
    }
}

bool StoreFile(const std::string& dir, const std::string& name, const std::string& data,
               std::string* stored_path, std::string* error) {
    if (!IsSafeStoreName(name)) {
        *error = "refused name";
        return false;
    }
    // The temporary file sits in the target folder because rename cannot cross file systems.
    // mkstemp replaces the X characters in tmp itself, so later cleanup uses the real name.
    std::string tmp = dir + "/.basesim-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        *error = SysError(dir, errno);
        return false;
    }
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t r = ::write(fd, data.data() + off, data.size() - off);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress is reported as a full disk instead of being retried
        // forever.
        if (r <= 0) {
            *error = SysError(tmp, r < 0 ? errno : ENOSPC);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<std::size_t>(r);
    }
    // mkstemp makes the file private; a stored file should read like any other.
    ::fchmod(fd, 0644);
    // close can still report a delayed write error, so the rename waits for its result.
    if (::close(fd) != 0) {
        *error = SysError(tmp, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    const std::string dest = dir + "/" + name;
    // Replaces an existing file of the same name in one step; a reader sees the old contents or
    // the new, not a mixture.
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        *error = SysError(dest, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    *stored_path = dest;
    return true;
}

// The magic is tested before the size, so an image under 4 bytes gives 8, while one of 100 bytes
// with the right magic gives 10.
std::uint32_t CheckFirmwareImage(std::string_view img) {
    if (img.size() < 4 ||
        orvel::wire::GetU32(reinterpret_cast<const std::uint8_t*>(img.data())) != kImageMagic) {
        return 8;
    }
    if (img.size() < kImageHeaderSize) {
        return 10;
    }
    const auto* h = reinterpret_cast<const std::uint8_t*>(img.data());
    const std::uint32_t code =
        CheckSection(img, kImageHeaderSize, orvel::wire::GetU16(h + kSection1CountAt));
    if (code != 0) {
        return code;
    }
    // This offset counts from the start of the image. If it points past the end, CheckSection
    // returns 10 as soon as one record is expected.
    return CheckSection(img, orvel::wire::GetU32(h + kSection2OffsetAt),
                        orvel::wire::GetU16(h + kSection2CountAt));
}

bool ImageVersionText(std::string_view img, std::string* text) {
    if (img.size() < kImageHeaderSize ||
        orvel::wire::GetU32(reinterpret_cast<const std::uint8_t*>(img.data())) != kImageMagic) {
        return false;
    }
    // Leaves at most 250 bytes to search. Without a zero byte, find returns npos and the whole
    // area becomes the text. The records are not checked here.
    const std::string_view area = img.substr(kVersionTextAt, kImageHeaderSize - kVersionTextAt);
    *text = std::string(area.substr(0, area.find('\0')));
    return true;
}

}  // namespace basesim
