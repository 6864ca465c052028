/*
 * Carries the behaviour of the main window and of the port dialog, reaching the controls, boxes
 * and dialogs through an interface instead of the toolkit. Two roads share one serial device: Base
 * Station work goes directly through m_port, while Out Station commands are queued in m_session
 * for a worker, so each road has to let go of the device before the other opens it. Worker reports
 * are posted back to the window thread and matched against m_outCommands, the table of commands
 * still outstanding. The controls are switched off around anything that changes the port and
 * restored by EnableControls, which works out from the current state what may be used.
 */
#include "ui/orvel_updater_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "basestation/channel.h"
#include "basestation/listing.h"
#include "basestation/receive.h"
#include "basestation/software.h"
#include "errors/errors.h"
#include "firmware/image.h"
#include "platform/file_io.h"
#include "ports/advice.h"
#include "ports/ports.h"

namespace orvel::ui {

// Ticks the button whose name equals the current port exactly. Any other name, such as COM5 or
// /dev/ttyUSB0, goes into the text box with the user choice ticked.
void CCOMSettingsDlg::OnInitDialog(IControls& controls) {
    static constexpr struct {
        const char* name;
        int id;
    } kPorts[] = {{"COM1", IDC_COM1}, {"COM2", IDC_COM2}, {"COM3", IDC_COM3}, {"COM4", IDC_COM4}};
    for (const auto& p : kPorts) {
        if (m_strPort == p.name) {
            controls.SetCheck(p.id, true);
            return;
        }
    }
    controls.SetControlText(IDC_COM_USER_NAME, m_strPort);
    controls.SetCheck(IDC_COM_USER, true);
}

// Starts from COM1, so a group with nothing ticked still yields a port. Each later test overwrites
// the earlier ones, and the typed name is taken as it stands, even when empty.
void CCOMSettingsDlg::OnOK(IControls& controls) {
    m_strPort = "COM1";
    if (controls.GetCheck(IDC_COM1)) {
        m_strPort = "COM1";
    }
    if (controls.GetCheck(IDC_COM2)) {
        m_strPort = "COM2";
    }
    if (controls.GetCheck(IDC_COM3)) {
        m_strPort = "COM3";
    }
    if (controls.GetCheck(IDC_COM4)) {
        m_strPort = "COM4";
    }
    if (controls.GetCheck(IDC_COM_USER)) {
        m_strPort = controls.GetControlText(IDC_COM_USER_NAME);
    }
}

// Searches afresh on each call. The error text is dropped, since a failed search just means there
// is nothing to suggest.
std::vector<std::string> CCOMSettingsDlg::OfferedPortNames() {
    ports::DiscoveryOptions options;
    options.check_access = false;
    std::vector<ports::PortInfo> found;
    std::string error;
    // Without a list the box works as before: the operator types the name.
    if (!ports::Discover(*ports::SystemPortSource(), options, &found, &error)) {
        return {};
    }
    return ports::CompletionNames(found);
}

// The window owns its channel here and builds it on the given clock.
COrvelUpdaterDlg::COrvelUpdaterDlg(IWindowOps& ops, serial::Clock& clock)
    : COrvelUpdaterDlg(ops, clock, std::make_unique<PortChannel>(clock), nullptr) {}

// The channel is borrowed: the caller keeps ownership and must let it outlive the window. Its
// clock is used too, so that both run on the same time.
COrvelUpdaterDlg::COrvelUpdaterDlg(IWindowOps& ops, IDirectChannel& port)
    : COrvelUpdaterDlg(ops, port.clock(), nullptr, &port) {}

// Both public constructors end here, and exactly one of own_port and port is set. Because m_port
// may be bound to *m_ownPort, m_ownPort has to be declared ahead of m_port in the class: members
// are initialised in the order of declaration.
COrvelUpdaterDlg::COrvelUpdaterDlg(IWindowOps& ops, serial::Clock& clock,
                                   std::unique_ptr<IDirectChannel> own_port, IDirectChannel* port)
    : m_ops(ops),
      m_clock(clock),
      m_ownPort(std::move(own_port)),
      m_port(port != nullptr ? *port : *m_ownPort) {
    // Imports start in the operator's home folder: the file-system root is not writable
    // for an ordinary account.
    const std::string home = HomeFolder();
    m_strDefaultImportFolder = FolderPrefix(home.empty() ? std::string("/") : home);
}

// The worker is built on this object's m_session and m_sink, so it has to be stopped before the
// members are destroyed.
COrvelUpdaterDlg::~COrvelUpdaterDlg() {
    OnDestroy();
}

// Copies these two paths of m_base into their boxes. Nothing links them otherwise, so code that
// changes either string calls this afterwards or the box keeps its old text.
void COrvelUpdaterDlg::DataExchangeToControls() {
    m_ops.SetControlText(IDC_SOFTWARE_FILE, m_base.m_strSoftwarePath);
    m_ops.SetControlText(IDC_IMPORT_PATH, m_base.m_strImportPath);
}

// The opposite direction: it overwrites both strings, also with an empty text. OnWriteSoftware
// needs it so that a path typed by hand counts.
void COrvelUpdaterDlg::DataExchangeFromControls() {
    m_base.m_strSoftwarePath = m_ops.GetControlText(IDC_SOFTWARE_FILE);
    m_base.m_strImportPath = m_ops.GetControlText(IDC_IMPORT_PATH);
}

// Start-up in a fixed order: the guide question, the kept settings, the opening of the port and
// its outcome box, and only then the controls. The start-up port has to be set before this runs,
// because the choice of port is made here.
void COrvelUpdaterDlg::OnInitDialog() {
    DataExchangeToControls();
    const std::string about = StringResource(IDS_ABOUTBOX);
    if (!about.empty()) {
        m_ops.AppendAboutMenuItem(about, IDM_ABOUTBOX);
    }
    m_bAbortTransfer = false;
    m_bSending = false;
    m_bReceiving = false;
    m_bWorkerRunning = false;

    OfferUserGuide();

    m_ops.SetCheck(IDC_BASE_STATION, true);
    // With m_bWorkerRunning cleared above, this does no more than switch controls on. Otherwise it
    // would go through StopWorker and open a port before its name has been chosen.
    SelectBaseStation();
    m_ops.SetWindowIcon();

    m_base.m_strImportPath.clear();
    std::string warning;
    // Without a store m_kept stays as it is, and the warning stays empty.
    if (m_remembered != nullptr) {
        m_kept = m_remembered->Load(&warning);
    }
    // A port given for this run comes first, then the kept one, then the built-in start-up port.
    // With COM5 kept, "--port COM3" opens COM3, and no option opens COM5.
    m_strPortName = m_bStartupPortGiven || m_kept.port.empty() ? m_strStartupPort : m_kept.port;
    // A kept folder that has since been removed, or is no longer a folder, is passed over and the
    // home folder set by the constructor stays.
    if (!m_kept.import_folder.empty() && LookAt(m_kept.import_folder).kind == PathKind::Folder) {
        m_strDefaultImportFolder = FolderPrefix(m_kept.import_folder);
    }
    // A record that cannot be used costs nothing but itself: said where the operator sees
    // it, and on standard error for a log.
    SetStatus(warning);
    if (!warning.empty()) {
        std::fprintf(stderr, "OrvelUpdater: %s\n", warning.c_str());
    }

    OpenPort();
    // The controls stay off while the outcome is shown; EnableControls at the end decides from the
    // port's state which come back.
    DisableControls();
    m_ops.MessageBox(PortOutcomeText(), "", MsgButtons::Ok, MsgIcon::Information);

    m_base.m_strImportPath = m_strDefaultImportFolder;
    m_base.import_root = m_strDefaultImportFolder;
    // No periodic timer: its tick would repaint nothing (the window repaints itself), and
    // an idle window is to wake for nothing.
    DataExchangeToControls();
    EnableControls();
}

// Anything but Yes skips the guide. A guide that is missing or cannot be opened is reported and
// start-up goes on.
void COrvelUpdaterDlg::OfferUserGuide() {
    const int answer = m_ops.MessageBox(
        std::string("It is important that the software updates are performed following a "
                    "specified procedure which is definied in the User Guide \"") +
            kUserGuideName + "\".\n\nDo you want to open the user guide now for reference?",
        "", MsgButtons::YesNo, MsgIcon::Question);
    if (answer != IDYES) {
        return;
    }
    const std::vector<std::string> places = UserGuidePlaces(m_ops.ProgramPath());
    std::string guide;
    // The first folder that holds the file wins, so a guide beside the program is preferred to the
    // installed one.
    for (const std::string& folder : places) {
        if (LookAt(folder + kUserGuideName).kind == PathKind::File) {
            guide = folder + kUserGuideName;
            break;
        }
    }
    if (guide.empty()) {
        std::string where;
        for (const std::string& folder : places) {
            where += "\n" + folder;
        }
        m_ops.MessageBox(std::string("The user guide \"") + kUserGuideName +
                             "\" was not found. It belongs in one of these folders:" + where +
                             "\n\nInstall the program again to restore it.",
                         "", MsgButtons::Ok, MsgIcon::Exclamation);
        return;
    }
    if (!m_ops.OpenDocument(guide)) {
        m_ops.MessageBox(
            "The user guide could not be opened: no program for PDF documents was "
            "found.\n\nInstall a PDF viewer, or open the guide by hand:\n" +
                guide,
            "", MsgButtons::Ok, MsgIcon::Exclamation);
    }
}

// "/opt/x/bin/prog" gives "/opt/x/bin/". A path without a separator gives the current folder
// instead. Callers append the file name directly, so each entry has to end with a separator.
std::vector<std::string> UserGuidePlaces(const std::string& program_path) {
    const std::size_t cut = LastSeparator(program_path);
    const std::string folder =
        cut == std::string::npos ? FolderPrefix(CurrentFolder()) : program_path.substr(0, cut + 1);
    std::vector<std::string> places = {folder};
#ifdef ORVEL_GUIDE_FROM_BINDIR
    namespace fs = std::filesystem;
    // The empty last part makes the path end with a separator. Normalising works on the text
    // alone, without asking the disk: "/usr/bin/" joined with "../share" becomes "/usr/share/".
    const fs::path installed = (fs::path(folder) / ORVEL_GUIDE_FROM_BINDIR / "").lexically_normal();
    // A macro that leads back to the program's own folder would otherwise list that folder twice
    // in the message.
    if (installed.string() != places.front()) {
        places.push_back(installed.string());
    }
#endif
    return places;
}

// Can be called after any operation, whatever its outcome, since it derives everything from the
// present state. It first switches the whole set on and then takes away what the chosen road or a
// running command forbids.
void COrvelUpdaterDlg::EnableControls() {
    // A firmware write keeps every control off until it has ended, whatever ends before it.
    if (FirmwareWritePending()) {
        return;
    }
    // With Out Station selected the worker holds the device, so the direct port is closed;
    // the window still works on that road.
    const bool out_station = OutStationRoad() && m_bWorkerRunning;
    if (PortOpen() || out_station) {
        for (int id : CONTROL_IDS) {
            m_ops.EnableControl(id, true);
        }
        m_ops.EnableControl(IDC_COMM_SETTINGS, true);
        // Set separately because the Out Station choice is open only when the option allows it.
        m_ops.EnableControl(IDC_OUT_STATION, m_bOutStationAllowed);
        if (OutStationRoad()) {
            SelectOutStation();
        }
    } else {
        // Without a device the settings button is the way to get one. The other controls are left
        // as they are, not switched off, so a caller that wants them off calls DisableControls
        // first.
        m_ops.EnableControl(IDC_COMM_SETTINGS, true);
    }
    // Has to come last: the lines above, SelectOutStation included, switch the settings button on
    // again.
    HoldWhileBusy();
}

// Counts a write that is still waiting as well as one that is running, because its entry is made
// when it is queued and removed when its end is reported.
bool COrvelUpdaterDlg::FirmwareWritePending() const {
    for (const auto& [serial, command] : m_outCommands) {
        if (command.type == firmware::TM_WRITE_FIRMWARE) {
            return true;
        }
    }
    return false;
}

// These three controls could take the device away from the worker, by choosing another port or
// another road. They stay off until no command is outstanding.
void COrvelUpdaterDlg::HoldWhileBusy() {
    if (!OutStationBusy()) {
        return;
    }
    for (int id : {IDC_COMM_SETTINGS, IDC_BASE_STATION, IDC_OUT_STATION}) {
        m_ops.EnableControl(id, false);
    }
}

// Both are needed: a ticked button means nothing while the option is off.
bool COrvelUpdaterDlg::OutStationRoad() {
    return m_bOutStationAllowed && m_ops.GetCheck(IDC_OUT_STATION);
}

// Each use needs a later EnableControls on every path, or the window stays locked.
void COrvelUpdaterDlg::DisableControls() {
    for (int id : CONTROL_IDS) {
        m_ops.EnableControl(id, false);
    }
    m_ops.EnableControl(IDC_COMM_SETTINGS, false);
}

// Switches off the software and import controls, whose work goes over the direct port. The worker
// is not started here but by PrepareOutStation, when the first command is given.
void COrvelUpdaterDlg::SelectOutStation() {
    for (int id :
         {IDC_SOFTWARE_FILE, IDC_BROWSE_SOFTWARE, IDC_SOFTWARE_VERSION, IDC_WRITE_SOFTWARE}) {
        m_ops.EnableControl(id, false);
    }
    m_ops.EnableControl(IDC_COMM_SETTINGS, true);
    for (int id :
         {IDC_IMPORT_LIST, IDC_LIST_FILES, IDC_IMPORT_FILE, IDC_IMPORT_PATH, IDC_BROWSE_IMPORT}) {
        m_ops.EnableControl(id, false);
    }
}

// Switches the Base Station controls on. If the worker is running, StopWorker then switches them
// off again while the device changes hands and lets EnableControls decide afresh.
void COrvelUpdaterDlg::SelectBaseStation() {
    for (int id : {IDC_SOFTWARE_FILE, IDC_BROWSE_SOFTWARE, IDC_SOFTWARE_VERSION, IDC_WRITE_SOFTWARE,
                   IDC_COMM_SETTINGS, IDC_IMPORT_LIST, IDC_LIST_FILES, IDC_IMPORT_FILE,
                   IDC_IMPORT_PATH, IDC_BROWSE_IMPORT}) {
        m_ops.EnableControl(id, true);
    }
    if (!m_bWorkerRunning) {
        return;
    }
    StopWorker();
}

// Keeps a pointer, so the link must outlive its use by the worker. It takes effect only before the
// first StartWorker, which builds the worker with these values.
void COrvelUpdaterDlg::UseOutStationLink(trans::ILink& link,
                                         const firmware::OutStationTimings& timings) {
    m_outLink = &link;
    m_outTimings = timings;
}

// Gives no result: on failure the reason is shown and m_bWorkerRunning stays false, which is what
// PrepareOutStation looks at.
void COrvelUpdaterDlg::StartWorker() {
    if (PortOpen()) {
        ClosePort();  // the link library opens the same device
    }
    // The worker object is kept when it is stopped, and a later start calls Start again with the
    // port name of that moment.
    if (!m_worker) {
        m_worker = std::make_unique<firmware::COutStationWorker>(
            m_session, firmware::WorkerEnv{m_outLink ? *m_outLink : trans::VexcomLink(), m_clock,
                                           m_sink, m_outTimings});
    }
    std::string error;
    if (!m_worker->Start(OutStationPortName(), &error)) {
        m_ops.MessageBox(error, "Critical Error", MsgButtons::Ok, MsgIcon::Stop);
        return;
    }
    m_bReopenLink = false;
    m_bWorkerRunning = true;
}

// Leaves the ports and controls alone, so callers can open another device before they restore the
// window.
void COrvelUpdaterDlg::StopWorkerThread() {
    if (m_worker) {
        // Commands still queued or running are cancelled at their next check rather than
        // waited for: the window must not stop handling its events for seconds.
        m_worker->Stop(OutStationBusy());
    }
    m_bWorkerRunning = false;
    m_bReopenLink = false;
    // With the table empty, late reports from cancelled commands find no entry and
    // OnWorkerNotification drops them.
    m_outCommands.clear();
}

// Returns from the Out Station road to the direct port. A successful open is silent here; a box
// appears only when the port stays closed.
void COrvelUpdaterDlg::StopWorker() {
    DisableControls();
    StopWorkerThread();
    // The device is free again: the Base Station road needs its direct port back.
    if (!PortOpen()) {
        OpenPort();
        if (!PortOpen()) {
            m_ops.MessageBox(PortOutcomeText(), "", MsgButtons::Ok, MsgIcon::None);
        }
    }
    EnableControls();
}

// Unlike StopWorker, this cancels without asking whether commands are outstanding, and neither
// reopens the direct port nor touches the controls, since the window is going away.
void COrvelUpdaterDlg::OnDestroy() {
    if (m_worker) {
        m_worker->Stop(true);
    }
    m_bWorkerRunning = false;
    m_outCommands.clear();
}

// Makes the device ready for an Out Station command; both command methods call it first. False
// means the worker could not be started and the operator has already been told why.
bool COrvelUpdaterDlg::PrepareOutStation() {
    if (PortOpen()) {
        ClosePort();
    }
    if (!m_bWorkerRunning) {
        StartWorker();
        if (!m_bWorkerRunning) {
            return false;
        }
    } else if (m_bReopenLink) {
        // The last open or command failed: open the device again before this command. The
        // name already fitted when the worker started.
        std::string error;
        // Queued before the caller posts its command, so that the command finds the device open.
        // If this open fails too, its report sets m_bReopenLink again for the next try.
        m_worker->QueueOpen(OutStationPortName(), &error);
        m_bReopenLink = false;
    }
    return true;
}

// Gives the command a fresh number, by which its reports are recognised later. The upper end of
// the bar is stored with it, because the range may have to be set again when the command begins.
void COrvelUpdaterDlg::QueueCommand(std::int32_t type, std::int32_t upper,
                                    const firmware::ValidatedImage* image) {
    firmware::THREAD_MESSAGE m;
    m.nType = type;
    m.nSerial = ++m_nLastCommand;
    // The image is copied into the message; a command that needs none passes null.
    if (image != nullptr) {
        m.image = *image;
    }
    // Entered before posting, so that no report can arrive for a number the table does not know.
    // HoldWhileBusy comes afterwards because it looks at the outstanding commands.
    m_outCommands[m.nSerial] = OutCommand{type, upper};
    m_session.PostCommand(m);
    HoldWhileBusy();
}

// Queues the write and returns at once; progress, success and failure arrive later through
// OnWorkerNotification.
void COrvelUpdaterDlg::WriteFirmwareOutStation() {
    if (!PrepareOutStation()) {
        EnableControls();
        m_ops.ProgressSetPos(0);
        return;
    }
    m_ops.ProgressSetPos(0);
    // The two record counts and the charger check and end, added as 16-bit numbers.
    const auto upper =
        static_cast<std::uint16_t>(firmware::Section1Count(m_fw.firmware_header) +
                                   firmware::Section2Count(m_fw.firmware_header) + 2);
    // With 300 and 40 records the range is 0 to 342, and each WM_WORKER_STEP moves the bar on by
    // one.
    m_ops.ProgressSetRange(0, upper);
    m_ops.ProgressSetStep(1);
    // The command carries the image as it was validated; choosing another one meanwhile
    // changes nothing of what this write programs.
    const firmware::ValidatedImage image{m_fw.m_strFirmwarePath, m_fw.firmware_header,
                                         m_fw.firmware_identity};
    QueueCommand(firmware::TM_WRITE_FIRMWARE, upper, &image);
}

// Queues the request; the answer is shown by OnVersionsReceived.
void COrvelUpdaterDlg::ReadVersionsOutStation() {
    if (!PrepareOutStation()) {
        m_ops.ProgressSetPos(0);
        return;
    }
    m_ops.ProgressSetPos(0);
    m_ops.ProgressSetRange(0, firmware::kVersionSteps);
    m_ops.ProgressSetStep(1);
    QueueCommand(firmware::TM_READ_VERSIONS, firmware::kVersionSteps);
    // Old versions are cleared so that they cannot be taken for the new answer. OnVersionsReceived
    // fills the first two boxes and leaves the software box alone, so "Unavailable" stays there.
    m_ops.SetControlText(IDC_BOOT_VERSION, "");
    m_ops.SetControlText(IDC_FIRMWARE_VERSION_BOX, "");
    m_ops.SetControlText(IDC_SOFTWARE_VERSION_BOX, "Unavailable");
}

// The texts are fetched from the session, not carried by the report. The bar is reset once the
// operator has answered the box.
void COrvelUpdaterDlg::OnVersionsReceived() {
    m_ops.SetControlText(IDC_BOOT_VERSION, m_session.BootVersion());
    m_ops.SetControlText(IDC_FIRMWARE_VERSION_BOX, m_session.FirmwareVersion());
    m_ops.MessageBox("Version information received ok.", "Information", MsgButtons::Ok,
                     MsgIcon::Information);
    m_ops.ProgressSetPos(0);
}

void COrvelUpdaterDlg::OnFirmwareUpdated() {
    m_ops.MessageBox("Firmware updated successfully.", "Information", MsgButtons::Ok,
                     MsgIcon::Information);
    // While this write still has its entry in m_outCommands, EnableControls returns at its first
    // test. The controls then come back through OnOutStationCommandEnded, which removes the entry
    // first.
    EnableControls();
    m_ops.ProgressSetPos(0);
}

// The end report, not the success or failure report, retires a command. The controls and the bar
// are restored only after the last outstanding command, so the first of two leaves them alone.
void COrvelUpdaterDlg::OnOutStationCommandEnded(std::uint32_t command) {
    m_outCommands.erase(command);
    if (!OutStationBusy()) {
        EnableControls();
        m_ops.ProgressSetPos(0);
    }
}

// Passes the report to the window thread and touches no window state itself. The report is moved
// into the posted call, since the parameter is gone by the time that runs; the window must still
// exist then.
void COrvelUpdaterDlg::WindowSink::Notify(firmware::WorkerNotification n) {
    COrvelUpdaterDlg* dlg = &m_dlg;
    m_dlg.m_ops.PostToWindowThread([dlg, n = std::move(n)] { dlg->OnWorkerNotification(n); });
}

// Runs on the window thread. Each path ends by calling n.handled when it is set, after any box has
// been answered, so a new case must not return early without it.
void COrvelUpdaterDlg::OnWorkerNotification(const firmware::WorkerNotification& n) {
    using namespace firmware;
    const auto command = m_outCommands.find(n.command);
    // A command that is no longer the window's was cancelled by a stop: what it still says
    // belongs to nobody. An open failure always counts; the worker's first open has no
    // command of the window's.
    if (command == m_outCommands.end() && n.message != WM_WORKER_OPEN_FAILED) {
        if (n.handled) {
            n.handled();
        }
        return;
    }
    switch (n.message) {
        case WM_WORKER_STEP:
            OnWorkerStep();
            break;
        case WM_WORKER_VERSIONS_OK:
            OnVersionsReceived();
            break;
        case WM_WORKER_FIRMWARE_OK:
            OnFirmwareUpdated();
            break;
        case WM_WORKER_BEGIN:
            // Another command may have used the bar since this one was queued.
            m_ops.ProgressSetPos(0);
            // The entry exists here: the open failure is the one message let through without an
            // entry, and it goes to another case.
            m_ops.ProgressSetRange(0, command->second.upper);
            m_ops.ProgressSetStep(1);
            break;
        case WM_WORKER_END:
            OnOutStationCommandEnded(n.command);
            break;
        case WM_WORKER_OPEN_FAILED:
        case WM_WORKER_VERSION_FAILED:
        case WM_WORKER_BOOT_VERSION_FAILED:
        case WM_WORKER_FIRMWARE_FAILED:
        case WM_WORKER_CHARGER_FAILED:
            // The port stays closed after a failed open: the next command opens it first.
            // The worker itself reopens it after a failed command.
            if (n.message == WM_WORKER_OPEN_FAILED) {
                m_bReopenLink = true;
            }
            // Before the box: the commands behind this one may use the bar while it is shown.
            m_ops.ProgressSetPos(0);
            // A command stopped because the window is closing has nobody left to tell.
            if (n.code != ERR_USER_ABORT) {
                m_ops.MessageBox(n.text, "", MsgButtons::Ok, MsgIcon::Exclamation);
            }
            break;
        default:
            break;
    }
    if (n.handled) {
        n.handled();
    }
}

void COrvelUpdaterDlg::OnSysCommand(int id) {
    // Windows uses the low four bits of a system command internally, so they are masked out:
    // 0x0012 becomes 0x0010. The About id has to have those bits clear to match.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        m_ops.RunAboutBox();
    }
}

