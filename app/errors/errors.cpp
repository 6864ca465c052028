/*
 * Turns numeric error codes into the operator's fixed texts. ErrorText indexes the application
 * table directly, except that a failed transaction takes its wording from the second table through
 * the shared trans_last_error. That value has to be stored before the text is asked for, and a
 * later store changes the answer.
 */
#include "errors/errors.h"

namespace orvel {

// Position is the code, so empty entries hold places: dropping one shifts the later texts and
// leaves a null pointer at the end.
const std::array<const char*, APP_ERROR_COUNT> APP_ERROR_TEXTS = {
    "No error encountered.",
    "Failed to open communications session.",
    "Failed to open vexcom.dll session.",
    "Failed to send message to base station.",
    "No reply from remote device.",
    "Invalid reply from remote device.",
    "Handshaking failed.",
    "Unable to open file.",
    "File has incorrect identifier.",
    "Invalid record type encountered in formware file.",
    "Checksum error encountered.",
    "Failed to erase program memory.",
    "Timeout encountered erasing memory.",
    "Failed to program record.",
    "Failed to create file on remote system.",
    "Failed to close file on remote system.",
    "Failed to send the file data to remote system.",
    "Error extracting file information from software file.",
    "No communications session available.",
    "Unable to execute program on remote system.",
    "",
    "Server failed to start routing comms.",
    "Failed to start main application.",
    "No charger connected to system.\nPlease connect charger and try again.",
    "",
    "",
    "",
    "",
    "",
    "Device did not respond with acknowledgement of data transfer.",
    "User closed application and aborted file transfer.",
};

// Entry 2 is two literals joined into one element.
const std::array<const char*, TRANS_ERROR_COUNT> TRANS_ERROR_TEXTS = {
    "No error encountered.",
    "Could not open comms session.",
    "There was not enough space in the comms\nbuffer for the message to be sent.\n\nPlease get "
    "an updated version of vexcom.dll\nfrom your software supplier.",
    "No acknowledgement received from remote device.",
    "Timout encountered while waiting for message",
    "No heartbeat received from remote system.",
    "A bad parameter was sent to a trans function.",
    "Invlaid message received from remote system.",
    "Size of reply is not what was expected.",
};

std::atomic<std::int32_t> trans_last_error{TRANS_OK};

// The transaction value is loaded once, so the value checked is the value indexed even if another
// thread stores meanwhile. Code 20 with 4 stored gives the time-out text.
std::string ErrorText(std::int32_t code) {
    if (code == ERR_TRANS) {
        const std::int32_t trans = trans_last_error.load();
        if (trans >= 0 && static_cast<std::size_t>(trans) < TRANS_ERROR_COUNT) {
            return TRANS_ERROR_TEXTS[static_cast<std::size_t>(trans)];
        }
        // Reached for a stored value such as -1 or 9.
        return UNKNOWN_ERROR_TEXT;
    }
    // Only codes up to 25 are looked up; see the header.
    if (code >= 0 && code <= 25) {
        // Codes 24 and 25 return an empty string here, not the unknown text.
        return APP_ERROR_TEXTS[static_cast<std::size_t>(code)];
    }
    return UNKNOWN_ERROR_TEXT;
}

}  // namespace orvel
