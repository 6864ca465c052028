// Error tables and ErrorText.
#include "errors/errors.h"

#include <gtest/gtest.h>

using namespace orvel;

namespace {

// Checks the text shown for an error code and the raw tables behind it. ErrorText is given the
// code alone, so the transaction value reaches it through the global trans_last_error, which the
// loop sets before each call. TransGuard's destructor puts that global back to TRANS_OK when the
// test's scope ends, so the value of the last row can't leak into a test that runs later in the
// same process.
struct TransGuard {
    ~TransGuard() { trans_last_error = TRANS_OK; }
};

}  // namespace

TEST(ErrorText, CodesAndTransactionValues) {
    TransGuard guard;
    // The rows with code 20 are the ones that vary trans: 4, 7 and 8 give a text of their own, 0
    // gives the no-error text, and 9 and -1 fall back to the unknown-error text. INT32_MIN checks
    // that a negative code never becomes a table index.
    struct Case {
        std::int32_t code;
        std::int32_t trans;
        const char* text;
    } cases[] = {
        {0, 0, "No error encountered."},
        {7, 0, "Unable to open file."},
        {8, 0, "File has incorrect identifier."},
        {9, 0, "Invalid record type encountered in formware file."},
        {5, 0, "Invalid reply from remote device."},
        {14, 0, "Failed to create file on remote system."},
        {23, 0, "No charger connected to system.\nPlease connect charger and try again."},
        {24, 0, ""},
        {25, 0, ""},
        {20, 0, "No error encountered."},
        {20, 4, "Timout encountered while waiting for message"},
        {20, 7, "Invlaid message received from remote system."},
        {20, 8, "Size of reply is not what was expected."},
        {20, 9, "Unknown error encountered."},
        {20, -1, "Unknown error encountered."},
        {26, 0, "Unknown error encountered."},
        {29, 0, "Unknown error encountered."},
        {30, 0, "Unknown error encountered."},
        {31, 0, "Unknown error encountered."},
        {-1, 0, "Unknown error encountered."},
        {INT32_MIN, 0, "Unknown error encountered."},
    };
    for (const auto& c : cases) {
        trans_last_error = c.trans;
        // Whole strings are compared, line breaks included, and the streamed pair tells which row
        // failed.
        EXPECT_EQ(ErrorText(c.code), c.text) << "code " << c.code << " trans " << c.trans;
    }
}

TEST(ErrorText, TablesHoldTheEntriesThatErrorTextDoesNotReach) {
    EXPECT_STREQ(APP_ERROR_TEXTS[ERR_NO_DATA_ACK],
                 "Device did not respond with acknowledgement of data transfer.");
    EXPECT_STREQ(APP_ERROR_TEXTS[ERR_USER_ABORT],
                 "User closed application and aborted file transfer.");
    EXPECT_STREQ(APP_ERROR_TEXTS[ERR_TRANS], "");
    EXPECT_STREQ(TRANS_ERROR_TEXTS[TRANS_NO_SPACE],
                 "There was not enough space in the comms\nbuffer for the message to be "
                 "sent.\n\nPlease get an updated version of vexcom.dll\nfrom your software "
                 "supplier.");
    // Copied into a std::string so that the newlines can be counted.
    const std::string charger = APP_ERROR_TEXTS[ERR_NO_CHARGER];
    EXPECT_EQ(std::count(charger.begin(), charger.end(), '\n'), 1);
}
