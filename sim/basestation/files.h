// files.h: the simulator's file side: names between the host (UTF-8) and the equipment
// (8-bit characters), the listing of the served folder, storing received files safely, and
// the check a Base Station makes of a received firmware image. No line I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/basestation/basesim.h"

namespace basesim {

// Every byte becomes the character with that code.
std::string Latin1ToUtf8(std::string_view bytes);
// False for malformed UTF-8 or a character above U+00FF, which the equipment cannot carry.
bool Utf8ToLatin1(std::string_view text, std::string* out);

// A received name that may be stored in the store folder: not empty, not "." or "..", and
// without '/' or '\\', so it cannot reach outside the folder.
bool IsSafeStoreName(std::string_view name);

// One entry of the listing as the utility sees it.
struct ListEntry {
    std::string wire_name;  // bytes sent in the name record (at most 48)
    std::string host_name;  // for logs
    std::uint32_t size = 0;
    std::uint32_t stamp = 0;  // bytes 0-3 of the size record: modification time, low 32 bits
    std::string path;         // file in the served folder; empty for a virtual file
    std::string data;         // contents of a virtual file
};

// The served folder's regular files in byte order of their equipment names (names that
// do not fit a name record, and files of 4 GiB or more, are left out and reported in
// *skipped), then the virtual files, then the padding; at most 255 entries.
std::vector<ListEntry> BuildListing(const Options& o, std::vector<std::string>* skipped);

// Reads the contents of an entry; false (with *error) if the file has gone.
bool ReadEntry(const ListEntry& e, std::string* data, std::string* error);

// Writes data to a temporary file in dir and renames it to dir/name. False with *error;
// no temporary file is left behind either way.
bool StoreFile(const std::string& dir, const std::string& name, const std::string& data,
               std::string* stored_path, std::string* error);

// The Base Station's check of a received firmware image: 0 when it is sound, else the
// status it reports: 8 wrong magic, 9 bad record type, 10 bad checksum or a file that ends
// inside its header or records. Within a section the last failure found wins; section 2
// is not looked at when section 1 failed.
std::uint32_t CheckFirmwareImage(std::string_view image);

// The version text an image's header holds, as the Base Station takes it on: the 8-bit text
// from header byte 6 up to its first zero byte, never past the header. False when the image
// is too short for a header or its magic is wrong.
bool ImageVersionText(std::string_view image, std::string* text);

}  // namespace basesim
