// errors.h: the application error codes that every device operation reports through an
// out-parameter, the transaction error codes left in trans_last_error, their fixed texts,
// and ErrorText, the one place where an application code becomes the operator's text.
// It owns no operation of its own; the Base Station's status words use the same numbers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace orvel {

// Application error codes. Codes without a name here are never set by the PC; some
// arrive as Base Station status words.
inline constexpr std::int32_t ERR_NONE = 0;             // success
inline constexpr std::int32_t ERR_HANDSHAKE = 6;        // the DSP handshake failed
inline constexpr std::int32_t ERR_OPEN_FILE = 7;        // a file cannot be opened
inline constexpr std::int32_t ERR_IDENTIFIER = 8;       // firmware image magic wrong
inline constexpr std::int32_t ERR_RECORD_TYPE = 9;      // firmware image record type unknown
inline constexpr std::int32_t ERR_CHECKSUM = 10;        // firmware image checksum wrong
inline constexpr std::int32_t ERR_ERASE = 11;           // program memory not erased
inline constexpr std::int32_t ERR_ERASE_TIMEOUT = 12;   // erase did not finish in time
inline constexpr std::int32_t ERR_PROGRAM_RECORD = 13;  // a record was not programmed
inline constexpr std::int32_t ERR_TRANS = 20;        // a transaction failed: see trans_last_error
inline constexpr std::int32_t ERR_NO_CHARGER = 23;   // no charger on the Out Station
inline constexpr std::int32_t ERR_NO_DATA_ACK = 29;  // a transfer block was not acknowledged
inline constexpr std::int32_t ERR_USER_ABORT = 30;   // the operator closed the window mid-transfer

inline constexpr std::size_t APP_ERROR_COUNT = 31;  // codes 0 to 30

// Transaction error codes, kept in trans_last_error.
inline constexpr std::int32_t TRANS_OK = 0;               // the last transaction succeeded
inline constexpr std::int32_t TRANS_NO_COMMS = 1;         // never set
inline constexpr std::int32_t TRANS_NO_SPACE = 2;         // no room for the request or reply
inline constexpr std::int32_t TRANS_NO_ACK = 3;           // link failed before the request's ack
inline constexpr std::int32_t TRANS_TIMEOUT = 4;          // no reply within the time-out
inline constexpr std::int32_t TRANS_NO_HEARTBEAT = 5;     // link failed while waiting for the reply
inline constexpr std::int32_t TRANS_BAD_PARAMETER = 6;    // a null request or reply buffer
inline constexpr std::int32_t TRANS_INVALID_MESSAGE = 7;  // reply's first byte is not the request's
inline constexpr std::int32_t TRANS_BAD_SIZE = 8;  // reply size differs from the expected one

inline constexpr std::size_t TRANS_ERROR_COUNT = 9;  // values 0 to 8

// The fixed texts, indexed by code. Some entries are empty on purpose.
extern const std::array<const char*, APP_ERROR_COUNT> APP_ERROR_TEXTS;
extern const std::array<const char*, TRANS_ERROR_COUNT> TRANS_ERROR_TEXTS;

// Written by the transaction layer on the worker thread and read by ErrorText on the GUI
// thread, hence atomic. 0 at program start.
extern std::atomic<std::int32_t> trans_last_error;

// The text for any value, including negative ones and values beyond the tables.
inline constexpr const char* UNKNOWN_ERROR_TEXT = "Unknown error encountered.";

// The operator's text for an application error code. Code 20 gives the text of
// trans_last_error; codes 26 and above and negative codes give UNKNOWN_ERROR_TEXT, even
// though 26 to 30 have table entries (their callers word those failures themselves).
std::string ErrorText(std::int32_t code);

}  // namespace orvel
