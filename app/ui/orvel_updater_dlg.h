// orvel_updater_dlg.h: the main window's logic: start-up, the control-group rules, target
// selection, the close confirmation, the COM port settings and the routing of commands to
// the Base Station operations. It talks to the window only through IWindowOps and holds
// no window-system type, so it runs under tests with a fake window.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basestation/channel.h"
#include "basestation/firmware.h"
#include "basestation/frontend.h"
#include "basestation/state.h"
#include "firmware/session.h"
#include "firmware/worker.h"
#include "platform/clock.h"
#include "trans/link_api.h"
#include "ui/remembered.h"
#include "ui/resource.h"
#include "ui/templates.h"
#include "ui/window_ops.h"

namespace orvel::ui {

// Every control that takes part in an operation on the equipment, in the order the group
// operations walk them. Communication Settings (1032) is handled on its own.
inline constexpr std::array<int, 19> CONTROL_IDS = {1007, 1008, 1009, 1010, 1011, 1012, 1015,
                                                    1020, 1029, 1030, 1013, 1014, 1016, 1017,
                                                    1018, 1024, 1023, 1021, 1022};

inline constexpr const char* kProductName = "TQR/VLX File Transfer Utility";
inline constexpr const char* kOutStationClosingQuestion =
    "A firmware update of the Out Station is in progress.  If you close the application now the "
    "update stops and the Out Station is left with incomplete firmware; it must be written "
    "again before the Out Station is used.\n\nAre you sure you want to close the ";
inline constexpr const char* kUserGuideName =
    "User Guide - TQR-VLX File Transfer Utility R1.13.pdf";

// The folders the user guide is looked for in, in order, each ending in '/': the program's
// own folder (a build folder, or a copy unpacked anywhere), then where the package installs
// it, reached from the program's folder so that a relocated installation finds it too.
std::vector<std::string> UserGuidePlaces(const std::string& program_path);

class CCOMSettingsDlg {
  public:
    void OnInitDialog(IControls& controls);
    void OnOK(IControls& controls);

    // The names the User box offers: by-id names first, then device paths. No access
    // check: nothing is opened, so the dialog opens at once.
    static std::vector<std::string> OfferedPortNames();

    std::string m_strPort;
};

class COrvelUpdaterDlg : public IFrontEnd, public firmware::IOutStationRoad {
  public:
    // Over a direct port of its own.
    explicit COrvelUpdaterDlg(IWindowOps& ops, serial::Clock& clock = serial::DefaultClock());
    // Over the channel handed in (tests), which must outlive the window logic.
    COrvelUpdaterDlg(IWindowOps& ops, IDirectChannel& port);
    ~COrvelUpdaterDlg() override;

    // Replaces the start-up port "COM1" for this run (the --port argument), whatever port
    // was remembered.
    void SetStartupPort(const std::string& name) {
        m_strStartupPort = name;
        m_bStartupPortGiven = true;
    }
    // Where the window keeps the port that last opened and the last import folder between
    // runs; none: nothing is kept. Must outlive the window logic.
    void SetRememberedStore(IRememberedStore* store) { m_remembered = store; }
    // Lets the operator select Out Station for this run (the --out-station argument); as
    // delivered the button stays disabled.
    void SetOutStationAllowed(bool on) { m_bOutStationAllowed = on; }
    // The device the Out Station road opens, when it is not the window's port (a second
    // adapter, or the simulators' two lines); empty: the window's port.
    void SetOutStationPort(const std::string& name) { m_strOutStationPort = name; }
    // The link and timings the Out Station worker uses from its next start (tests); by
    // default the link library and the equipment's timings.
    void UseOutStationLink(trans::ILink& link, const firmware::OutStationTimings& timings);

    void OnInitDialog();
    void OfferUserGuide();
    void EnableControls() override;
    void DisableControls() override;
    void SelectOutStation();
    void SelectBaseStation();
    void StartWorker();
    void StopWorker();
    // The window is going: a running worker stops at once, cancelling its command.
    void OnDestroy();
    void OnSysCommand(int id);
    void OnPaint();
    void OnTimer(int id);
    // The close request; true when the window is to end.
    bool OnCloseRequest();
    void OnCommunicationSettings();
    void OnWorkerStep();  // a worker's progress notification
    // Every worker notification, on the window's thread.
    void OnWorkerNotification(const firmware::WorkerNotification& n);
    void OnVersionsReceived();
    void OnFirmwareUpdated();
    // The Out Station road of Write Firmware and Read.
    void WriteFirmwareOutStation() override;
    void ReadVersionsOutStation() override;

    // Base Station commands.
    void OnListFiles();
    void OnImportSelChange();
    void OnImportFile();
    void OnSetImportPath();
    void OnWriteSoftware();
    void OnBrowseSoftware();
    void OnBrowseFirmware();
    void OnWriteFirmware();
    void OnReadVersions();
    // Follows a firmware write to its final status; runs on its own thread with a front end
    // that marshals to the window.
    void VerifyFirmwareThread(IFrontEnd& fe);

