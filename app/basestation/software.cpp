/*
 * Stores one software file, or each file of a transfer list, on the Base Station. WriteSoftware is
 * the entry point: it clears the link, picks list or single mode from the path and passes one
 * Reporter down, so all messages land in the Outcome it returns. WriteSoftwareList checks the
 * whole list before sending and then calls WriteSoftwareFile per entry, which runs the link check,
 * the opening and SendFile. The list position travels through BaseStationState, where m_bListMode
 * decides whether the progress texts show it.
 */
#include "basestation/software.h"

#include <cctype>

#include "basestation/send.h"
#include "errors/errors.h"
#include "platform/file_io.h"
#include "wire/basestation.h"

namespace orvel {

namespace {

constexpr const char* kLinkCheckFailed = "An error occurred while initialising communications.";
constexpr const char* kUpdateComplete = "Base Station software update has completed successfully.";
constexpr const char* kNoDataAck =
    "Device did not respond as expected.  Software update is incomplete and may cause an "
    "unusable operating state.";
constexpr const char* kNotStarted = "Software update was not started.";
constexpr const char* kSourceUnopened =
    "Unable to open source file.  Software update was not started.";
constexpr const char* kUpdateAborted =
    "Software update was not completed because the application was closed.";

// A software file or list entry that can be sent: its size, or false.
bool ProbeFile(const std::string& path, std::uint64_t* size) {
    // Opened only to test it and closed again on return; SendFile opens the file anew.
    SourceFile file;
    return file.Open(path, size);
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    SourceFile file;
    if (!file.Open(path, nullptr)) {
        return false;
    }
    content->clear();
    std::uint8_t buf[4096];
    for (;;) {
        const long n = file.Read(buf, sizeof buf);
        if (n < 0) {
            return false;
        }
        content->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        // A short read means the end of the file. A file of exactly 4096 bytes takes a second
        // read, which returns 0. On a read error, content may hold the part already read.
        if (static_cast<std::size_t>(n) < sizeof buf) {
            return true;
        }
    }
}

std::string ListErrorHead(const std::string& path) {
    return "An error occurred reading a File Transfer List in file:\n\n\"" + path + "\"\n\n";
}

}  // namespace

// "a.bin\r\n\nb.bin" gives "a.bin" and "b.bin": the CR at 5 is cut off, the empty line at 7 is
// dropped, and the last line runs to the end of the text.
std::vector<std::string> SplitTransferList(std::string_view content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        const bool has_lf = end != std::string_view::npos;
        if (!has_lf) {
            end = content.size();
        }
        std::size_t stop = end;
        // stop > start keeps the look-back inside the current line. A CR at the end of a last line
        // without LF stays part of the name.
        if (has_lf && stop > start && content[stop - 1] == '\r') {
            --stop;
        }
        if (stop > start) {
            lines.emplace_back(content.substr(start, stop - start));
        }
        // Without an LF, end is content.size(), so start passes the end and the loop stops.
        start = end + 1;
    }
    return lines;
}

