// The main window's side of the worker's conversation: the front end the worker
// posts to, sends to and asks for dialogs and boxes, and the reactions to its
// messages (status, progress, buttons, the handset count, the end of a session).
#include <QThread>
#include <utility>

#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/transfer_text.h"
#include "platform/messages.h"
#include "serial/port_discovery.h"

namespace qv {

// ---- FrontEnd ----

void CVENTRA_UPGRADERDlg::PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  QMetaObject::invokeMethod(this, [this, msg, wparam, lparam] { OnMessage(msg, wparam, lparam); },
                            Qt::QueuedConnection);
}

LRESULT CVENTRA_UPGRADERDlg::SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  bridge_.Run([&] { result = OnMessage(msg, wparam, lparam); });
  return result;
}

std::optional<PortSetupChoice> CVENTRA_UPGRADERDlg::RunPortSetupDialog() {
  // The worker waits for the answer; the window stays usable meanwhile.
  const auto choice = bridge_.Await<std::optional<PortSetupChoice>>(
      [this](GuiBridge::Reply<std::optional<PortSetupChoice>> reply) { OpenPortSetup(std::move(reply)); });
  return choice ? *choice : std::nullopt;
}

void CVENTRA_UPGRADERDlg::OpenPortSetup(GuiBridge::Reply<std::optional<PortSetupChoice>> reply) {
  QStringList ports;
  for (const auto& name : list_serial_ports(registry_)) ports << Q(name);
  // The worker does not fill the texts before: the first port and 115200 come selected.
  auto* dialog = new ui::CAdmComSetup(ports, QString(), QString(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  port_setup_dialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [dialog, reply = std::move(reply)](int result) {
    std::optional<PortSetupChoice> choice;
    if (result == QDialog::Accepted) {
      choice = PortSetupChoice{dialog->port_text().toStdString(), dialog->baud_text().toStdString()};
    }
    reply(choice);
  });
  dialog->show();
}

void CVENTRA_UPGRADERDlg::ShowMessageBox(const std::string& text, const std::string& caption,
                                         BoxIcon icon) {
  const ui::Icon i = icon == BoxIcon::kInformation ? ui::Icon::kInformation
                     : icon == BoxIcon::kError     ? ui::Icon::kError
                     : icon == BoxIcon::kWarning   ? ui::Icon::kWarning
                                                   : ui::Icon::kNone;
  bridge_.Run([&] { dialogs_.Message(this, Q(text), caption.empty() ? Str(57344) : Q(caption), i, false); });
}

void CVENTRA_UPGRADERDlg::ShowDetachedMessageBox(const std::string& text, const std::string& caption) {
  QMetaObject::invokeMethod(
      this, [this, text, caption] { dialogs_.Message(nullptr, Q(text), Q(caption), ui::Icon::kNone, false); },
      Qt::QueuedConnection);
}

void CVENTRA_UPGRADERDlg::SetLogWindowVisible(bool visible) {
  QMetaObject::invokeMethod(
      this, [this, visible] { log_window_->setVisible(visible); }, Qt::QueuedConnection);
}

// ---- Reactions ----

LRESULT CVENTRA_UPGRADERDlg::OnMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_USER_WORKER_READY:
      worker_ready_ = true;
      return 0;
    case WM_USER_END:
      OnEnd();
      return 0;
    case WM_USER_PROG_SETUP: {
      const int n = static_cast<int>(wparam);
      if (lparam == CHECK_COM_PORT_PART) {
        progress_->setRange(0, (6 * n - 1) & 0xFFFF);  // the 16-bit bound of the range
        // The search's attempts are no share of anything worth a text.
        transfer_began_.reset();
        HideTransferText();
      } else {
        busy_ = true;
        progress_->setRange(0, n);
        transfer_began_ = std::chrono::steady_clock::now();
      }
      progress_->setValue(0);
      if (transfer_began_) ShowTransferText();
      return 0;
    }
    case WM_USER_PROG_PROC:
      SetProgressPosition(static_cast<int>(lparam));
      // The text is the bar's format, not computed by it: it follows every move.
      if (transfer_began_ || transfer_text_shown_) ShowTransferText();
      return 0;
    case WM_USER_BTN_CTRL:
      enable_controls(wparam == BTN_ENABLE);
      if (lparam != 0) {
        const bool info = lparam == 149 || lparam == 150;
        dialogs_.Message(this, BoxText(lparam), "Marlune QV Upgrader",
                         info ? ui::Icon::kInformation : ui::Icon::kError, true);
      }
      return 0;
    case WM_USER_STATIC_LOG_CTRL:
      SetStatus(lparam);
      return 0;
    case WM_USER_THREAD_END:
      if (proc_) proc_->Join();
      closing_ = true;
      log_window_->hide();
      close();
      if (finished_) finished_();
      return 0;
    case WM_USER_PORT_SELECTED: {
      selected_port_ = Q(*reinterpret_cast<const std::string*>(wparam));
      selected_baud_ = *reinterpret_cast<const int*>(lparam);
      setWindowTitle(QString("%1 ( %2bps ) - v%3").arg(selected_port_).arg(selected_baud_).arg(kVersion));
      // A session that follows its handset to a new port name says so too; its
      // buttons stay off until it ends.
      if (port_setup_->isEnabled()) start_->setEnabled(true);
      return 0;
    }
    case WM_USER_DEVICE_COUNT:
      return OnDeviceCount(static_cast<int>(wparam));
    case WM_USER_QUESTION:
      return dialogs_.YesNo(nullptr, BoxText(lparam), Str(57344), ui::Icon::kQuestion, true) ? IDYES
                                                                                              : IDNO;
    default:
      return 0;
  }
}

