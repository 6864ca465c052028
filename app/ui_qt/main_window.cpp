/*
 * Connects the window logic in dlg_ to real Qt widgets, in both directions. Clicks, selection
 * changes, timers, keys and close requests go to dlg_, which acts on the window through the
 * operations implemented here, most of them by way of form_. A background job runs on its own
 * thread and reaches dlg_ only through calls queued to this object. Every way of ending the window
 * therefore has to stop and join that thread first, while events are still being handled. Message
 * boxes, opening documents and the port settings can be diverted to hooks, which then replace the
 * real dialog or desktop call.
 */
#include "ui_qt/main_window.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <thread>

#include "ui/resource.h"
#include "ui/thread_front_end.h"
#include "ui_qt/port_completer.h"

namespace orvel::ui {

COrvelUpdaterView::COrvelUpdaterView(MainLayout layout, QWidget* parent) : QDialog(parent) {
    // A modal frame with caption and system menu, no minimize or maximize box.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // The form comes before the logic because the control operations that dlg_ receives with *this
    // go through form_.
    form_ = std::make_unique<DialogForm>(this, MainDialogTemplate(layout));
    dlg_ = std::make_unique<COrvelUpdaterDlg>(*this);

    for (const ControlSpec& c : MainDialogTemplate(layout).controls) {
        if (c.id == NO_ID) {
            continue;
        }
        if (auto* button = qobject_cast<QAbstractButton*>(form_->Control(c.id))) {
            const int id = c.id;
            // clicked comes from the user or from click(), not from setChecked(), so SetCheck() on
            // a radio button runs no command. The handler is looked up at the time of the click,
            // which is why the buttons can be connected before the commands below are registered.
            connect(button, &QAbstractButton::clicked, this, [this, id] { Dispatch(id); });
        }
    }
    auto* list = qobject_cast<QListWidget*>(form_->Control(IDC_IMPORT_LIST));
    // Also fires when a selection is removed; ListCurSel() then gives -1.
    connect(list, &QListWidget::itemSelectionChanged, this, [this] {
        if (sel_change_) {
            sel_change_();
        }
    });

    OnCommand(IDC_COMM_SETTINGS, [this] { dlg_->OnCommunicationSettings(); });
    OnCommand(IDC_LIST_FILES, [this] { dlg_->OnListFiles(); });
    OnCommand(IDC_IMPORT_FILE, [this] { dlg_->OnImportFile(); });
    OnCommand(IDC_BROWSE_IMPORT, [this] { dlg_->OnSetImportPath(); });
    OnCommand(IDC_WRITE_SOFTWARE, [this] { dlg_->OnWriteSoftware(); });
    OnCommand(IDC_BROWSE_SOFTWARE, [this] { dlg_->OnBrowseSoftware(); });
    OnCommand(IDC_BROWSE_FIRMWARE, [this] { dlg_->OnBrowseFirmware(); });
    OnCommand(IDC_WRITE_FIRMWARE, [this] { dlg_->OnWriteFirmware(); });
    OnCommand(IDC_READ, [this] { dlg_->OnReadVersions(); });
    OnListSelectionChange([this] { dlg_->OnImportSelChange(); });
    OnCommand(IDC_OUT_STATION, [this] { dlg_->SelectOutStation(); });
    OnCommand(IDC_BASE_STATION, [this] { dlg_->SelectBaseStation(); });
}

COrvelUpdaterView::~COrvelUpdaterView() {
    // The worker posts to this object: it must end while the object is whole.
    dlg_->OnDestroy();
    // Returns at once if EndWindow() has already joined the job; it matters when the view is
    // destroyed without having been closed that way.
    WaitForBackgroundJob();
}

void COrvelUpdaterView::PostToWindowThread(std::function<void()> call) {
    // Qt discards queued calls when their receiver is destroyed, so none runs on a view that no
    // longer exists.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void COrvelUpdaterView::StartBackgroundJob(std::function<void(IFrontEnd&)> job) {
    // Only one job runs at a time: a job still running is asked to stop and waited for, with
    // events handled meanwhile. The flags are reset after this, since the wait itself sets
    // job_stop_.
    WaitForBackgroundJob();
    job_stop_ = false;
    job_finished_ = false;
    job_thread_ = std::thread([this, job = std::move(job)] {
        // Lives on the job's thread and ends with it. Calls it has posted may run later, so they
        // capture the window logic and copies of their arguments.
        ThreadFrontEnd fe(
            *dlg_, job_stop_,
            [this](std::function<void()> f) {
                QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
            },
            [this](const std::function<void()>& f) {
                // Blocks the job until the window's thread has run f, so f may refer to the
                // caller's local variables and write a result such as the answer to AskYesNo().
                // Used from the window's own thread this would deadlock.
                QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection);
            });
        job(fe);
        // The last word: back on the window's thread the job is joined.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Queued calls to one object run in order, so the status and progress calls the
                // job posted have been delivered by now. Set and read on the window's thread only.
                job_finished_ = true;
                // If WaitForBackgroundJob() is waiting, only its loop is ended and the join is
                // left to it; joining here as well would make its own join() fail on a thread that
                // is no longer joinable.
                if (job_wait_loop_) {
                    job_wait_loop_->quit();
                } else if (job_thread_.joinable()) {
                    job_thread_.join();
                }
            },
            Qt::QueuedConnection);
    });
}

