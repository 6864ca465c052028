// orvel_updater_dlg.h: the main window's logic: start-up, the control-group rules, target
// selection, the close confirmation, the COM port settings and the routing of commands to
// the Base Station operations. It talks to the window only through IWindowOps and holds
// no window-system type, so it runs under tests with a fake window.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "base_firmware.h"
#include "clock.h"
#include "direct_port.h"
#include "frontend.h"
#include "resource.h"
#include "state.h"
#include "templates.h"
#include "window_ops.h"

namespace orvel::ui {

// Every control that takes part in an operation on the equipment, in the order the group
// operations walk them. Communication Settings (1032) is handled on its own.
inline constexpr std::array<int, 19> CONTROL_IDS = {1007, 1008, 1009, 1010, 1011, 1012, 1015,
                                                    1020, 1029, 1030, 1013, 1014, 1016, 1017,
                                                    1018, 1024, 1023, 1021, 1022};

inline constexpr const char* kProductName = "TQR/VLX File Transfer Utility";
inline constexpr const char* kUserGuideName =
    "User Guide - TQR-VLX File Transfer Utility R1.13.pdf";

class CCOMSettingsDlg {
  public:
    void OnInitDialog(IControls& controls);
    void OnOK(IControls& controls);

    std::string m_strPort;
};

class COrvelUpdaterDlg : public IFrontEnd {
  public:
    explicit COrvelUpdaterDlg(IWindowOps& ops, serial::Clock& clock = serial::DefaultClock());

    // Replaces the start-up port "COM1" for this run (the --port argument).
    void SetStartupPort(const std::string& name) { m_strStartupPort = name; }

    void OnInitDialog();
    void OfferUserGuide();
    void EnableControls() override;
    void DisableControls() override;
    void SelectOutStation();
    void SelectBaseStation();
    void StopWorker();
    void OnSysCommand(int id);
    void OnPaint();
    void OnTimer(int id);
    // The close request; true when the window is to end.
    bool OnCloseRequest();
    void OnCommunicationSettings();
    void OnWorkerStep();  // a worker's progress notification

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
    void ShowMessage(const std::string& text, const std::string& caption, MsgIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, MsgIcon icon) override;

    // Opens the direct port on m_strPortName; m_bPortOpen follows.
    void OpenPort();
    void ClosePort();

    // The direct port is open and configured (kept by the port itself).
    bool PortOpen() const { return m_port.m_bPortOpen; }

    // Members shared with the operations (see the window's member table).
    bool m_bWorkerRunning = false;
    // The validated firmware image: path, bare name and header copy.
    firmware::FirmwareState m_fw;
    std::string m_strPortName;
    int m_pTarget = IDC_BASE_STATION;
    // Import list, import path and software path with the transfer-list progress; the
    // Base Station operations read and write it.
    BaseStationState m_base;
    bool m_bAbortTransfer = false;
    bool m_bSending = false;
    bool m_bReceiving = false;
    std::string m_strTransferFile;
    // Stops the Out Station worker; set by whoever starts one.
    std::function<void()> m_stopWorker;

    DirectPort& port() { return m_port; }
    IWindowOps& ops() { return m_ops; }

  private:
    void RefreshImportList();

    IWindowOps& m_ops;
    DirectPort m_port;
    std::string m_strStartupPort = "COM1";
    std::string m_strDefaultImportFolder;
};

}  // namespace orvel::ui
