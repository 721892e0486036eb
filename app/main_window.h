// CVENTRA_UPGRADERDlg: the main window. It starts the worker, runs the start-up
// search, shows what the worker reports (status, progress, boxes, questions) and
// turns the user's commands into messages to the worker.
#pragma once

#include <QCheckBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log_book.h"
#include "modem/modem_host.h"
#include "modem/modem_link.h"
#include "modem/modem_procedure.h"
#include "platform/adapter_lock.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "serial/serial_backend.h"
#include "platform/front_end.h"
#include "session/upgrade_proc.h"
#include "app/gui_bridge.h"
#include "ui/adm_com_setup.h"
#include "ui/bitmap_button.h"
#include "ui/dialogs.h"
#include "ui/log_window.h"

namespace qv {

class CVENTRA_UPGRADERDlg final : public QWidget, public FrontEnd, public ModemHost {
 public:
  // `modem_ports` opens the handsets found on USB modem ports (this machine's when none).
  CVENTRA_UPGRADERDlg(ui::Dialogs& dialogs, SerialBackend& serial, Registry& registry,
                      Profile& profile, LogBook& book, ModemPortOpener* modem_ports = nullptr,
                      Clock* modem_clock = nullptr, QWidget* parent = nullptr);
  ~CVENTRA_UPGRADERDlg() override;

  // Initialisation: starts the worker, places the controls, asks the battery
  // question. false when the user cancelled it (the program then closes).
  bool Initialise();
  // Called once the worker thread has ended and the program may close.
  void OnFinished(std::function<void()> finished) { finished_ = std::move(finished); }
  // The program's exit status once it has finished: 0, or 1 after a modem port that
  // refused its settings.
  int exit_status() const { return exit_status_; }

  // FrontEnd: the worker's side of the conversation, from any thread.
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  std::optional<PortSetupChoice> RunPortSetupDialog() override;
  void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void ShowDetachedMessageBox(const std::string& text, const std::string& caption) override;
  void SetLogWindowVisible(bool visible) override;
  // Why a port could not be used (no permission, busy, in use by another upgrader):
  // said under the text of a search that found no handset.
  void OnPortError(const std::string& words) override;
  // The session's account of its end: the transfer's text keeps only its share.
  void OnSessionEnd(const SessionEnding& end) override;

  // ModemHost: the modem procedure drives the window, also from its own thread.
  void SetStatusText(const std::string& text) override;
  void SetProgressRange(int low, int high) override;
  void SetProgress(int position) override;
  int ProgressPosition() const override;
  void SetProgressText(const std::string& text) override;
  void SetProgressColour(std::uint32_t rgb) override;
  void EnableStartOpen(bool enable) override;
  void EnableStart(bool enable) override;
  void EnableControls(bool enable) override;
  void Message(const std::string& text, const std::string& caption, BoxIcon icon) override;
  bool AskOkCancel(const std::string& text) override;
  int EndDialog() override;
  void RequestClose() override;
  void ExitProgram(int status) override;
  void MarkStarted() override;
  void DataToCtrl() override;
  std::optional<std::string> PrepareModemImage(const std::string& path) override;
  bool automatic_mode() const override { return automatic_mode_ != 0; }
  void set_automatic_mode(bool on) override { automatic_mode_ = on ? 1 : 0; }
  ModemProcedure& modem() { return *modem_procedure_; }
  ModemLink& modem_link() { return *modem_link_; }

  // The reactions to the worker's messages, on the GUI thread.
  LRESULT OnMessage(UINT msg, WPARAM wparam, LPARAM lparam);

  // Commands.
  void OnStart();
  void OnOpen();
  // Ends the program once the worker has ended; with `ask`, a running upgrade is
  // abandoned only when the user agrees. A running modem procedure is never abandoned:
  // the window stays until it has ended, then closes.
  void request_exit(bool ask = true);
  // "Save log…": the session's log into a file the user chooses, for a bug report.
  void SaveLog();
  void enable_controls(bool enable);
  void set_title(const QString& text);
  void start_up_search();
  void DevKey(int key);  // 1 … 4 of the development-mode sequence
  void DropFiles(const QStringList& paths);
  // The image given on the command line (or by the desktop): opened as OPEN would, but
  // without the file dialog, as soon as the start-up search found the handset.
  void OpenWhenFound(const QString& path) { given_image_ = path; }