void COrvelUpdaterDlg::OnPaint() {
    // The order in which the controls are brought up to date after a paint.
    static constexpr int kRedraw[] = {
        IDC_PROGRESS,         IDC_BOOT_VERSION,     IDC_FIRMWARE_VERSION_BOX,
        IDC_FIRMWARE_FILE,    IDC_FIRMWARE_VERSION, IDC_SOFTWARE_FILE,
        IDC_SOFTWARE_VERSION, IDC_IMPORT_PATH,      IDC_READ,
        IDC_WRITE_FIRMWARE,   IDC_WRITE_SOFTWARE,   IDC_LIST_FILES,
        IDC_IMPORT_FILE,      IDC_WRITE_FIRMWARE,   IDC_WRITE_SOFTWARE,
        IDC_IMPORT_LIST,      IDC_IMPORT_PATH,      NO_ID,
        IDC_WRITE_FIRMWARE,   IDC_WRITE_SOFTWARE,   IDC_IMPORT_LIST,
        IDC_BROWSE_IMPORT};
    // Repeated ids and NO_ID are passed on like the others, so RepaintControl has to accept them.
    for (int id : kRedraw) {
        m_ops.RepaintControl(id);
    }
}

void COrvelUpdaterDlg::OnTimer(int id) {
    // Only timer 1 repaints; the window starts no timer, so this runs only if one is added.
    if (id == 1) {
        OnPaint();
    }
}

