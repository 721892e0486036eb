// The main window as the modem procedure's host: the procedure drives the status
// line, the progress bar, the buttons and the boxes from its own thread, through the
// bridge onto the window's thread.
#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <thread>

#include "app/main_window.h"
#include "app/qt_text.h"

namespace qv {

void CVENTRA_UPGRADERDlg::OnGui(const std::function<void()>& fn) const { bridge_.Run(fn); }

void CVENTRA_UPGRADERDlg::SetProgressPosition(int position) {
  progress_->setValue(std::clamp(position, progress_->minimum(), progress_->maximum()));
}

void CVENTRA_UPGRADERDlg::SetStatusText(const std::string& text) {
  OnGui([&] { status_->setText(Q(text)); });
}
void CVENTRA_UPGRADERDlg::SetProgressRange(int low, int high) {
  OnGui([&] { progress_->setRange(low, high); });
}
void CVENTRA_UPGRADERDlg::SetProgress(int position) {
  OnGui([&] { SetProgressPosition(position); });
}
int CVENTRA_UPGRADERDlg::ProgressPosition() const {
  int value = 0;
  OnGui([&] { value = progress_->value(); });
  return value;
}
void CVENTRA_UPGRADERDlg::SetProgressText(const std::string& text) {
  OnGui([&] {
    // The procedure's text replaces whatever the last regular transfer left.
    transfer_began_.reset();
    transfer_text_shown_ = false;
    progress_->setFormat(Q(text));
    progress_->setTextVisible(!text.empty());
  });
}
void CVENTRA_UPGRADERDlg::SetProgressColour(std::uint32_t rgb) {
  OnGui([&] {
    progress_->setStyleSheet(
        QString("QProgressBar::chunk { background-color: #%1; }").arg(rgb, 6, 16, QChar('0')));
  });
}
void CVENTRA_UPGRADERDlg::EnableStartOpen(bool enable) {
  OnGui([&] {
    start_->setEnabled(enable);
    open_->setEnabled(enable);
  });
}
void CVENTRA_UPGRADERDlg::EnableStart(bool enable) {
  OnGui([&] {
    start_->show();
    start_->setEnabled(enable);
  });
}
void CVENTRA_UPGRADERDlg::EnableControls(bool enable) { OnGui([&] { enable_controls(enable); }); }
void CVENTRA_UPGRADERDlg::Message(const std::string& text, const std::string& caption, BoxIcon icon) {
  const ui::Icon i = icon == BoxIcon::kWarning ? ui::Icon::kWarning
                     : icon == BoxIcon::kError ? ui::Icon::kError
                                               : ui::Icon::kNone;
  OnGui([&] { dialogs_.Message(this, Q(text), caption.empty() ? Str(57344) : Q(caption), i, false); });
}
bool CVENTRA_UPGRADERDlg::AskOkCancel(const std::string& text) {
  bool ok = false;
  OnGui([&] { ok = dialogs_.OkCancel(this, Q(text), Str(57344), ui::Icon::kWarning); });
  return ok;
}
int CVENTRA_UPGRADERDlg::EndDialog() {
  int result = 2;
  // The user chose to exit already: "Exit" without asking again.
  OnGui([&] { result = exit_after_modem_ ? 2 : dialogs_.UpgradeEnd(this); });
  return result;
}
void CVENTRA_UPGRADERDlg::RequestClose() {
  QMetaObject::invokeMethod(this, [this] { request_exit(); }, Qt::QueuedConnection);
}
void CVENTRA_UPGRADERDlg::ExitProgram(int status) {
  QMetaObject::invokeMethod(
      this,
      [this, status] {
        exit_status_ = status;
        request_exit();
      },
      Qt::QueuedConnection);
}
void CVENTRA_UPGRADERDlg::MarkStarted() {
  OnGui([&] {
    started_ = true;
    force_boot_state_ = force_boot_->isChecked() ? 1 : 0;
    downgrade_state_ = downgrade_->isChecked() ? 1 : 0;
  });
}
void CVENTRA_UPGRADERDlg::DataToCtrl() {
  QMetaObject::invokeMethod(this, [this] { path_->setText(file_path); }, Qt::QueuedConnection);
}
std::optional<std::string> CVENTRA_UPGRADERDlg::PrepareModemImage(const std::string& path) {
  CUpgradeWorker* worker = proc_ ? proc_->worker_object() : nullptr;
  if (worker == nullptr) return std::nullopt;
  ImageStore& store = worker->image_store();
  if (QThread::currentThread() != thread()) return store.OpenModemImage(path);
  // Unpacking a large archive takes seconds: it runs on a thread of its own while the
  // window keeps drawing itself. Input waits until it is done (nothing is started twice
  // under it), and a close waits for it (the worker, whose store it uses, stays).
  std::optional<std::string> result;
  QEventLoop wait;
  unpacking_ = true;
  std::thread unpack([&] {
    result = store.OpenModemImage(path);
    QMetaObject::invokeMethod(&wait, [&wait] { wait.quit(); }, Qt::QueuedConnection);
  });
  wait.exec(QEventLoop::ExcludeUserInputEvents);
  unpack.join();
  unpacking_ = false;
  return result;
}

}  // namespace qv