  // State and controls, for tests and screenshots.
  ui::CBitmapButton* start_button() const { return start_; }
  ui::CBitmapButton* open_button() const { return open_; }
  ui::CBitmapButton* exit_button() const { return exit_; }
  QPushButton* port_setup_button() const { return port_setup_; }
  QCheckBox* force_boot_box() const { return force_boot_; }
  QCheckBox* downgrade_box() const { return downgrade_; }
  QLineEdit* path_field() const { return path_; }
  QProgressBar* progress() const { return progress_; }
  QLabel* status_line() const { return status_; }
  QTimer& find_handset_timer() { return find_handset_; }
  ui::CATLog* log_window() const { return log_window_.get(); }
  // The port setup dialog while it is open (it is modeless), else null.
  ui::CAdmComSetup* port_setup_dialog() const { return port_setup_dialog_.data(); }
  CUpgradeProc* worker_thread() const { return proc_.get(); }
  bool busy() const { return busy_; }
  int dev_mode() const { return dev_mode_; }
  // Sees every message the window posts to the worker (tests).
  std::function<void(UINT, WPARAM, LPARAM)> worker_post_hook;
  int modem_handset_count = 0;
  int serial_handset_count = 0;
  QString file_path;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Drops on the path field and the accelerators go to the window, whatever child
  // has the focus or lies under the mouse.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void regular_start();
  bool regular_open(bool show_dialog);
  void OpenGivenImage();
  void SetStatus(LPARAM string);
  void PostToWorker(UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT OnDeviceCount(int count);
  void OnEnd();
  void SwitchDevMode();
  // Runs `fn` on the GUI thread and waits for it.
  void OnGui(const std::function<void()>& fn) const;
  // Shows the modeless port setup dialog; `reply` gets the choice, or nothing when
  // it was cancelled or closed.
  void OpenPortSetup(GuiBridge::Reply<std::optional<PortSetupChoice>> reply);
  // A position outside the bar's range is taken as the nearest end of it.
  void SetProgressPosition(int position);
  // The regular transfer's text on the bar: its share and the time left.
  void ShowTransferText();
  // The bar without the transfer's text (the modem procedure's own texts stay).
  void HideTransferText();
  // Called by the timer while the window waits for the modem procedure to end.
  void CheckModemEnded();
  // The window's outer size, frame included, is 650 x 480.
  void FitFrame();

  // The version as the window's titles show it.
  static constexpr char kVersion[] = "(v1.7.0)";

  ui::Dialogs& dialogs_;
  SerialBackend& serial_;
  Registry& registry_;
  Profile& profile_;
  FileAdapterLocks adapter_locks_;
  std::mutex port_error_mu_;
  std::string port_error_;  // the last port error of the running search, from the worker
  LogBook& book_;
  std::unique_ptr<CUpgradeProc> proc_;
  std::unique_ptr<ModemPortOpener> own_modem_ports_;
  std::unique_ptr<ModemLink> modem_link_;
  std::unique_ptr<ModemProcedure> modem_procedure_;
  std::unique_ptr<ui::CATLog> log_window_;
  std::function<void()> finished_;
  mutable GuiBridge bridge_{*this};
  QPointer<ui::CAdmComSetup> port_setup_dialog_;
  std::vector<QKeySequence> accelerators_;

  ui::CBitmapButton* start_;
  ui::CBitmapButton* open_;
  ui::CBitmapButton* exit_;
  QPushButton* port_setup_;
  QCheckBox* force_boot_;
  QCheckBox* downgrade_;
  QCheckBox* forced_stack_;  // on the form, never shown or read
  QLineEdit* path_;
  QProgressBar* progress_;
  QLabel* status_;
  QRect link_area_;
  QPixmap background_;

  QTimer find_handset_;  // IDT_FIND_HANDSET
  QTimer key_sequence_;  // IDT_KEY_SEQUENCE
  QTimer modem_end_watch_;  // while exit_after_modem_: looks whether the procedure ended
  bool key_step_1_ = false, key_step_2_ = false, key_step_3_ = false;
  bool started_ = false;
  bool link_pressed_ = false;
  bool worker_ready_ = false;
  bool busy_ = false;
  bool closing_ = false;
  bool unpacking_ = false;  // PrepareModemImage unpacks an archive on a thread of its own
  // The user chose to exit while the modem procedure runs: the window waits for its end.
  bool exit_after_modem_ = false;
  // When the regular transfer began, while it runs (its segments are counted on the bar).
  std::optional<std::chrono::steady_clock::time_point> transfer_began_;
  bool transfer_text_shown_ = false;
  int dev_mode_ = 0;
  int automatic_mode_ = 0;
  int exit_status_ = 0;
  int force_boot_state_ = 0;
  int downgrade_state_ = 0;
  QString given_image_;
  QString selected_port_;
  int selected_baud_ = 0;
};

}  // namespace qv