// True lets the window close. A pending firmware write is asked about first, with its own
// question, and is cancelled later by OnDestroy; direct transfers follow with one question for
// sending and another for receiving.
bool COrvelUpdaterDlg::OnCloseRequest() {
    if (FirmwareWritePending()) {
        if (m_ops.MessageBox(kOutStationClosingQuestion + StringResource(IDS_PRODUCT_NAME) + "?",
                             "", MsgButtons::YesNo, MsgIcon::Exclamation) != IDYES) {
            return false;
        }
        return true;
    }
    if (!m_bSending && !m_bReceiving) {
        return true;
    }
    const std::string product = StringResource(IDS_PRODUCT_NAME);
    int answer = IDNO;
    if (m_bSending) {
        answer = m_ops.MessageBox(
            "A file transfer is currently in progress.  If you stop the file transfer now the "
            "Base Station will be in an unreliable state.  \n\nIf you continue to close this "
            "application you will need to transfer file \"" +
                m_strTransferFile +
                "\" again in it's entirety to restore a reliable operating state.\n\nAre you "
                "sure you want to close the " +
                product + "?",
            "", MsgButtons::YesNo, MsgIcon::Exclamation);
    }
    if (m_bReceiving) {
        answer = m_ops.MessageBox(
            "A file transfer is currently in progress.\n\nIf you choose to close this "
            "application you will need to cancel transfer of file \"" +
                m_strTransferFile + "\".\n\nAre you sure you want to close the " + product + "?",
            "", MsgButtons::YesNo, MsgIcon::Exclamation);
    }
    if (answer != IDYES) {
        return false;
    }
    // Set only after a Yes, so that a No leaves the running transfer undisturbed.
    m_bAbortTransfer = true;
    return true;
}

