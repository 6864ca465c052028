/*
 * Sends a file to the Base Station in acknowledged blocks and turns a failed send into a message.
 * A caller first runs PrepareStoreName, then WriteStoreOpening, then SendFile, and hands a failure
 * code to ReportSendFailure. SendFile reads one block at a time, waits for its acknowledgement
 * before reading the next, and closes with a block whose count is 0. The port's error state stays
 * in the link, so the code alone does not tell a failed port from a silent device.
 */
#include "basestation/send.h"

#include "errors/errors.h"
#include "platform/file_io.h"
#include "wire/basestation.h"

namespace orvel {

// Digits are taken from the right and the string is turned round at the end. For -1234 the loop
// builds "432,1", the sign is appended, and the reverse is "-1,234".
std::string FormatThousands(std::int64_t value) {
    // Work on the magnitude as unsigned so the most negative value has its digits too.
    const bool negative = value < 0;
    std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    std::string reversed;
    int digits = 0;
    // The body runs once even for 0, which therefore gives "0" and not an empty text.
    do {
        if (digits > 0 && digits % 3 == 0) {
            reversed.push_back(',');
        }
        reversed.push_back(static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (negative) {
        reversed.push_back('-');
    }
    return std::string(reversed.rbegin(), reversed.rend());
}

// 50 of 120 gives 41.67 and shows as 41. When total is 0, *percent is left untouched.
bool SendPercentage(std::uint64_t done, std::uint64_t total, int* percent) {
    if (total == 0) {
        return false;
    }
    const float ratio = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
    *percent = static_cast<int>(ratio);
    return true;
}

namespace {

std::string ProgressText(std::uint64_t done, const std::string& total_text, std::uint64_t total) {
    std::string text = "Transferring " + FormatThousands(static_cast<std::int64_t>(done)) + " of " +
                       total_text + " bytes.";
    int percent = 0;
    if (SendPercentage(done, total, &percent)) {
        text += "  " + std::to_string(percent) + "% complete...";
    }
    return text;
}

}  // namespace

bool SendFile(IDirectChannel& link, IFrontEnd& fe, const std::string& path, std::int32_t* code,
              const ListPrefix* list) {
    // One step is one full block, so the bar advances in bytes, the unit of the range the caller
    // has set.
    fe.ProgressSetStep(static_cast<std::int32_t>(wire::BLOCK_DATA_SIZE));

    SourceFile source;
    std::uint64_t size = 0;
    // Opened before SetSending(true), so this return has no sending state to undo.
    if (!source.Open(path, &size)) {
        *code = ERR_OPEN_FILE;
        return false;
    }
    fe.SetSending(true, path);
    fe.TransferCount(0, size);

    const std::string total_text = FormatThousands(static_cast<std::int64_t>(size));
    fe.SetStatus(ProgressText(0, total_text, size));
    std::string prefix;
    if (list != nullptr) {
        prefix = "Transferring file " + std::to_string(list->index) + " of " +
                 std::to_string(list->count) + " (" + list->name + ").  ";
    }

    serial::Clock& clock = link.clock();
    // One block for the whole call: bytes behind the count keep what an earlier block left.
    TransferBlock block;
    std::uint64_t sent = 0;
    // An empty file writes no data block; its end block still goes out, as if a previous
    // block had been acknowledged, so the Base Station closes the file it has opened.
    bool acked = true;
    bool stop = false;
    bool read_error = false;
    do {
        fe.PumpMessages();
        fe.ProgressStepIt();
        const long n = source.Read(block.data.data(), block.data.size());
        if (n < 0) {
            // A half-read file must not be closed on the Base Station as if complete.
            read_error = true;
            acked = false;
            break;
        }
        // The status text counts the block just read, while TransferCount moves only once that
        // block is acknowledged.
        sent += static_cast<std::uint64_t>(n);
        fe.SetStatus(prefix + ProgressText(sent, total_text, size));
        // A short read marks the last block. With 50-byte blocks, 120 bytes go as 50, 50 and 20;
        // 100 bytes go as 50 and 50, and a third read returning 0 ends the loop.
        if (static_cast<std::size_t>(n) < wire::BLOCK_DATA_SIZE) {
            stop = true;
        }
        // Here acked still holds the result of the previous block, so the end block follows.
        if (n == 0) {
            break;
        }
        block.count = static_cast<std::uint16_t>(n);
        const auto raw = block.Encode();
        // Cleared before the write, so that a failed write or a missing acknowledgement keeps the
        // end block from being sent.
        acked = false;
        if (!link.Write(raw.data(), raw.size())) {
            break;
        }
        // The deadline is set once per block; bytes other than ACK_BYTE do not extend it.
        const std::uint64_t deadline = clock.NowMs() + kBlockAckWaitMs;
        for (;;) {
            std::uint8_t b = 0;
            if (link.ReadExact(&b, 1) && b == wire::ACK_BYTE) {
                acked = true;
                fe.TransferCount(sent, size);
                break;
            }
            // Another byte is consumed and ignored; a failed port will not recover.
            if (link.HadHardError() || clock.NowMs() >= deadline) {
                stop = true;
                break;
            }
        }
    } while (!fe.AbortRequested() && !stop && !link.HadHardError());

    fe.SetStatus("");
    fe.ProgressSetPos(0);

    // The end block goes out only after an acknowledged last block on a working port. An abort
    // does not prevent it.
    if (acked && !link.HadHardError()) {
        block.count = 0;
        const auto raw = block.Encode();
        std::uint8_t b = 0;
        // The acknowledgement is read only if the write succeeded, and this single read decides:
        // there is no waiting loop as for data blocks.
        acked = link.Write(raw.data(), raw.size()) && link.ReadExact(&b, 1) && b == wire::ACK_BYTE;
    } else {
        acked = false;
    }
    fe.SetSending(false, "");

    // The order of these checks matters. An abort is reported even if the end block was
    // acknowledged, and a read error must come before the last case because it also leaves acked
    // false.
    if (fe.AbortRequested()) {
        *code = ERR_USER_ABORT;
        return false;
    }
    if (read_error) {
        *code = ERR_OPEN_FILE;
        return false;
    }
    if (acked) {
        *code = ERR_NONE;
        return true;
    }
    *code = ERR_NO_DATA_ACK;
    return false;
}

bool PrepareStoreName(IDirectChannel& link, const std::string& name, const char* not_started,
                      std::array<std::uint8_t, wire::NAME_FIELD_SIZE>* field, Reporter& report) {
    if (!link.IsOpen()) {
        report.outcome().detail = "the port is not open";
        return false;
    }
    std::string name_error;
    if (!BuildNameField(name, field, &name_error)) {
        report.outcome().cause = FailureCause::File;
        report.Show(name_error + "  " + not_started, kCaptionTransferFailed, MsgIcon::Exclamation,
                    MessageRole::Failure);
        return false;
    }
    return true;
}

bool WriteStoreOpening(IDirectChannel& link, std::uint8_t command,
                       const std::array<std::uint8_t, wire::NAME_FIELD_SIZE>& name_field) {
    serial::Clock& clock = link.clock();
    // A write that fails leaves the rest unwritten: the port is gone.
    bool written = link.WriteByte(command);
    clock.SleepMs(kAfterCommandMs);
    // Once written is false, the && skips the later writes but not the pauses.
    written = written && link.WriteByte(wire::ACK_BYTE);
    clock.SleepMs(kAfterAckMs);
    written = written && link.Write(name_field.data(), name_field.size());
    clock.SleepMs(kAfterNameMs);
    return written;
}

void ReportSendFailure(IDirectChannel& link, std::int32_t code, const SendFailureTexts& texts,
                       Reporter& report) {
    if (code == ERR_USER_ABORT) {
        report.Show(texts.aborted, "", MsgIcon::Exclamation, MessageRole::Failure);
    } else if (link.HadHardError()) {
        // Tested before ERR_NO_DATA_ACK, because a port that fails during a block leaves SendFile
        // with that same code.
        report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
    } else if (code == ERR_NO_DATA_ACK) {
        report.Show(texts.no_ack, kCaptionTransferFailed, MsgIcon::Exclamation,
                    MessageRole::Failure);
    } else if (code == ERR_OPEN_FILE) {
        report.outcome().cause = FailureCause::File;
        report.Show(texts.unopened, kCaptionTransferFailed, MsgIcon::Exclamation,
                    MessageRole::Failure);
    } else {
        report.outcome().detail = ErrorText(code);
    }
}

}  // namespace orvel