void COrvelUpdaterView::WaitForBackgroundJob() {
    if (!job_thread_.joinable()) {
        return;
    }
    // Makes AbortRequested() true for the job and keeps it from opening further message boxes.
    job_stop_ = true;
    if (!job_finished_) {
        // A plain join() could hang: the job may be blocked in a call sent to this thread, such as
        // a message box opened just before the stop flag was set. The nested loop goes on serving
        // such calls until the job's last queued call ends it.
        QEventLoop loop;
        job_wait_loop_ = &loop;
        loop.exec();
        job_wait_loop_ = nullptr;
    }
    job_thread_.join();
}

// Hides the window first, so it is gone from the screen while the job winds down. done() comes
// last because the wait handles events and needs the view and its logic intact.
void COrvelUpdaterView::EndWindow(int result) {
    closing_ = true;
    hide();
    dlg_->OnDestroy();
    WaitForBackgroundJob();
    done(result);
}

void COrvelUpdaterView::Initialise() {
    dlg_->OnInitDialog();
}

void COrvelUpdaterView::Dispatch(int id) {
    auto it = commands_.find(id);
    // Ids without a registered handler are ignored.
    if (it != commands_.end() && it->second) {
        it->second();
    }
}

void COrvelUpdaterView::SetControlText(int id, const std::string& text) {
    form_->SetControlText(id, text);
}

int COrvelUpdaterView::MessageBox(const std::string& text, const std::string& caption,
                                  MsgButtons buttons, MsgIcon icon) {
    const std::string title = caption.empty() ? StringResource(IDS_PRODUCT_NAME) : caption;
    // The hook gets the title with the product name already filled in, just as the real box would.
    if (message_hook_) {
        return message_hook_(text, title, buttons, icon);
    }
    QMessageBox::Icon qicon = QMessageBox::NoIcon;
    switch (icon) {
        case MsgIcon::None:
            qicon = QMessageBox::NoIcon;
            break;
        case MsgIcon::Information:
            qicon = QMessageBox::Information;
            break;
        case MsgIcon::Question:
            qicon = QMessageBox::Question;
            break;
        case MsgIcon::Exclamation:
            qicon = QMessageBox::Warning;
            break;
        case MsgIcon::Stop:
            qicon = QMessageBox::Critical;
            break;
    }
    const auto qbuttons = buttons == MsgButtons::YesNo
                              ? QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No)
                              : QMessageBox::StandardButtons(QMessageBox::Ok);
    // While EndWindow() waits for the job the view is hidden, and a box opened then gets no
    // parent.
    QMessageBox box(qicon, QString::fromStdString(title), QString::fromStdString(text), qbuttons,
                    isVisible() ? this : nullptr);
    // Paths, listed names and version texts come from outside: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    const int r = box.exec();
    if (r == QMessageBox::Yes) {
        return IDYES;
    }
    if (r == QMessageBox::No) {
        return IDNO;
    }
    // Anything but Yes or No counts as OK, the only other button offered.
    return IDOK;
}