// Describes the port as it is now, so it belongs directly after OpenPort, before anything closes
// the port again.
std::string COrvelUpdaterDlg::PortOutcomeText() const {
    return PortOpen() ? m_strPortName + " : Opened successfully"
                      : ports::PortOpenFailureText(m_strPortName, ports::Layout::Paragraphs);
}

// Returns nothing; callers ask PortOpen afterwards. Only a port that really opened is kept for the
// next run, so a mistyped name does not replace a working one. The copy of m_kept carries the
// import folder along unchanged.
void COrvelUpdaterDlg::OpenPort() {
    m_port.Open(m_strPortName);
    if (PortOpen()) {
        Remembered changed = m_kept;
        changed.port = m_strPortName;
        Remember(changed);
    }
}

// Takes the whole record, so callers start from a copy of m_kept and change one field. An
// unchanged record is not written again.
void COrvelUpdaterDlg::Remember(Remembered changed) {
    if (m_remembered == nullptr ||
        (changed.port == m_kept.port && changed.import_folder == m_kept.import_folder)) {
        return;
    }
    // Updated before saving: if the save fails, this run goes on with the new values, and the same
    // record is not tried again.
    m_kept = std::move(changed);
    std::string error;
    if (!m_remembered->Save(m_kept, &error)) {
        std::fprintf(stderr, "OrvelUpdater: the settings could not be kept in %s: %s\n",
                     m_remembered->Where().c_str(), error.c_str());
    }
}

