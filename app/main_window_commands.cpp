// The regular commands: START and OPEN, the image given on the command line,
// dropped files, the development-mode key sequence, and the controls they enable.
#include <utility>

#include "app/main_window.h"
#include "app/qt_text.h"
#include "platform/messages.h"

namespace qv {
namespace {

constexpr UINT kTimerAutomaticMs = 500;

}  // namespace

void CVENTRA_UPGRADERDlg::enable_controls(bool enable) {
  // EXIT is not in this list, so disabling the controls for an upgrade leaves the way to close the
  // window open.
  for (QWidget* w : std::initializer_list<QWidget*>{port_setup_, start_, open_, path_, force_boot_,
                                                    downgrade_}) {
    w->setEnabled(enable);
  }
}

void CVENTRA_UPGRADERDlg::set_title(const QString& text) {
  setWindowTitle(text + " " + kVersion);
}

void CVENTRA_UPGRADERDlg::PostToWorker(UINT msg, WPARAM wparam, LPARAM lparam) {
  // The hook sees the message even when there is no worker to take it; without a worker, or while
  // its id is still 0, the message is dropped and not queued for later.
  if (worker_post_hook) worker_post_hook(msg, wparam, lparam);
  if (proc_ && proc_->worker() != 0) PostMessage(proc_->worker(), msg, wparam, lparam);
}

void CVENTRA_UPGRADERDlg::OnStart() {
  HideTransferText();  // the last transfer's share is no part of the next upgrade
  // In automatic mode START opens no upgrade itself: it restarts the search timer, so
  // start_up_search() runs again after 500 ms.
  if (automatic_mode_ != 0) {
    start_->setEnabled(false);
    open_->setEnabled(false);
    find_handset_.start(kTimerAutomaticMs);
    return;
  }
  // A handset on a modem port takes precedence over a serial one, here as in OPEN.
  if (modem_handset_count != 0) {
    modem_procedure_->modem_start(file_path.toStdString());
    return;
  }
  regular_start();
}

void CVENTRA_UPGRADERDlg::regular_start() {
  // file_path decides what is upgraded, not the field, which is overwritten with it. A name typed
  // there counts only once regular_open() has read it.
  path_->setText(file_path);
  if (file_path.isEmpty()) {
    dialogs_.Message(this, Str(57359), Str(177), ui::Icon::kWarning, false);
    return;
  }
  progress_->setValue(0);
  started_ = true;
  file_path = path_->text();
  // The path is handed over before WM_USER_START_UPGRADE is posted, so it is in place when the
  // worker comes to that message.
  if (CUpgradeWorker* worker = proc_ ? proc_->worker_object() : nullptr) {
    worker->image().path = file_path.toStdString();
  }
  enable_controls(false);
  force_boot_state_ = force_boot_->isChecked() ? 1 : 0;
  downgrade_state_ = downgrade_->isChecked() ? 1 : 0;
  // Both choices travel in one number: forced bootloader adds 4 and downgrade adds 1, so both
  // checked give 1 * 4 + 1 = 5.
  PostToWorker(WM_USER_START_UPGRADE, 0, force_boot_state_ * 4 + downgrade_state_);
}

void CVENTRA_UPGRADERDlg::OnOpen() {
  if (modem_handset_count != 0) {
    // The modem procedure's dialog adds no suffix to a name typed without one.
    const auto chosen = dialogs_.OpenImage(this, file_path, QString());
    if (!chosen) return;
    file_path = *chosen;
    path_->setText(file_path);
    modem_procedure_->modem_open(file_path.toStdString());
    return;
  }
  if (serial_handset_count != 0) regular_open(true);
}

void CVENTRA_UPGRADERDlg::OpenGivenImage() {
  // Emptied before the checks, so the given image is tried once only: if OPEN is disabled at this
  // moment, a later call finds nothing to open.
  const QString path = std::exchange(given_image_, QString());
  if (path.isEmpty() || !open_->isEnabled()) return;
  file_path = path;
  path_->setText(file_path);
  if (modem_handset_count != 0) {
    modem_procedure_->modem_open(file_path.toStdString());
  } else if (serial_handset_count != 0) {
    regular_open(false);
  }
}

// True only when the worker's store has opened the image. A cancelled dialog, a missing worker or
// a result of 0 gives false and leaves the status line and the bar untouched here; after a cancel,
// file_path holds the field's text.
bool CVENTRA_UPGRADERDlg::regular_open(bool show_dialog) {
  file_path = path_->text();
  if (show_dialog) {
    const auto chosen = dialogs_.OpenImage(this, file_path, "bin");
    if (!chosen) return false;
    file_path = *chosen;
  }
  CUpgradeWorker* worker = proc_ ? proc_->worker_object() : nullptr;
  if (worker != nullptr) worker->image().path = file_path.toStdString();
  path_->setText(file_path);
  start_->setEnabled(true);
  if (worker == nullptr || worker->image_store().open_image() == 0) return false;
  status_->setText("Ready to Start");
  progress_->setValue(0);
  path_->setText(file_path);
  return true;
}

// The keys must come in the order 1, 2, 3, 4, each within 500 ms of the last accepted one: every
// accepted step restarts the timer, whose timeout clears the flags. A key that comes too early is
// ignored without resetting anything, so 1, 3, 2, 3, 4 still switches the mode if it is quick
// enough.
void CVENTRA_UPGRADERDlg::DevKey(int key) {
  switch (key) {
    case 1:
      key_sequence_.start(500);
      key_step_1_ = true;
      break;
    case 2:
      if (!key_step_1_) return;
      key_sequence_.start(500);
      key_step_2_ = true;
      break;
    case 3:
      if (!key_step_1_ || !key_step_2_) return;
      key_sequence_.start(500);
      key_step_3_ = true;
      break;
    case 4:
      if (!key_step_1_ || !key_step_2_ || !key_step_3_) return;
      key_sequence_.stop();
      key_step_1_ = key_step_2_ = key_step_3_ = false;
      SwitchDevMode();
      break;
    default:
      break;
  }
}

void CVENTRA_UPGRADERDlg::SwitchDevMode() {
  if (dev_mode_ == 1) {
    port_setup_->hide();
    force_boot_->hide();
    downgrade_->hide();
    force_boot_->setEnabled(false);
    downgrade_->setEnabled(false);
    // Hiding is not enough: regular_start() reads the boxes whether they are visible or not, so a
    // check left behind would still go out with the next upgrade.
    force_boot_->setChecked(false);
    downgrade_->setChecked(false);
    dev_mode_ = 0;
    set_title("Marlune QV Upgrader");
    PostToWorker(WM_USER_DEV_MODE, 0, DEV_MODE_OFF);
    return;
  }
  // Once a regular upgrade has set started_, the boxes are left as they are.
  if (!started_) {
    force_boot_->setChecked(false);
    downgrade_->setChecked(false);
  }
  force_boot_->setEnabled(true);
  downgrade_->setEnabled(true);
  port_setup_->show();
  force_boot_->show();
  downgrade_->show();
  dev_mode_ = 1;
  set_title("DEVELPEMENT mode enable - v");
  PostToWorker(WM_USER_DEV_MODE, 0, DEV_MODE_ON);
}

void CVENTRA_UPGRADERDlg::SaveLog() {
  // The log window itself is shown only in development mode; its lines are there all
  // the same, and a user sends them with a bug report.
  const auto path = dialogs_.SaveLogFile(this, ui::CATLog::SuggestedFileName());
  if (!path) return;
  if (QString why; !log_window_->SaveTo(*path, &why)) {
    dialogs_.Message(this, why, Str(177), ui::Icon::kError, false);
  }
}

// A drop only fills in the name. The image is not opened here, and an empty list leaves the
// earlier path in place.
void CVENTRA_UPGRADERDlg::DropFiles(const QStringList& paths) {
  // From the last to the first: the first file of the drop remains.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    file_path = it->left(259);
    path_->setText(file_path);
  }
}

}  // namespace qv
