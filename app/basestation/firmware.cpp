/*
 * Takes a firmware image from the user's choice to the device's final verdict, and separately
 * reads the device's version texts. FirmwareState links the steps: choosing an image stores its
 * path and name, writing adds the progress range, and verifying applies that range again. A write
 * to the Base Station that succeeds leaves the controls disabled and asks for verification, which
 * enables them at its end, so the caller must run the two in that order. Messages go through a
 * Reporter tied to the returned Outcome, while quiet failures only fill its detail text.
 */
#include "basestation/firmware.h"

#include <array>
#include <cstring>

#include "basestation/send.h"
#include "basestation/software.h"
#include "errors/errors.h"
#include "platform/text.h"
#include "wire/basestation.h"

namespace orvel::firmware {
namespace {

// The status word that stands for "none read yet".
constexpr std::uint32_t kNoStatus = 0xFFFFFFFF;
constexpr std::uint32_t kStatusProgress = 25;
// In the verification 0 is the last word; in the version dialogue it announces the version block
// that follows.
constexpr std::uint32_t kStatusDone = 0;

void ShowBoxes(VersionView& view) {
    if (view.show_boxes) {
        view.show_boxes(view.texts);
    }
}

void EnableRead(VersionView& view, bool on) {
    if (view.enable_read) {
        view.enable_read(on);
    }
}

// The progress bar's 16-bit range message keeps only the low 16 bits of each bound.
std::int32_t Cut16(std::int32_t v) {
    // An image of 70000 bytes has the upper bound 69999, which becomes 69999 - 65536 = 4463 here.
    return static_cast<std::int32_t>(v & 0xFFFF);
}

// Range 0 .. length - 1 from the low 32 bits of the length.
std::int32_t UpperFromLength(std::uint64_t length) {
    // A length of 1000 gives 999. The subtraction is unsigned, so a length of 0 wraps round and
    // ends as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(length) - 1);
}

}  // namespace

// The null result steers VerifyFirmware: it waits on after a null and ends on a text. Giving
// another status a text here therefore also makes that status final, except for 25, which is
// tested before this lookup.
const char* VerifyStatusText(std::uint32_t status) {
    switch (status) {
        case 0:
            return kFirmwareSuccessText;
        case 5:
            return "Invalid reply from DSP";
        case 6:
            return "Handshake failed with DSP";
        case 7:
            return "Not able to open firmware file in the device";
        case 8:
            return "Invalid magic number for the firmware";
        case 9:
            return "Invalid record type";
        case 10:
            return "Checksum fail";
        case 11:
            return "Failed to erase DSP firmware";
        case 12:
            return "Erase timeout while trying to write DSP firmware";
        case 13:
            return "No record acknowledgement";
        case 14:
            return "File creation failed";
        case 15:
            return "Failed to close file";
        case 23:
            return "Please make sure that both charger \n and battery are connected to the device";
        default:
            return nullptr;
    }
}

// Must not return null: ReadBaseVersions takes a non-null text as its sign of failure and would
// otherwise go on to read the version block. 28 is a failure here, although the link check accepts
// it as its second word.
const char* VersionFailureText(std::uint32_t status) {
    switch (status) {
        case 6:
            return "Handshake failed with DSP";
        case 20:
            return "There was an error in the trans module";
        case 27:
            return "Error getting boot sector version";
        case 28:
            return "Failed to retreive firmware version. Please retry again.";
        default:
            return "Falied to retreive firmware information.";
    }
}

FirmwareChoice ChooseFirmwareImage(IFrontEnd& fe, FirmwareState& state, const std::string& path) {
    FirmwareChoice choice;
    Reporter report(fe, choice.outcome);
    FirmwareHeader header{};
    std::int32_t code = ERR_NONE;
    ImageCheck check;
    ImageIdentity identity;
    if (!ValidateFirmwareImage(path, &header, &code, &check, &identity)) {
        choice.outcome.cause = FailureCause::File;
        // The empty path alone marks that no image is chosen; WriteFirmware tests it before
        // anything else.
        state.m_strFirmwarePath.clear();
        report.Show(kValidationFailedHead + check.reason, kCaptionCriticalError, MsgIcon::Stop,
                    MessageRole::Failure);
        choice.path_box = " ";
        choice.version_box = " ";
        return choice;
    }
    state.firmware_header = header;
    state.firmware_identity = identity;
    state.m_strFirmwarePath = path;
    state.m_strFirmwareName = BareName(path);
    choice.path_box = path;
    choice.version_box = FirmwareVersionText(header);
    fe.ProgressSetPos(0);
    std::uint64_t length = 0;
    // The image was readable a moment ago; if it has gone since, the range stays as it was
    // and Write Firmware reports the file when it is pressed.
    if (FileLength(path, &length)) {
        fe.ProgressSetRange(0, UpperFromLength(length));
    }
    fe.ProgressSetStep(1);
    choice.outcome.ok = true;
    return choice;
}

bool SendFirmwareToBase(IDirectChannel& link, IFrontEnd& fe, const FirmwareState& state,
                        Reporter& report) {
    std::array<std::uint8_t, wire::NAME_FIELD_SIZE> field{};
    if (!PrepareStoreName(link, state.m_strFirmwareName, kFirmwareNotStartedText, &field, report)) {
        return false;
    }
    if (!WriteStoreOpening(link, wire::CMD_WRITE_FIRMWARE, field)) {
        report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
        return false;
    }
    std::int32_t code = ERR_NONE;
    if (SendFile(link, fe, state.m_strFirmwarePath, &code)) {
        return true;
    }
    // The three texts stand for, in order, a closed window, a missing acknowledgement and a source
    // file that cannot be opened. The last can still happen after WriteFirmware's own check,
    // because SendFile is given the path and not an open file.
    ReportSendFailure(link, code,
                      {kFirmwareAbortedText, kFirmwareNoAckText, kFirmwareSourceUnopenedText},
                      report);
    return false;
}

WriteFirmwareResult WriteFirmware(IDirectChannel& link, IFrontEnd& fe, FirmwareState& state,
                                  bool out_station_selected, IOutStationRoad* road) {
    WriteFirmwareResult result;
    Reporter report(fe, result.outcome);
    if (state.m_strFirmwarePath.empty()) {
        result.outcome.detail = "no firmware image has been chosen";
        return result;
    }
    std::uint64_t length = 0;
    if (!FileLength(state.m_strFirmwarePath, &length)) {
        // Without the file there is neither a progress range nor anything to send.
        result.outcome.cause = FailureCause::File;
        report.Show(kFirmwareSourceUnopenedText, kCaptionTransferFailed, MsgIcon::Exclamation,
                    MessageRole::Failure);
        return result;
    }
    state.progress_lower = 0;
    state.progress_upper = UpperFromLength(length);
    fe.ProgressSetRange(state.progress_lower, state.progress_upper);
    fe.ProgressSetStep(1);
    // The early returns above come before this call, so they have no controls to enable again.
    fe.DisableControls();
    if (out_station_selected) {
        if (road) {
            road->WriteFirmwareOutStation();
        }
        // This says nothing about how the Out Station's update went: the road's method returns no
        // result.
        result.outcome.ok = true;
    } else {
        // The hard-error flag stays set until it is cleared, so one left by an earlier dialogue
        // would be taken for a failure of this write.
        link.ClearError();
        if (SendFirmwareToBase(link, fe, state, report)) {
            result.start_verification = true;
            result.outcome.ok = true;
        } else {
            fe.EnableControls();
        }
    }
    fe.ProgressSetPos(0);
    return result;
}

VerifyResult VerifyFirmware(IDirectChannel& link, IFrontEnd& fe, const FirmwareState& state,
                            const VerifyOptions& options) {
    VerifyResult result;
    Reporter report(fe, result.outcome);
    link.ClearError();
    serial::Clock& clock = link.clock();

    fe.SetStatus(kVerifyingText);
    const std::int32_t upper = Cut16(state.progress_upper);
    fe.ProgressSetPos(1);
    fe.ProgressSetRange(Cut16(state.progress_lower), upper);
    fe.ProgressSetStep(1);

    // The silence limit runs from here until the first word arrives.
    std::uint64_t last_word_ms = clock.NowMs();
    const char* final_text = nullptr;
    for (;;) {
        if (fe.AbortRequested()) {
            result.end = VerifyEnd::Aborted;
            break;
        }
        std::uint8_t raw[wire::STATUS_WORD_SIZE] = {};
        if (link.ReadExact(raw, sizeof raw)) {
            // Any complete word restarts the silence limit, even one that is passed over below,
            // because it shows that the device is still sending.
            last_word_ms = clock.NowMs();
            const std::uint32_t status = wire::GetU32(raw);
            if (status == kStatusProgress) {
                fe.ProgressStepIt();
                continue;
            }
            final_text = VerifyStatusText(status);
            if (final_text) {
                result.end = VerifyEnd::Final;
                result.status = status;
                break;
            }
            continue;  // not in the table: passed over
        }
        // A false read is either a time-out or a hard error. Only the second ends the wait at
        // once; after a time-out the loop goes on until the silence limit.
        if (link.HadHardError()) {
            result.end = VerifyEnd::PortFailed;
            break;
        }
        // Tested only after a read that timed out, about 5 s each, so the default limit of 300000
        // ms can be exceeded by up to about one read.
        if (clock.NowMs() - last_word_ms >= options.silence_limit_ms) {
            result.end = VerifyEnd::Silence;
            break;
        }
    }

    switch (result.end) {
        case VerifyEnd::Final:
            if (result.status == kStatusDone) {
                // The number of progress words need not match the range, so success moves the bar
                // to its end explicitly.
                fe.ProgressSetPos(upper);
            }
            result.outcome.ok = result.status == kStatusDone;
            report.Show(final_text, "", MsgIcon::None,
                        result.outcome.ok ? MessageRole::Success : MessageRole::Failure);
            break;
        case VerifyEnd::Silence:
            report.Show(kVerifySilenceText, "", MsgIcon::Exclamation, MessageRole::Failure);
            break;
        case VerifyEnd::PortFailed:
            report.Show(HardErrorText(link.LastError()), "", MsgIcon::Exclamation,
                        MessageRole::Failure);
            break;
        case VerifyEnd::Aborted:
            result.outcome.detail = "the wait for the firmware update's result was stopped";
            break;
    }
    // All four endings pass through here, so the controls that WriteFirmware left disabled come
    // back after a failure or an abort too.
    fe.SetStatus("");
    fe.ProgressSetPos(0);
    fe.EnableControls();
    return result;
}

VersionTexts ParseVersionBlock(const std::uint8_t* block, std::size_t received, bool* complete) {
    *complete = true;
    auto field = [&](std::size_t offset, std::size_t size) -> std::string {
        // The comparison keeps the unsigned subtraction from wrapping when nothing of the field
        // arrived. For a field of 10 bytes at offset 30, 34 received bytes give 4, and 20 received
        // bytes give 0.
        const std::size_t have = received > offset ? std::min(received - offset, size) : 0;
        const auto* start = reinterpret_cast<const char*>(block + offset);
        // The search covers only bytes that arrived. ReadBaseVersions passes a zero-filled block,
        // and a zero beyond the received part would make a cut text look whole.
        const void* zero = have ? std::memchr(start, 0, have) : nullptr;
        if (zero) {
            return Latin1ToUtf8(std::string_view(start, static_cast<const char*>(zero) - start));
        }
        if (have == size) {
            // A text that fills its field without a zero ends with the field.
            return Latin1ToUtf8(std::string_view(start, size));
        }
        *complete = false;  // cut before its end: what arrived could be any prefix
        // The other fields are still parsed. Nothing sets *complete back to true, so one cut text
        // marks the whole block as incomplete.
        return {};
    };
    VersionTexts t;
    t.boot_sector = field(0, kBootSectorField);
    t.firmware = field(kBootSectorField, kFirmwareField);
    t.software = field(kBootSectorField + kFirmwareField, kSoftwareField);
    return t;
}

Outcome ReadBaseVersions(IDirectChannel& port, IFrontEnd& fe, const std::string& port_name,
                         VersionView& view) {
    Outcome out;
    Reporter report(fe, out);
    fe.ProgressSetPos(0);
    if (!port.IsOpen()) {
        out.detail = "the port is not open";
        return out;
    }
    if (!port.Reopen(port_name)) {
        out.detail = "cannot open " + port_name + ": " + port.LastError();
        return out;
    }
    // Comes after the reopen, whose failure text is needed above, and before the first write, so
    // that HadHardError() speaks only for this dialogue.
    port.ClearError();
    view.texts = {};
    ShowBoxes(view);

    serial::Clock& clock = port.clock();
    const char* failure = nullptr;
    bool hard_error = !port.WriteByte(wire::CMD_READ_VERSION);
    while (!hard_error) {
        // Refilled for each word, so that silence leaves kNoStatus. If only the byte 0x19 arrives,
        // the little-endian value is 0xFFFFFF19, which is neither 25 nor kNoStatus and so ends the
        // dialogue as a failure.
        std::uint8_t raw[wire::STATUS_WORD_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF};
        const std::uint64_t deadline = clock.NowMs() + DirectPort::kReadExactBudgetMs;
        // What arrived is taken even when the read ran out of time: bytes of a word cut short
        // make a value that is not "none" and fails below.
        do {
            // Over a DirectPort a read that times out has already used up this deadline, so a
            // second round happens only when four 0xFF bytes arrived early.
            port.ReadExact(raw, sizeof raw);
            hard_error = port.HadHardError();
        } while (!hard_error && wire::GetU32(raw) == kNoStatus && clock.NowMs() < deadline);
        if (hard_error) {
            break;
        }
        const std::uint32_t status = wire::GetU32(raw);
        // Each progress word starts a new 5 s wait; the dialogue as a whole has no time limit.
        if (status == kStatusProgress) {
            fe.ProgressStepIt();
            continue;
        }
        if (status == kStatusDone) {
            fe.ProgressSetPos(kVersionSteps);
            break;
        }
        // Silence ends here as well: kNoStatus has no case of its own and gets the general text.
        failure = VersionFailureText(status);
        break;
    }
    if (hard_error) {
        report.Show(HardErrorText(port.LastError()), "", MsgIcon::Exclamation,
                    MessageRole::Failure);
    } else if (failure) {
        report.Show(failure, "", MsgIcon::None, MessageRole::Failure);
    } else {
        // Taken a byte at a time, each within the usual 5-s budget, so that a block that
        // trickles in is not cut at its first gap and a short block is known to be short.
        std::array<std::uint8_t, kVersionBlockSize> block{};
        std::size_t received = 0;
        // received advances only after a successful read, so it is both the next index and the
        // exact number of bytes that arrived. A time-out ends the loop without a hard error, and
        // the block is then parsed as far as it came.
        while (received < block.size() && port.ReadExact(&block[received], 1)) {
            ++received;
        }
        if (port.HadHardError()) {
            report.Show(HardErrorText(port.LastError()), "", MsgIcon::Exclamation,
                        MessageRole::Failure);
        } else {
            bool complete = true;
            view.texts = ParseVersionBlock(block.data(), received, &complete);
            ShowBoxes(view);
            if (complete) {
                // The bar stays at its end during this pause and returns to 0 only afterwards.
                clock.SleepMs(kAfterVersionsMs);
                out.ok = true;
            } else {
                report.Show(kVersionsIncompleteText, "", MsgIcon::Exclamation,
                            MessageRole::Failure);
            }
        }
    }
    fe.ProgressSetPos(0);
    return out;
}

void EnableReadLater(serial::Clock& clock, VersionView& view) {
    const std::uint64_t start = clock.NowMs();
    // The test still holds at exactly 1500 ms, so with exact sleeps 16 of them run and the button
    // comes back at 1600 ms.
    while (clock.NowMs() - start <= kReadLaterMs) {
        clock.SleepMs(kReadLaterStepMs);
    }
    EnableRead(view, true);
}

Outcome ReadVersions(IDirectChannel& port, IFrontEnd& fe, const std::string& port_name,
                     VersionView& view, bool out_station_selected, IOutStationRoad* road) {
    Outcome out;
    view.texts = {};
    ShowBoxes(view);
    EnableRead(view, false);
    if (out_station_selected) {
        if (road) {
            road->ReadVersionsOutStation();
        }
        out.ok = true;
    } else {
        if (!port.IsOpen()) {
            // The result needs no test here: after a failed open IsOpen() is false, and
            // ReadBaseVersions returns with a detail text and no message.
            port.Open(port_name);
        }
        fe.ProgressSetPos(0);
        fe.ProgressSetRange(0, kVersionSteps);
        fe.ProgressSetStep(1);
        out = ReadBaseVersions(port, fe, port_name, view);
        if (out.ok) {
            EnableReadLater(port.clock(), view);
        }
    }
    // Needed for the Out Station and for failed reads; after a successful read EnableReadLater has
    // already enabled the button.
    EnableRead(view, true);
    return out;
}

}  // namespace orvel::firmware