    // Boxes 1013 and 1021 from the members, and back.
    void DataExchangeToControls();
    void DataExchangeFromControls();

    // IFrontEnd, for the operations running on the GUI thread.
    void SetStatus(const std::string& text) override;
    void ProgressSetRange(std::int32_t lower, std::int32_t upper) override;
    void ProgressSetPos(std::int32_t pos) override;
    void ProgressSetStep(std::int32_t step) override;
    void ProgressStepIt() override;
    void PumpMessages() override;
    bool AbortRequested() override { return m_bAbortTransfer; }
    void SetSending(bool on, const std::string& file) override;
    void SetReceiving(bool on, const std::string& file) override;
    void ImportListCleared() override;
    void ImportListAdded(const std::string& name) override;
    void ShowMessage(const std::string& text, const std::string& caption, MsgIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, MsgIcon icon) override;

    // What the operator is told after the direct port was opened on m_strPortName: that it
    // opened, or that it did not and what to do about it.
    std::string PortOutcomeText() const;
    // Opens the direct port on m_strPortName; m_bPortOpen follows.
    void OpenPort();
    void ClosePort();

    // The direct port is open and configured (kept by the port itself).
    bool PortOpen() const { return m_port.IsOpen(); }

    // Members shared with the operations (see the window's member table).
    bool m_bWorkerRunning = false;
    // The validated firmware image: path, bare name and header copy.
    firmware::FirmwareState m_fw;
    std::string m_strPortName;
    // Import list, import path and software path with the transfer-list progress; the
    // Base Station operations read and write it.
    BaseStationState m_base;
    bool m_bAbortTransfer = false;
    bool m_bSending = false;
    bool m_bReceiving = false;
    std::string m_strTransferFile;
    // The Out Station session; the worker is declared after it, so it ends first.
    firmware::CCommsSession m_session;

    // Out Station commands queued or running.
    bool OutStationBusy() const { return !m_outCommands.empty(); }
    // A firmware write is among them: every control stays off until it has ended.
    bool FirmwareWritePending() const;

    IDirectChannel& port() { return m_port; }
    IWindowOps& ops() { return m_ops; }

  private:
    class WindowSink final : public firmware::IWorkerSink {
      public:
        explicit WindowSink(COrvelUpdaterDlg& dlg) : m_dlg(dlg) {}
        void Notify(firmware::WorkerNotification n) override;

      private:
        COrvelUpdaterDlg& m_dlg;
    };

    // One Out Station command the window queued and has not seen end: its type and the
    // progress range it runs under.
    struct OutCommand {
        std::int32_t type = 0;
        std::int32_t upper = 0;
    };

    COrvelUpdaterDlg(IWindowOps& ops, serial::Clock& clock,
                     std::unique_ptr<IDirectChannel> own_port, IDirectChannel* port);

    bool OutStationRoad();
    // Stops the worker thread, cancelling what it runs, and forgets its commands.
    void StopWorkerThread();
    // While Out Station commands are queued or running the worker holds the device: the port
    // cannot change under it, and the road cannot be left without waiting for them.
    void HoldWhileBusy();
    void OnOutStationCommandEnded(std::uint32_t command);
    // Closes the direct port and makes sure the worker runs with the port open; false when
    // it cannot (the operator has been told).
    bool PrepareOutStation();
    void QueueCommand(std::int32_t type, std::int32_t upper,
                      const firmware::ValidatedImage* image = nullptr);
    const std::string& OutStationPortName() const {
        return m_strOutStationPort.empty() ? m_strPortName : m_strOutStationPort;
    }

    IWindowOps& m_ops;
    serial::Clock& m_clock;
    trans::ILink* m_outLink = nullptr;
    firmware::OutStationTimings m_outTimings;
    WindowSink m_sink{*this};
    std::unique_ptr<firmware::COutStationWorker> m_worker;
    bool m_bOutStationAllowed = false;
    std::string m_strOutStationPort;
    // The worker's last open failed: the next command opens the port first.
    bool m_bReopenLink = false;
    std::map<std::uint32_t, OutCommand> m_outCommands;
    std::uint32_t m_nLastCommand = 0;
    // The direct port; m_ownPort holds it unless it was handed in.
    std::unique_ptr<IDirectChannel> m_ownPort;
    IDirectChannel& m_port;
    std::string m_strStartupPort = "COM1";
    bool m_bStartupPortGiven = false;
    IRememberedStore* m_remembered = nullptr;
    Remembered m_kept;
    // Keeps m_kept when it differs from what was last kept.
    void Remember(Remembered changed);
    std::string m_strDefaultImportFolder;
};

}  // namespace orvel::ui