std::optional<std::string> COrvelUpdaterView::OpenFileDialog(
    const std::vector<FileFilter>& filters) {
    QStringList parts;
    for (const FileFilter& f : filters) {
        QString desc = QString::fromStdString(f.description);
        const QString pattern = QString::fromStdString(f.pattern);
        // QFileDialog takes the pattern from the brackets at the end of the filter text. "Firmware
        // (*.zfw)" with pattern "*.zfw" stays as it is, while plain "Firmware" becomes "Firmware
        // (*.zfw)".
        if (!desc.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))) {
            desc += QStringLiteral(" (") + pattern + QLatin1Char(')');
        }
        parts << desc;
    }
    QFileDialog dialog(this, QStringLiteral("Open"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters(parts);
    // front() must not be called on an empty list.
    if (!parts.isEmpty()) {
        dialog.selectNameFilter(parts.front());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

std::optional<std::string> COrvelUpdaterView::SaveFileDialog(const std::string& proposed_name) {
    QFileDialog dialog(this, QStringLiteral("Save As"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Allows a name that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(QString::fromStdString(proposed_name));
    // The dialog itself asks before an existing file is replaced.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

void COrvelUpdaterView::AppendAboutMenuItem(const std::string& text, int command_id) {
    // Window managers here offer no system menu to extend: the window's context menu
    // carries the item instead.
    about_text_ = QString::fromStdString(text);
    about_command_ = command_id;
}

void COrvelUpdaterView::contextMenuEvent(QContextMenuEvent* event) {
    // Until AppendAboutMenuItem() has supplied a text there is no menu to show.
    if (about_text_.isEmpty()) {
        return;
    }
    QMenu menu(this);
    menu.addSeparator();
    QAction* about = menu.addAction(about_text_);
    // exec() returns null when the menu is dismissed, which never equals the added item.
    if (menu.exec(event->globalPos()) == about) {
        dlg_->OnSysCommand(about_command_);
    }
}

void COrvelUpdaterView::SetWindowIcon() {
    setWindowIcon(ApplicationIcon());
}

void COrvelUpdaterView::RepaintControl(int id) {
    // NO_ID stands for the first control without an id, in template order; other controls without
    // an id cannot be reached this way.
    QWidget* w = id == NO_ID ? (form_->Unnamed().isEmpty() ? nullptr : form_->Unnamed().front())
                             : form_->Control(id);
    if (w && w->isVisible()) {
        w->update();
    }
}

void COrvelUpdaterView::StartTimer(int id, int period_ms) {
    // A reference into the map, so the timer created below is stored under its id. Each id has one
    // timer, connected once; a further call only restarts it with the new period instead of adding
    // a second OnTimer() call per tick.
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { dlg_->OnTimer(id); });
    }
    timer->start(period_ms);
}

bool COrvelUpdaterView::OpenDocument(const std::string& path) {
    if (open_hook_) {
        return open_hook_(path);
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::string COrvelUpdaterView::ProgramPath() {
    return QCoreApplication::applicationFilePath().toStdString();
}

void COrvelUpdaterView::RunAboutBox() {
    TemplateDialog about(this);
    about.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    DialogForm form(&about, AboutDialogTemplate());
    auto* ok = qobject_cast<QPushButton*>(form.Control(IDOK));
    connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
    about.exec();
}

int COrvelUpdaterView::RunComSettings(std::string* port) {
    if (com_hook_) {
        return com_hook_(port);
    }
    TemplateDialog dialog(this);
    dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    DialogForm form(&dialog, ComSettingsTemplate());
    CCOMSettingsDlg settings;
    // The dialog works on a copy: *port changes only after OK, and Cancel or closing the dialog
    // leaves it as it was.
    settings.m_strPort = *port;
    settings.OnInitDialog(form);
    AttachPortCompleter(qobject_cast<QLineEdit*>(form.Control(IDC_COM_USER_NAME)),
                        CCOMSettingsDlg::OfferedPortNames());
    // Capturing by reference works because exec() below runs within this call. OnOK() gets the
    // form before accept() ends the dialog.
    connect(qobject_cast<QPushButton*>(form.Control(IDOK)), &QPushButton::clicked, &dialog, [&] {
        settings.OnOK(form);
        dialog.accept();
    });
    connect(qobject_cast<QPushButton*>(form.Control(IDCANCEL)), &QPushButton::clicked, &dialog,
            &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) {
        return IDCANCEL;
    }
    *port = settings.m_strPort;
    return IDOK;
}

void COrvelUpdaterView::ProgressSetRange(std::int32_t lower, std::int32_t upper) {
    auto* bar = qobject_cast<QProgressBar*>(form_->Control(IDC_PROGRESS));
    // An empty range would show the bar's "busy" animation; one step keeps it still and empty.
    bar->setRange(lower, upper <= lower ? lower + 1 : upper);
}

void COrvelUpdaterView::ProgressSetPos(std::int32_t pos) {
    auto* bar = qobject_cast<QProgressBar*>(form_->Control(IDC_PROGRESS));
    // QProgressBar ignores a value outside its range, so an overshoot is clamped to show a full
    // bar: 120 in a range of 0 to 100 shows as 100.
    bar->setValue(std::clamp(pos, bar->minimum(), bar->maximum()));
}

void COrvelUpdaterView::ProgressStepIt() {
    auto* bar = qobject_cast<QProgressBar*>(form_->Control(IDC_PROGRESS));
    // Added in 64 bits so that a large step cannot overflow.
    std::int64_t next = std::int64_t{bar->value()} + progress_step_;
    // Past the end the bar starts over from the beginning.
    if (next > bar->maximum()) {
        // The first position past the end is the minimum again. In a range of 0 to 100, value 95
        // with step 10 gives 105, which becomes 0 + (105 - 100 - 1) = 4. If the result is still
        // past the end, as with step 300 (395, then 294), the bar goes to the minimum.
        next = bar->minimum() + (next - bar->maximum() - 1);
        if (next > bar->maximum()) {
            next = bar->minimum();
        }
    }
    bar->setValue(static_cast<int>(next));
}

void COrvelUpdaterView::ListReset() {
    qobject_cast<QListWidget*>(form_->Control(IDC_IMPORT_LIST))->clear();
}

void COrvelUpdaterView::ListAdd(const std::string& text) {
    qobject_cast<QListWidget*>(form_->Control(IDC_IMPORT_LIST))
        ->addItem(QString::fromStdString(text));
}

int COrvelUpdaterView::ListCurSel() {
    auto* list = qobject_cast<QListWidget*>(form_->Control(IDC_IMPORT_LIST));
    // A list can have a current row that is not selected; that counts as no selection.
    return list->currentItem() && list->currentItem()->isSelected() ? list->currentRow() : -1;
}

std::string COrvelUpdaterView::ListText(int index) {
    auto* item = qobject_cast<QListWidget*>(form_->Control(IDC_IMPORT_LIST))->item(index);
    // item() gives null for an index outside the list, including the -1 of ListCurSel(), and the
    // text is then empty.
    return item ? item->text().toStdString() : std::string();
}

void COrvelUpdaterView::PumpMessages() {
    // User input is included, so a button's handler can run inside this call before it returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void COrvelUpdaterView::SleepMs(int ms) {
    // Blocks the calling thread; on the window's thread nothing is redrawn or answered meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void COrvelUpdaterView::closeEvent(QCloseEvent* event) {
    // Once closing_ is set the window logic is not asked again.
    if (closing_ || dlg_->OnCloseRequest()) {
        event->accept();
        EndWindow(IDCANCEL);
    } else {
        event->ignore();
    }
}

void COrvelUpdaterView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // These keys are kept from QDialog, which would reject the dialog on Escape without asking
    // OnCloseRequest() and press the default button on Enter.
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Acts on Enter and Return only, so Escape always goes on to the close request.
        if (PressFocusedButton(this, event)) {
            return;
        }
        // During a transfer Enter and Escape take the close confirmation, so the window
        // never ends under a running transfer without the abort flag set.
        if (!dlg_->OnCloseRequest()) {
            return;
        }
        // Escape ends the window without taking over what the controls hold; Enter reads them
        // first, while the window is still up.
        if (key == Qt::Key_Escape) {
            EndWindow(IDCANCEL);
        } else {
            // Data exchange from the controls, then the window ends.
            dlg_->DataExchangeFromControls();
            EndWindow(IDOK);
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace orvel::ui
