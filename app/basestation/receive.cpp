#include "basestation/receive.h"

#include <atomic>
#include <cstring>

#include "basestation/listing.h"
#include "basestation/send.h"
#include "platform/file_io.h"
#include "wire/basestation.h"

namespace orvel {

namespace {

constexpr const char* kNoSelection =
    "No item is selected in the Import file list.  Select an item before clicking \"Import "
    "File\".";

// The temporary file of the import in progress, where a signal handler can reach it without
// allocating: the path is written while the flag is clear and the flag set after it.
char g_partial_path[4096];
std::atomic<bool> g_partial_set{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void NotePartial(const std::string& path) {
    if (path.size() < sizeof g_partial_path) {
        std::memcpy(g_partial_path, path.c_str(), path.size() + 1);
        g_partial_set.store(true);
    }
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = LastSeparator(path);
    if (slash == std::string::npos) {
#ifdef _WIN32
        // "C:name" lies in drive C's current folder.
        if (path.size() >= 2 && path[1] == ':') {
            return path.substr(0, 2);
        }
#endif
        return "./";
    }
    return path.substr(0, slash + 1);
}

// The file being received: a temporary file in the destination's folder, so that the final
// rename stays on one file system and is atomic. Removed unless Commit() succeeded.
class TempDestination {
  public:
    ~TempDestination() { Discard(); }

    bool Create(const std::string& destination, std::string* why) {
        const PathInfo existing = LookAt(destination);
        const bool exists = existing.kind != PathKind::Missing;
        if (existing.kind == PathKind::Folder) {
            *why = destination + " is a folder";
            return false;
        }
        // Replacing goes by rename, which would pass over a file the operator protected.
        std::string reason;
        if (exists && !CanWrite(destination, &reason)) {
            *why = destination + " cannot be written: " + reason;
            return false;
        }
        static std::atomic<unsigned> counter{0};
        const std::string folder = FolderOf(destination);
        for (int attempt = 0; attempt < 16; ++attempt) {
            path_ = folder + ".orvel-import-" + std::to_string(ProcessId()) + "-" +
                    std::to_string(counter++) + ".part";
            bool taken = false;
            // A replaced file keeps its permissions.
            file_ = CreateNewFile(path_, exists ? &existing : nullptr, &taken, &reason);
            if (file_ != kNoFile) {
                NotePartial(path_);
                return true;
            }
            if (!taken) {
                break;
            }
        }
        *why = "cannot create a file in " + folder + ": " + reason;
        path_.clear();
        return false;
    }

    bool Write(const std::uint8_t* data, std::size_t n, std::string* why) {
        return WriteAll(file_, data, n, why);
    }

    // Puts the complete file in place of the destination.
    bool Commit(const std::string& destination, std::string* why) {
        // Cleared first: once renamed, the file is the destination and must stay.
        g_partial_set.store(false);
        std::string reason;
        const bool written = SyncAndClose(file_, &reason);
        file_ = kNoFile;
        if (!written || !MoveIntoPlace(path_, destination, &reason)) {
            *why = "cannot write " + destination + ": " + reason;
            return false;
        }
        path_.clear();
        return true;
    }

    void Discard() {
        g_partial_set.store(false);
        if (file_ != kNoFile) {
            CloseFile(file_);
            file_ = kNoFile;
        }
        if (!path_.empty()) {
            RemoveFile(path_.c_str());
            path_.clear();
        }
    }

  private:
    FileHandle file_ = kNoFile;
    std::string path_;
};

// The request dialogue: CMD_EXPORT_FILE, the Base Station's ACK_BYTE, the position byte.
// Stale input is discarded before the request, not after it: the file's first block follows
// the position byte at once and must not be thrown away.
void RequestFile(IDirectChannel& link, int position) {
    link.Purge();
    std::uint8_t reply = 0;
    if (link.WriteByte(wire::CMD_EXPORT_FILE) && link.ReadExact(&reply, 1) &&
        reply == wire::ACK_BYTE) {
        link.WriteByte(static_cast<std::uint8_t>(position & 0xFF));
        return;
    }
    // Not accepted: the position byte is not sent, and whatever did arrive is no block.
    link.Purge();
}

// The destination for `path`: the current name goes under it while the import path box
// still holds its start value.
std::string Destination(const BaseStationState& state, const std::string& path) {
    return state.m_strImportPath == state.import_root ? path + state.m_strImportName : path;
}

bool HasSelection(const BaseStationState& state) {
    return state.import_selection >= 0 &&
           static_cast<std::size_t>(state.import_selection) < state.import_items.size();
}

// Refuses a selected name that would leave the chosen folder; true when it is usable.
bool CheckSelectedName(const BaseStationState& state, Reporter& report) {
    std::string name = state.import_items[static_cast<std::size_t>(state.import_selection)];
    if (IsPlainImportName(name)) {
        if (state.m_strImportPath != state.import_root ||
            IsPlainImportName(state.m_strImportName)) {
            return true;
        }
        name = state.m_strImportName;
    }
    report.outcome().cause = FailureCause::File;
    report.Show("The Base Station's file name \"" + name +
                    "\" is not a plain file name and could place the file outside the chosen "
                    "folder.  Nothing was imported.",
                "", MsgIcon::Exclamation, MessageRole::Failure);
    return false;
}

void Finish(IFrontEnd& fe) {
    fe.EnableControls();
    fe.ProgressSetPos(0);
}

// Steps shared by both import commands once the destination is settled.
// `destination`: settled by the caller, or null to derive it from `path` once the selected
// name is in m_strImportName.
// Reports a destination that cannot be created; nothing has been requested then.
Outcome DestinationFailed(IFrontEnd& fe, const std::string& destination, const std::string& why) {
    Outcome out;
    Reporter report(fe, out);
    out.detail = why;
    out.cause = FailureCause::File;
    report.Show(
        "The file " + destination + " cannot be created (" + why + ").\n\nNothing was imported.",
        kCaptionTransferError, MsgIcon::Exclamation, MessageRole::Failure);
    fe.SetStatus("");
    Finish(fe);
    return out;
}

// The block loop into a destination file that already exists as a temporary file.
Outcome ReceiveInto(IDirectChannel& link, IFrontEnd& fe, TempDestination& file,
                    const std::string& destination, std::uint32_t size) {
    Outcome out;
    Reporter report(fe, out);
    serial::Clock& clock = link.clock();

    fe.SetReceiving(true, destination);
    const std::string total_text = FormatThousands(size);
    std::uint32_t received = 0;
    bool error = false;
    bool complete = false;
    do {
        fe.PumpMessages();
        std::uint8_t raw[wire::BLOCK_SIZE];
        if (!link.ReadExact(raw, sizeof raw)) {
            error = true;
            out.detail = "a block did not arrive";
            break;
        }
        std::size_t count = 0;
        const BlockKind kind = ParseReceivedBlock(raw, &count);
        if (kind == BlockKind::End) {
            clock.SleepMs(kReceivePauseMs);
            complete = true;
            break;
        }
        if (kind == BlockKind::Bad) {
            error = true;
            out.detail = "a block carried the invalid count " +
                         std::to_string(static_cast<std::int16_t>(wire::GetU16(raw)));
            break;
        }
        if (!link.WriteByte(wire::ACK_BYTE)) {
            error = true;
            break;
        }
        std::string why;
        if (!file.Write(raw + 2, count, &why)) {
            error = true;
            out.detail = "cannot write to the folder of " + destination + ": " + why;
            out.cause = FailureCause::File;
            break;
        }
        fe.ProgressStepIt();
        received += static_cast<std::uint32_t>(count);
        fe.TransferCount(received, size);
        std::string text =
            "Received " + FormatThousands(received) + " of " + total_text + " bytes.";
        if (size != 0) {
            const std::uint64_t percent = std::uint64_t{received} * 100 / size;
            text += "  " + std::to_string(percent) + "% complete...";
        }
        fe.SetStatus(text);
        clock.SleepMs(kReceivePauseMs);
    } while (!fe.AbortRequested());

    if (complete && !fe.AbortRequested() && !file.Commit(destination, &out.detail)) {
        error = true;
        out.cause = FailureCause::File;
    }
    file.Discard();
    fe.SetReceiving(false, destination);

    if (fe.AbortRequested()) {
        report.Show("Receiving of file \"" + destination +
                        "\" was not completed because the application was closed.",
                    "", MsgIcon::Exclamation, MessageRole::Failure);
    } else if (link.HadHardError()) {
        report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
    } else if (error || !complete) {
        report.Show("An error occurred while receiving file " + destination + ".",
                    kCaptionTransferError, MsgIcon::None, MessageRole::Failure);
    } else {
        report.Show(destination + " is successfully received", kCaptionFileReceived, MsgIcon::None,
                    MessageRole::Success);
        out.ok = true;
    }
    fe.SetStatus("");
    Finish(fe);
    return out;
}

Outcome RequestAndReceive(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                          const std::string& path, const std::string* destination) {
    Outcome out;
    Reporter report(fe, out);
    fe.DisableControls();
    const auto item = static_cast<std::size_t>(state.import_selection);
    state.m_strImportName = state.import_items[item];
    const std::string target = destination != nullptr ? *destination : Destination(state, path);
    // The destination is created before the request, so that a folder that cannot take it
    // costs the Base Station nothing and leaves it waiting for no one.
    TempDestination file;
    std::string why;
    if (!file.Create(target, &why)) {
        return DestinationFailed(fe, target, why);
    }
    RequestFile(link, state.import_selection);
    const std::uint32_t size = SizeFromRecord(state.m_importSizes[item]);
    fe.ProgressSetRange(0, static_cast<std::int32_t>(size + wire::BLOCK_DATA_SIZE));
    fe.ProgressSetStep(static_cast<std::int32_t>(wire::BLOCK_DATA_SIZE));
    if (link.HadHardError()) {
        report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
        fe.SetStatus("");
        Finish(fe);
        return out;
    }
    return ReceiveInto(link, fe, file, target, size);
}

}  // namespace

void RemovePartialImportNow() noexcept {
    if (g_partial_set.exchange(false)) {
        RemoveFile(g_partial_path);
    }
}

BlockKind ParseReceivedBlock(const std::uint8_t* raw, std::size_t* count) {
    const auto signed_count = static_cast<std::int16_t>(wire::GetU16(raw));
    *count = 0;
    if (signed_count == 0) {
        return BlockKind::End;
    }
    if (signed_count < 0 || signed_count > static_cast<std::int16_t>(wire::BLOCK_DATA_SIZE)) {
        return BlockKind::Bad;
    }
    *count = static_cast<std::size_t>(signed_count);
    return BlockKind::Data;
}

bool IsPlainImportName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    if (name.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
#ifdef _WIN32
    // Windows reads "a:b" as a stream of file a, drops a trailing dot or space, and gives the
    // device names (CON, NUL, COM1 ...) to every folder, extension or not: none of these would
    // be the file named, and a device would be opened for writing.
    if (name.find(':') != std::string::npos || name.back() == '.' || name.back() == ' ') {
        return false;
    }
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    std::string base = name.substr(0, name.find('.'));
    base.erase(base.find_last_not_of(' ') + 1);
    for (char& c : base) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$" ||
        (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '0' && base[3] <= '9')) {
        return false;
    }
#endif
    return !drive;
}

Outcome ReceiveFile(IDirectChannel& link, IFrontEnd& fe, const std::string& destination,
                    std::uint32_t size) {
    TempDestination file;
    std::string why;
    if (!file.Create(destination, &why)) {
        return DestinationFailed(fe, destination, why);
    }
    return ReceiveInto(link, fe, file, destination, size);
}

Outcome ImportFile(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state) {
    Outcome out;
    Reporter report(fe, out);
    link.ClearError();
    if (!HasSelection(state)) {
        report.Show(kNoSelection, "", MsgIcon::Exclamation, MessageRole::Failure);
        return out;
    }
    if (!CheckSelectedName(state, report)) {
        return out;
    }
    const std::string destination = Destination(state, state.m_strImportPath);
    const bool exists = LookAt(destination).kind != PathKind::Missing;
    link.clock().SleepMs(kExistsPauseMs);
    if (exists && !fe.AskYesNo(destination + " Exists. Overwrite?", "", MsgIcon::None)) {
        out.detail = destination + " exists and was not replaced";
        out.cause = FailureCause::File;
        Finish(fe);
        return out;
    }
    return RequestAndReceive(link, fe, state, state.m_strImportPath, &destination);
}

Outcome ImportToPath(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                     const std::string& path) {
    Outcome out;
    Reporter report(fe, out);
    link.ClearError();
    if (!HasSelection(state)) {
        return out;
    }
    if (!CheckSelectedName(state, report)) {
        return out;
    }
    return RequestAndReceive(link, fe, state, path, nullptr);
}

Outcome ImportToChosenPath(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                           const std::string& chosen) {
    state.m_strImportPath = chosen;
    return ImportToPath(link, fe, state, chosen);
}

}  // namespace orvel