void COrvelUpdaterDlg::ClosePort() {
    m_port.Close();
}

// Works on a copy of the port name, so Cancel leaves the name and the open device as they were. OK
// closes and opens again even when the same name was chosen.
void COrvelUpdaterDlg::OnCommunicationSettings() {
    // The worker holds the device while it has commands; the button is off meanwhile.
    if (OutStationBusy()) {
        return;
    }
    DisableControls();
    std::string port = m_strPortName;
    if (m_ops.RunComSettings(&port) == IDOK) {
        m_strPortName = port;
        // An idle worker lets the device go before either road opens one: its own hold would
        // refuse the window's open of the same device. The next Out Station command starts it
        // again on the device chosen now.
        if (m_bWorkerRunning) {
            StopWorkerThread();
        }
        if (PortOpen()) {
            ClosePort();
        }
        m_ops.SleepMs(500);
        OpenPort();
        m_ops.MessageBox(PortOutcomeText(), "", MsgButtons::Ok, MsgIcon::None);
    }
    EnableControls();
}

// Cancelling leaves m_fw and both boxes untouched. Otherwise the boxes show exactly the texts that
// the choice returned.
void COrvelUpdaterDlg::OnBrowseFirmware() {
    static const std::vector<FileFilter> kFilters = {
        {"Sonivar Digital Firmware File (*.zfw)", "*.zfw"}};
    const auto chosen = m_ops.OpenFileDialog(kFilters);
    if (!chosen) {
        return;
    }
    const firmware::FirmwareChoice choice = firmware::ChooseFirmwareImage(*this, m_fw, *chosen);
    m_ops.SetControlText(IDC_FIRMWARE_FILE, choice.path_box);
    m_ops.SetControlText(IDC_FIRMWARE_VERSION, choice.version_box);
}

