// state.h: what the Base Station operations keep between calls and what they hand back.
// BaseStationState is the window's own state (the caller owns one and passes it to every
// call); Outcome is the result of one entry point, with every message it showed, so a
// command line can choose its exit status and its output streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "basestation/frontend.h"
#include "wire/basestation.h"

namespace orvel {

// The Base Station offers up to 255 files; the window keeps size records for 128.
inline constexpr std::size_t kMaxImportFiles = 128;
inline constexpr std::size_t kSizeRecordSize = wire::SIZE_RECORD_SIZE;
using SizeRecord = std::array<std::uint8_t, kSizeRecordSize>;

struct BaseStationState {
    // Import listing and receiving.
    std::array<SizeRecord, kMaxImportFiles> m_importSizes{};  // record i belongs to item i
    std::vector<std::string> import_items;  // the import list box, in the order received
    int import_selection = -1;              // selected item, -1 when none
    std::string m_strImportName;            // text of the item last selected or imported
    std::string m_strImportPath;            // the Set Import Path box
    // The start value of m_strImportPath: a folder ending in '/'. While the import path is
    // exactly this text, the selected name is appended to it to form the destination.
    std::string import_root;

    // Software writes.
    std::string m_strSoftwarePath;  // the Software File box
    std::string m_strSoftwareName;  // bare name of the file being written
    bool m_bListMode = false;       // a transfer list is being written
    int m_nListIndex = 0;           // 1-based entry being sent
    int m_nListCount = 0;           // entries in the list
    std::string m_strListName;      // bare name of the entry being sent
};

// How a shown message reads for a command line: success texts go to standard output,
// failures and warnings to standard error.
enum class MessageRole { Success, Failure, Warning };

struct ShownMessage {
    std::string text;
    std::string caption;  // empty: the product name
    MsgIcon icon = MsgIcon::None;
    MessageRole role = MessageRole::Failure;
};

// What a failure came from, so that a command line can tell the causes apart by its exit
// status; the window shows the messages alone.
enum class FailureCause {
    // The equipment or the line: what an operation that reached the port failed on unless
    // it says otherwise.
    Equipment,
    // A file on this side was refused: a source that cannot be read, a name that does not fit
    // the name field, a transfer list that names no usable file, an import destination that
    // cannot be created or written, or that exists and was not to be replaced.
    File,
};

struct Outcome {
    bool ok = false;                     // the operation did what it was asked
    std::vector<ShownMessage> messages;  // every message shown, in order
    // Why a failure showed no message (a destination that cannot be created, an overwrite
    // declined); empty otherwise. The window ignores it; a command line may print it.
    std::string detail;
    FailureCause cause = FailureCause::Equipment;  // of a failure; meaningless when ok
};

// Shows messages through the front end and keeps a copy in the outcome.
class Reporter {
  public:
    Reporter(IFrontEnd& fe, Outcome& out) : fe_(fe), out_(out) {}
    void Show(const std::string& text, const std::string& caption, MsgIcon icon, MessageRole role) {
        out_.messages.push_back({text, caption, icon, role});
        fe_.ShowMessage(text, caption, icon);
    }
    IFrontEnd& fe() { return fe_; }
    Outcome& outcome() { return out_; }

  private:
    IFrontEnd& fe_;
    Outcome& out_;
};

// Captions of the boxes that carry their own.
inline constexpr const char* kCaptionTransferFailed = "File Transfer Failed";
inline constexpr const char* kCaptionFileReceived = "File Received";
inline constexpr const char* kCaptionTransferError = "File Transfer Error";

// The text shown when the port itself fails (device unplugged, I/O error, port closed).
std::string HardErrorText(const std::string& reason);

}  // namespace orvel