// A path without a separator is returned whole; one that ends in a separator gives an empty name.
std::string BareName(const std::string& path) {
    const std::size_t slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// No dot is required: "update.ftl" is a list, and so is any other name ending in these three
// letters.
bool IsTransferListPath(const std::string& path) {
    if (path.size() < 3) {
        return false;
    }
    std::string tail = path.substr(path.size() - 3);
    for (char& c : tail) {
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return tail == "FTL";
}

bool ReadTransferList(const std::string& path, std::vector<std::string>* entries,
                      Reporter& report) {
    entries->clear();
    std::string content;
    if (!ReadWholeFile(path, &content)) {
        report.outcome().cause = FailureCause::File;
        report.Show(ListErrorHead(path) + "The list file could not be opened.", "",
                    MsgIcon::Exclamation, MessageRole::Failure);
        return false;
    }
    // A relative name is found in the list's own folder, wherever the program was started.
    const std::size_t cut = LastSeparator(path);
    // The folder keeps its separator, so the entry "x.bin" in "/a/list.ftl" becomes "/a/x.bin". A
    // list path without a separator leaves its relative entries unchanged.
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    for (std::string& line : SplitTransferList(content)) {
        std::string entry = IsAbsolutePath(line) ? std::move(line) : folder + line;
        // Each entry is probed before any is sent, so one unreadable file refuses the whole list,
        // and *entries is emptied again.
        if (!ProbeFile(entry, nullptr)) {
            entries->clear();
            report.outcome().cause = FailureCause::File;
            report.Show(ListErrorHead(path) +
                            "Please ensure all source files exist and are accessible.\n\n\"" +
                            entry + "\"",
                        "", MsgIcon::Exclamation, MessageRole::Failure);
            return false;
        }
        entries->push_back(std::move(entry));
    }
    // Reached when the list file is empty or holds only empty lines.
    if (entries->empty()) {
        report.outcome().cause = FailureCause::File;
        report.Show(ListErrorHead(path) + "The list names no files.  Nothing was transferred.", "",
                    MsgIcon::Exclamation, MessageRole::Failure);
        return false;
    }
    return true;
}

bool SoftwareSources(const std::string& path, std::vector<std::string>* files, Reporter& report) {
    if (IsTransferListPath(path)) {
        return ReadTransferList(path, files, report);
    }
    files->clear();
    if (!ProbeFile(path, nullptr)) {
        report.outcome().cause = FailureCause::File;
        report.Show(kSourceUnopened, kCaptionTransferFailed, MsgIcon::Exclamation,
                    MessageRole::Failure);
        return false;
    }
    files->push_back(path);
    return true;
}

bool WriteSoftwareFile(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                       const std::string& path, bool show_success, Reporter& report) {
    std::uint64_t size = 0;
    if (!ProbeFile(path, &size)) {
        report.outcome().cause = FailureCause::File;
        report.Show(kSourceUnopened, kCaptionTransferFailed, MsgIcon::Exclamation,
                    MessageRole::Failure);
        return false;
    }
    // Set before the later checks, so the state names this file even if the write then fails.
    state.m_strSoftwareName = BareName(path);
    fe.ProgressSetRange(0, static_cast<std::int32_t>(static_cast<std::uint32_t>(size) - 1));
    std::array<std::uint8_t, wire::NAME_FIELD_SIZE> field{};
    // The name is checked before the link is used, so a name that does not fit costs no traffic.
    // PrepareStoreName has already reported the reason.
    if (!PrepareStoreName(link, state.m_strSoftwareName, kNotStarted, &field, report)) {
        return false;
    }

    fe.SetStatus("Initialising communications...");
    if (!link.InitialiseBaseLink()) {
        fe.SetStatus("");
        report.Show(link.HadHardError() ? HardErrorText(link.LastError()) : kLinkCheckFailed, "",
                    link.HadHardError() ? MsgIcon::Exclamation : MsgIcon::None,
                    MessageRole::Failure);
        return false;
    }
    // False here means only that a write failed, hence the port's error text. The device's answer
    // is first looked at in SendFile.
    if (!WriteStoreOpening(link, wire::CMD_WRITE_SOFTWARE, field)) {
        fe.SetStatus("");
        report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
        return false;
    }

    // Filled from the state in either mode, but handed to SendFile only in list mode.
    ListPrefix prefix{state.m_nListIndex, state.m_nListCount, state.m_strListName};
    std::int32_t code = ERR_NONE;
    if (SendFile(link, fe, path, &code, state.m_bListMode ? &prefix : nullptr)) {
        if (show_success) {
            report.Show(kUpdateComplete, "", MsgIcon::Information, MessageRole::Success);
        }
        return true;
    }
    ReportSendFailure(link, code, {kUpdateAborted, kNoDataAck, kSourceUnopened}, report);
    return false;
}

bool WriteSoftwareList(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                       const std::string& path, Reporter& report) {
    std::vector<std::string> entries;
    // A false return has already shown its message, so none is added here.
    if (!ReadTransferList(path, &entries, report)) {
        return false;
    }
    state.m_nListCount = static_cast<int>(entries.size());
    std::string done;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string bare = BareName(entries[i]);
        state.m_nListIndex = static_cast<int>(i) + 1;
        state.m_strListName = bare;
        // Success messages are turned off per file because one summary follows the loop. A failing
        // file usually shows its own message first, then the summary below.
        if (!WriteSoftwareFile(link, fe, state, entries[i], false, report)) {
            std::string text = "Software update failed while transfering file \"" + bare + ".";
            // Both branches begin with the quote that closes the file name opened above.
            if (done.empty()) {
                text += "\"\n\nNo Files were successfully transferred.";
            } else {
                text += "\"\n\nFile(s) successfully transferred are:\n\n" + done;
            }
            report.Show(text, "", MsgIcon::Exclamation, MessageRole::Failure);
            return false;
        }
        // Added only after the file was stored, so on a failure the text lists exactly the files
        // before it.
        done += " * " + bare + "\n";
    }
    report.Show(std::string(kUpdateComplete) + "\n\nFiles transferred are:\n\n" + done, "",
                MsgIcon::Information, MessageRole::Success);
    return true;
}

Outcome WriteSoftware(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state) {
    Outcome out;
    Reporter report(fe, out);
    // Later steps consult HadHardError to choose their path and message, so the link's error is
    // cleared before the operation starts.
    link.ClearError();
    link.Purge();
    // With an empty path nothing is sent or shown, and ok keeps its initial false.
    if (!state.m_strSoftwarePath.empty()) {
        fe.DisableControls();
        if (IsTransferListPath(state.m_strSoftwarePath)) {
            state.m_bListMode = true;
            out.ok = WriteSoftwareList(link, fe, state, state.m_strSoftwarePath, report);
            // Reset after success and failure alike, so a later single file gets no list prefix.
            state.m_bListMode = false;
        } else {
            state.m_bListMode = false;
            out.ok = WriteSoftwareFile(link, fe, state, state.m_strSoftwarePath, true, report);
        }
        fe.EnableControls();
    }
    fe.ProgressSetPos(0);
    return out;
}

}  // namespace orvel
