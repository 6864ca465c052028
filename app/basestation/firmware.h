// base_firmware.h: the firmware and version flows of the window with the Base Station over
// the direct port: choosing an image, writing it with CMD_WRITE_FIRMWARE and following the
// Base Station's status words to the final result, and the CMD_READ_VERSION dialogue.
// The Out Station road is not here: when it is selected these handlers only call into
// IOutStationRoad. Nothing here owns a thread, a widget or the port; the caller hands in
// its state, its front end and its port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "basestation/channel.h"
#include "basestation/direct_port.h"
#include "basestation/frontend.h"
#include "basestation/state.h"
#include "firmware/image.h"
#include "wire/basestation.h"

namespace orvel::firmware {

// --- Texts ----------------------------------------------------------------------------------

inline constexpr const char* kValidationFailedHead = "Firmware file validation failed.\n\n";
inline constexpr const char* kCaptionCriticalError = "Critical Error";
inline constexpr const char* kVerifyingText = "Verifying firmware udpate...";
inline constexpr const char* kFirmwareNoAckText =
    "Device did not respond as expected.  Firmware update is incomplete and may cause an "
    "unusable operating state.";
inline constexpr const char* kFirmwareNotStartedText = "Firmware update was not started.";
inline constexpr const char* kFirmwareSourceUnopenedText =
    "Unable to open source file.  Firmware update was not started.";
inline constexpr const char* kFirmwareAbortedText =
    "Firmware update was not completed because the application was closed.";
inline constexpr const char* kFirmwareSuccessText = "Firmware updated successfully";
inline constexpr const char* kVersionsIncompleteText =
    "The version information from the device was incomplete.";

// How long the verification waits without a single status word before it gives up. The
// Base Station programs the DSP with the boot loader's own limits (5 s for the handshake,
// 15 s for the erase and for each record, 1.25 s between the two stages) and reports every
// one of those failures with a status word, so a Base Station that still works speaks well
// within this. The limit is generous because giving up on a device that is still
// programming invites the operator to switch it off mid-write; it only ends a wait that
// would otherwise keep the controls disabled for good.
inline constexpr std::uint32_t kVerifySilenceLimitMs = 300'000;
inline constexpr const char* kVerifySilenceText =
    "The device has sent no status for 5 minutes.  The firmware update may not have "
    "finished; check the device before using it or switching it off.";

// The text shown for a status word of the firmware verification, or nullptr for 25
// (progress) and for values that are passed over.
const char* VerifyStatusText(std::uint32_t status);
// The failure text for a status word of the version dialogue other than 0 and 25.
const char* VersionFailureText(std::uint32_t status);

// Version block: 80 bytes after status 0, three zero-terminated 8-bit texts.
inline constexpr std::size_t kVersionBlockSize = wire::VERSION_BLOCK_SIZE;
inline constexpr std::size_t kBootSectorField = wire::VERSION_BOOT_FIELD;
inline constexpr std::size_t kFirmwareField = wire::VERSION_FIRMWARE_FIELD;
inline constexpr std::size_t kSoftwareField = wire::VERSION_SOFTWARE_FIELD;

// The version read holds the boxes for a second after filling them.
inline constexpr std::uint32_t kAfterVersionsMs = 1000;
// EnableReadLater: the Read button comes back after more than 1.5 s, checked every 100 ms.
inline constexpr std::uint32_t kReadLaterMs = 1500;
inline constexpr std::uint32_t kReadLaterStepMs = 100;
// The progress range of the version read.
inline constexpr std::int32_t kVersionSteps = 4;

// --- State the caller owns ------------------------------------------------------------------

// The window's firmware members. Only a validated image is kept here.
struct FirmwareState {
    std::string m_strFirmwarePath;     // full path of the last valid image; empty: none
    std::string m_strFirmwareName;     // bare file name of the last valid image
    FirmwareHeader firmware_header{};  // header of the last valid image
    ImageIdentity firmware_identity;   // what the last valid image's file held when checked
    // The progress range that WriteFirmware set from the image's length; the verification
    // applies it again in the bar's 16-bit form.
    std::int32_t progress_lower = 0;
    std::int32_t progress_upper = 0;
};

// The three version boxes (Boot Sector 1007, Firmware 1008, Software 1009).
struct VersionTexts {
    std::string boot_sector;
    std::string firmware;
    std::string software;
};

// What the version flows need of the window besides the front end. Both callbacks may be
// empty (a command line has no boxes and no Read button).
struct VersionView {
    VersionTexts texts;
    // Show `texts` in the boxes and repaint them at once.
    std::function<void(const VersionTexts&)> show_boxes;
    // Enable (true) or disable (false) the Read button.
    std::function<void(bool)> enable_read;
};

// The Out Station road (the worker-thread session, built separately). The handlers below
// call it when Out Station is selected and do nothing else for that road.
class IOutStationRoad {
  public:
    virtual ~IOutStationRoad() = default;
    virtual void WriteFirmwareOutStation() = 0;
    virtual void ReadVersionsOutStation() = 0;
};

// --- Entry points -----------------------------------------------------------------------------

// OnBrowseFirmware, after the open-file dialog returned `path` (a cancelled dialog changes
// nothing: do not call this). Validates the image. On success: the header copy, the path and
// the bare name are kept, the progress bar goes to 0 with range 0 .. length - 1 and step 1,
// and version_box is the image's version text. On failure: m_strFirmwarePath is emptied (the
// name and header keep the last valid image's), the box "Firmware file validation failed.\n\n"
// + reason is shown (caption "Critical Error", stop icon) and both boxes get " ".
// Thread: the caller's (GUI).
struct FirmwareChoice {
    Outcome outcome;
    std::string path_box;     // text for box 1011
    std::string version_box;  // text for box 1015
};
FirmwareChoice ChooseFirmwareImage(IFrontEnd& fe, FirmwareState& state, const std::string& path);

// OnWriteFirmware after the window set its target. Nothing at all happens without a
// validated image. Takes the image's length for the progress range (an image that can no
// longer be opened is reported and nothing is written), DisableControls, then:
//  - Out Station selected: road->WriteFirmwareOutStation() (nothing when road is null);
//  - Base Station: SendFirmwareToBase; on failure EnableControls.
// The bar goes to 0 at the end. When start_verification is true the caller must run
// VerifyFirmware (the window on its own thread, VerifyFirmwareThread); the controls stay
// disabled until it ends.
struct WriteFirmwareResult {
    Outcome outcome;
    bool start_verification = false;
};
WriteFirmwareResult WriteFirmware(IDirectChannel& link, IFrontEnd& fe, FirmwareState& state,
                                  bool out_station_selected, IOutStationRoad* road);

// The CMD_WRITE_FIRMWARE opening ('B', ACK_BYTE, the name field of m_strFirmwareName, with
// their pauses) and SendFile of m_strFirmwarePath. A closed port returns false with no byte
// written and no message. A name of 48 characters or more is refused before anything is
// written. Failures shown: no acknowledgement (29) and an unopenable source (7) under
// "File Transfer Failed", the closed-window text (30), and HardErrorText for a failed port.
bool SendFirmwareToBase(IDirectChannel& link, IFrontEnd& fe, const FirmwareState& state,
                        Reporter& report);

// The body of VerifyFirmwareThread: "Verifying firmware udpate..." in the status line, the bar
// at 1 with the state's range cut to 16 bits and step 1, then status words until a final one:
// 25 steps the bar, values not in the table and 5-s reads without a complete word are passed
// over, 0 puts the bar at its upper bound first. The final text is shown (product caption, no
// icon); then the status line is emptied, the bar set to 0 and EnableControls run.
// It also ends, with a message, after silence_limit_ms without a status word (kVerifySilenceText,
// exclamation icon) and when the port fails (HardErrorText); and, without a message, when
// fe.AbortRequested() turns true (the window is closing), checked between reads, so a closing
// window waits at most one read (about 5 s) for it.
// Thread: any; it is the only user of the link while it runs, and reaches the window only
// through fe, which must marshal its calls to the GUI thread itself.
struct VerifyOptions {
    std::uint32_t silence_limit_ms = kVerifySilenceLimitMs;
};
enum class VerifyEnd {
    Final,       // a final status word arrived; VerifyResult::status holds it
    Silence,     // no status word within the silence limit
    PortFailed,  // the port failed
    Aborted,     // fe.AbortRequested()
};
struct VerifyResult {
    Outcome outcome;  // ok only for status 0
    VerifyEnd end = VerifyEnd::Final;
    std::uint32_t status = 0;
};
VerifyResult VerifyFirmware(IDirectChannel& link, IFrontEnd& fe, const FirmwareState& state,
                            const VerifyOptions& options = {});

// The CMD_READ_VERSION dialogue. A closed port (m_bPortOpen false) fails silently. The device
// is closed and reopened on port_name without reconfiguring (a failed reopen fails silently,
// m_bPortOpen false, outcome.detail says why); the boxes are emptied; 'A' is written; status
// words are read (25 steps the bar, 0 succeeds, anything else or none within 5 s fails with
// its text, product caption, no icon); on success the 80-byte version block fills the three
// boxes and the flow pauses a second. A block that arrives short shows the texts that arrived
// whole and kVersionsIncompleteText, and fails. A failed port shows HardErrorText. The bar
// ends at 0. ok: the versions were read.
// Thread: the caller's (GUI); it blocks while it waits.
Outcome ReadBaseVersions(IDirectChannel& port, IFrontEnd& fe, const std::string& port_name,
                         VersionView& view);

// OnReadVersions after the window set its target: empties the boxes and disables Read; Out
// Station selected: road->ReadVersionsOutStation(); Base Station: opens the port when
// m_bPortOpen is false, bar at 0 with range 0..4 and step 1, ReadBaseVersions and, when it
// succeeded, EnableReadLater. Read is enabled again at the end.
Outcome ReadVersions(IDirectChannel& port, IFrontEnd& fe, const std::string& port_name,
                     VersionView& view, bool out_station_selected, IOutStationRoad* road);

// Waits a little more than 1.5 s in 100-ms sleeps, then enables the Read button.
void EnableReadLater(serial::Clock& clock, VersionView& view);

// The three texts of a version block of which `received` bytes arrived: each ends at its
// first zero byte or at the end of its field. *complete is false when a text's field was cut
// before its end or zero; such a text is left empty.
VersionTexts ParseVersionBlock(const std::uint8_t* block, std::size_t received, bool* complete);

}  // namespace orvel::firmware