void COrvelUpdaterDlg::OnWriteFirmware() {
    const bool out_station = m_ops.GetCheck(IDC_OUT_STATION);
    const firmware::WriteFirmwareResult result =
        firmware::WriteFirmware(m_port, *this, m_fw, out_station, this);
    if (result.start_verification) {
        // Started only when the write asks for it. The job holds a pointer to this window, which
        // therefore has to outlive it.
        m_ops.StartBackgroundJob([this](IFrontEnd& fe) { VerifyFirmwareThread(fe); });
    }
}

// Works in the background job and therefore reports through the front end it is given, not through
// this window's own.
void COrvelUpdaterDlg::VerifyFirmwareThread(IFrontEnd& fe) {
    firmware::VerifyFirmware(m_port, fe, m_fw);
}

// The view gives the read its ways into the window: one call fills and repaints the three version
// boxes, the other switches the Read button.
void COrvelUpdaterDlg::OnReadVersions() {
    const bool out_station = m_ops.GetCheck(IDC_OUT_STATION);
    firmware::VersionView view;
    view.show_boxes = [this](const firmware::VersionTexts& t) {
        m_ops.SetControlText(IDC_BOOT_VERSION, t.boot_sector);
        m_ops.SetControlText(IDC_FIRMWARE_VERSION_BOX, t.firmware);
        m_ops.SetControlText(IDC_SOFTWARE_VERSION_BOX, t.software);
        for (int id : {IDC_BOOT_VERSION, IDC_FIRMWARE_VERSION_BOX, IDC_SOFTWARE_VERSION_BOX}) {
            m_ops.RepaintControl(id);
        }
    };
    view.enable_read = [this](bool on) { m_ops.EnableControl(IDC_READ, on); };
    firmware::ReadVersions(m_port, *this, m_strPortName, view, out_station, this);
}

