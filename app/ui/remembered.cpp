/*
 * Keeps the remembered port and import folder in a small text file. Load checks the path, reads
 * the file whole and hands the text to ParseRemembered, which accepts or refuses it as one piece.
 * Save goes the other way: FormatRemembered makes the text, which goes to a new file that then
 * takes the old one's place. The two text functions must stay in step, since a line one writes has
 * to be a line the other accepts.
 */
#include "ui/remembered.h"

#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "platform/text.h"

namespace orvel::ui {
namespace {

// A record larger than this is not one this program wrote.
constexpr std::uint64_t kMaxFileSize = 64 * 1024;

// A value fit to keep: one line of text.
bool Keepable(const std::string& value) {
    // The length 3 keeps the NUL in the searched set; without it the literal would end after
    // "\n\r". A newline inside a value would be read back as a second line.
    return value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

class FileStore final : public IRememberedStore {
  public:
    explicit FileStore(std::string path) : path_(std::move(path)) {}

    // A missing file is the normal first start and gives an empty record with no warning. The
    // other failures write to *warning unchecked, so the caller must pass a string.
    Remembered Load(std::string* warning) override {
        const PathInfo info = LookAt(path_);
        if (info.kind == PathKind::Missing) {
            return {};
        }
        if (info.kind != PathKind::File || info.size > kMaxFileSize) {
            *warning = path_ + " is not a settings file; it was ignored.";
            return {};
        }
        std::uint64_t size = 0;
        const FileHandle f = OpenRegularFile(path_, &size);
        if (f == kNoFile) {
            *warning = path_ + " could not be read; it was ignored.";
            return {};
        }
        // The read may return fewer bytes than the size asked for, so the text is cut to n below.
        // NULs left over from this fill would make ParseRemembered refuse the file.
        std::string text(static_cast<std::size_t>(size), '\0');
        const long n = ReadUpTo(f, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        CloseFile(f);
        if (n < 0) {
            *warning = path_ + " could not be read; it was ignored.";
            return {};
        }
        text.resize(static_cast<std::size_t>(n));
        Remembered r;
        std::string why;
        if (!ParseRemembered(text, &r, &why)) {
            *warning = path_ + ": " + why + "; the file was ignored.";
            return {};
        }
        return r;
    }

    bool Save(const Remembered& r, std::string* error) override {
        const std::size_t cut = LastSeparator(path_);
        if (cut != std::string::npos) {
            // A failure here is not reported on its own: without the folder, creating the file
            // below fails and Save returns false.
            std::error_code ec;
            std::filesystem::create_directories(path_.substr(0, cut), ec);
        }
        // Written beside the old record and moved over it: a reader sees one or the other.
        const std::string fresh = path_ + "." + std::to_string(ProcessId()) + ".new";
        const PathInfo old = LookAt(path_);
        bool taken = false;
        const FileHandle f =
            CreateNewFile(fresh, old.kind == PathKind::File ? &old : nullptr, &taken, error);
        if (f == kNoFile) {
            return false;
        }
        const std::string text = FormatRemembered(r);
        const bool written =
            WriteAll(f, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), error);
        // The file is closed even after a failed write. The error string is then withheld, so the
        // write's own reason is not replaced by a later one.
        const bool closed = SyncAndClose(f, written ? error : nullptr);
        if (!written || !closed || !MoveIntoPlace(fresh, path_, error)) {
            RemoveFile(fresh.c_str());
            return false;
        }
        return true;
    }

    std::string Where() const override { return path_; }

  private:
    std::string path_;
};

}  // namespace

std::unique_ptr<IRememberedStore> FileRememberedStore(const std::string& path) {
    return std::make_unique<FileStore>(path);
}

// A field that is empty or not Keepable gets no line, so it reads back as none kept. Port "COM3"
// with no folder gives the comment line and "port=COM3".
std::string FormatRemembered(const Remembered& r) {
    std::string text = "# What the TQR/VLX File Transfer Utility's window remembers.\n";
    if (!r.port.empty() && Keepable(r.port)) {
        text += "port=" + r.port + "\n";
    }
    if (!r.import_folder.empty() && Keepable(r.import_folder)) {
        text += "import_folder=" + r.import_folder + "\n";
    }
    return text;
}

// Nothing is stored in *out until the whole text has passed. When a name occurs twice the last
// value wins.
bool ParseRemembered(std::string_view text, Remembered* out, std::string* why) {
    Remembered r;
    if (!IsValidUtf8(text)) {
        *why = "not UTF-8 text";
        return false;
    }
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first '=' splits the line, so "import_folder=/a=b" keeps "/a=b". Spaces are not
        // trimmed: "port = COM3" has the name "port " and is skipped as unknown.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0 || line.find('\0') != std::string_view::npos) {
            *why = "line " + std::to_string(number) + " is not name=value";
            return false;
        }
        const std::string_view name = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (name == "port") {
            r.port = value;
        } else if (name == "import_folder") {
            r.import_folder = value;
        }
    }
    *out = std::move(r);
    return true;
}

}  // namespace orvel::ui