void CVENTRA_UPGRADERDlg::SetStatus(LPARAM string) {
  const QString text = Str(static_cast<int>(string));
  if (!text.isEmpty()) status_->setText(text);
}

LRESULT CVENTRA_UPGRADERDlg::OnDeviceCount(int count) {
  // What the search met on its ports is for this count only.
  std::string port_error;
  {
    std::lock_guard lock(port_error_mu_);
    port_error.swap(port_error_);
  }
  serial_handset_count = count;
  const int total = modem_handset_count + count;
  if (total == 1 && automatic_mode_ != 0) {
    start_->setEnabled(false);
    open_->setEnabled(false);
    if (modem_handset_count != 0) {
      modem_procedure_->modem_open(file_path.toStdString());
    } else if (serial_handset_count != 0) {
      regular_open(false);
    }
    automatic_mode_ = 0;
    OnStart();
    return 1;
  }
  if (total == 1) {
    start_->setEnabled(true);
    open_->setEnabled(true);
    if (!given_image_.isEmpty()) {
      // After this handler returned: the worker is waiting for its answer.
      QMetaObject::invokeMethod(this, [this] { OpenGivenImage(); }, Qt::QueuedConnection);
    }
    return 1;
  }
  QString text = Str(total > 1 ? 143 : 57358);
  // A handset may be there but out of reach: the reason goes in the same box, where the
  // user looks, not only in the log.
  if (total == 0 && !port_error.empty()) text += "\n\n" + QString::fromStdString(port_error);
  dialogs_.Message(this, text, Str(177), ui::Icon::kWarning, false);
  QMetaObject::invokeMethod(this, [this] { request_exit(); }, Qt::QueuedConnection);
  return 0;
}

void CVENTRA_UPGRADERDlg::ShowTransferText() {
  std::optional<std::chrono::duration<double>> elapsed;
  if (transfer_began_) elapsed = std::chrono::steady_clock::now() - *transfer_began_;
  const QString text = TransferText(progress_->value() - progress_->minimum(),
                                    progress_->maximum() - progress_->minimum(), elapsed);
  progress_->setFormat(text);
  progress_->setTextVisible(!text.isEmpty());
  transfer_text_shown_ = !text.isEmpty();
}

void CVENTRA_UPGRADERDlg::HideTransferText() {
  if (!std::exchange(transfer_text_shown_, false)) return;
  progress_->setTextVisible(false);
  progress_->resetFormat();
}

void CVENTRA_UPGRADERDlg::OnSessionEnd(const SessionEnding&) {
  // After the session's last progress, which was posted before: a transfer that ended,
  // however it ended, leaves its share on the bar and no time left.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!transfer_began_) return;
        transfer_began_.reset();
        if (transfer_text_shown_) ShowTransferText();
      },
      Qt::QueuedConnection);
}

void CVENTRA_UPGRADERDlg::OnPortError(const std::string& words) {
  std::lock_guard lock(port_error_mu_);
  port_error_ = words;
}

void CVENTRA_UPGRADERDlg::OnEnd() {
  enable_controls(true);
  SetStatus(141);
  if (dialogs_.UpgradeEnd(this) == 2) {
    QMetaObject::invokeMethod(this, [this] { request_exit(); }, Qt::QueuedConnection);
    return;
  }
  automatic_mode_ = 1;
  busy_ = false;
}

}  // namespace qv