void COrvelUpdaterDlg::OnWorkerStep() {
    m_ops.ProgressStepIt();
}

void COrvelUpdaterDlg::ImportListCleared() {
    m_ops.ListReset();
}

void COrvelUpdaterDlg::ImportListAdded(const std::string& name) {
    m_ops.ListAdd(name);
}

void COrvelUpdaterDlg::OnListFiles() {
    ListFiles(m_port, *this, m_base);
}

void COrvelUpdaterDlg::OnImportSelChange() {
    const int selected = m_ops.ListCurSel();
    // A negative index means no selection and must not reach SelectImportItem.
    if (selected < 0) {
        // The list shows no selection (Ctrl+click clears it): nothing may be imported.
        m_base.import_selection = -1;
        return;
    }
    SelectImportItem(m_base, selected);
    DataExchangeToControls();
}

void COrvelUpdaterDlg::OnImportFile() {
    ImportFile(m_port, *this, m_base);
    // The import works on m_base, so the boxes are refreshed whatever its outcome.
    DataExchangeToControls();
}

// Does nothing until a file has been picked, because its name is what the save dialog proposes.
void COrvelUpdaterDlg::OnSetImportPath() {
    if (m_base.m_strImportName.empty()) {
        return;
    }
    const auto chosen = m_ops.SaveFileDialog(m_base.m_strImportName);
    if (!chosen) {
        return;
    }
    // The box shows the chosen path while the file is received.
    m_base.m_strImportPath = *chosen;
    const std::size_t cut = LastSeparator(*chosen);
    if (cut != std::string::npos) {
        Remembered changed = m_kept;
        // "/home/u/data/a.fd" keeps "/home/u/data/". This happens before the transfer, so the
        // folder is kept even if the import fails; it becomes the default folder at the next
        // start, not in this run.
        changed.import_folder = chosen->substr(0, cut + 1);
        Remember(changed);
    }
    DataExchangeToControls();
    ImportToChosenPath(m_port, *this, m_base, *chosen);
    // Repeated because the import may have changed the path shown during the transfer.
    DataExchangeToControls();
}

void COrvelUpdaterDlg::OnWriteSoftware() {
    DataExchangeFromControls();
    WriteSoftware(m_port, *this, m_base);
}

void COrvelUpdaterDlg::OnBrowseSoftware() {
    static const std::vector<FileFilter> kFilters = {
        {"File Transfer List (*.ftl)", "*.ftl"},
        {"Sonivar Digital Software File (*.exe)", "*.exe"},
        {"Data Files (*.fd)", "*.fd"},
    };
    if (const auto chosen = m_ops.OpenFileDialog(kFilters)) {
        m_base.m_strSoftwarePath = *chosen;
        m_base.m_strSoftwareName = BareName(*chosen);
    }
    // Runs after a cancelled dialog too, and then measures the file chosen earlier.
    if (!m_base.m_strSoftwarePath.empty()) {
        const PathInfo info = LookAt(m_base.m_strSoftwarePath);
        // A file that cannot be measured keeps the old range; Write Software reports it.
        if (info.kind == PathKind::File) {
            // A file of 1000 bytes gives the range 0 to 999. The size is cut to 32 bits because
            // the bar takes 32-bit limits.
            m_ops.ProgressSetRange(
                0, static_cast<std::int32_t>(static_cast<std::uint32_t>(info.size) - 1));
        }
    }
    DataExchangeToControls();
}

void COrvelUpdaterDlg::SetStatus(const std::string& text) {
    m_ops.SetControlText(IDC_STATUS, text);
}

// This and the calls below let the file operations, which are handed this object as their front
// end, move the bar without knowing the window.
void COrvelUpdaterDlg::ProgressSetRange(std::int32_t lower, std::int32_t upper) {
    m_ops.ProgressSetRange(lower, upper);
}

void COrvelUpdaterDlg::ProgressSetPos(std::int32_t pos) {
    m_ops.ProgressSetPos(pos);
}

void COrvelUpdaterDlg::ProgressSetStep(std::int32_t step) {
    m_ops.ProgressSetStep(step);
}

void COrvelUpdaterDlg::ProgressStepIt() {
    m_ops.ProgressStepIt();
}

void COrvelUpdaterDlg::PumpMessages() {
    m_ops.PumpMessages();
}

// One file name serves both directions and is replaced on each call, also when the flag is
// switched off. OnCloseRequest quotes it, so the name has to be passed along with the flag.
void COrvelUpdaterDlg::SetSending(bool on, const std::string& file) {
    m_bSending = on;
    m_strTransferFile = file;
}

void COrvelUpdaterDlg::SetReceiving(bool on, const std::string& file) {
    m_bReceiving = on;
    m_strTransferFile = file;
}

void COrvelUpdaterDlg::ShowMessage(const std::string& text, const std::string& caption,
                                   MsgIcon icon) {
    m_ops.MessageBox(text, caption, MsgButtons::Ok, icon);
}

bool COrvelUpdaterDlg::AskYesNo(const std::string& text, const std::string& caption, MsgIcon icon) {
    // Only Yes counts as consent; any other way of ending the box is a No.
    return m_ops.MessageBox(text, caption, MsgButtons::YesNo, icon) == IDYES;
}

}  // namespace orvel::ui
