#include "app/main_window.h"

#include <QApplication>
#include <QShortcut>
#include <QThread>
#include <algorithm>
#include <QUrl>
#include <utility>

#include "res/string_table.h"
#include "serial/port_discovery.h"
#include "modem/modem_port.h"
#include "platform/messages.h"

// The pictures live in a static library: their resource has to be registered by hand.
static void RegisterArtwork() { Q_INIT_RESOURCE(artwork); }

namespace qv {
namespace {

constexpr char kVersion[] = "(v1.7.0)";
constexpr UINT kTimerFindHandsetMs = 1000;
constexpr UINT kTimerAutomaticMs = 500;

QString Str(int id) {
  const std::string_view s = LoadString(id);
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
// A string for a box: string 168 when the number has no text.
QString BoxText(LPARAM id) {
  const QString text = Str(static_cast<int>(id));
  return text.isEmpty() ? Str(168) : text;
}
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Dialog units of the window's font, in pixels.
QRect Du(int x, int y, int w, int h) {
  return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8);
}

}  // namespace

CVENTRA_UPGRADERDlg::CVENTRA_UPGRADERDlg(ui::Dialogs& dialogs, SerialBackend& serial,
                                         Registry& registry, Profile& profile, LogBook& book,
                                         ModemPortOpener* modem_ports, Clock* modem_clock,
                                         QWidget* parent)
    : QWidget((RegisterArtwork(), parent)),
      dialogs_(dialogs),
      serial_(serial),
      registry_(registry),
      profile_(profile),
      book_(book),
      background_(":/artwork/background.png") {
  setWindowIcon(QIcon(":/artwork/icon_48.png"));
  setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
  open_ = new ui::CBitmapButton("open", "&OPEN_", this);
  exit_ = new ui::CBitmapButton("exit", "&EXIT_", this);
  start_ = new ui::CBitmapButton("start", "&START_", this);
  path_ = new QLineEdit(this);
  progress_ = new QProgressBar(this);
  progress_->setTextVisible(false);
  status_ = new QLabel(this);
  status_->setAutoFillBackground(true);
  status_->setStyleSheet("QLabel { color: #E6E6E6; background-color: #616161; }");
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  port_setup_ = new QPushButton("Port Setup", this);
  // Drawn like the status line, so that it belongs to the dark picture.
  port_setup_->setStyleSheet(
      "QPushButton { color: #E6E6E6; background-color: #616161; border: 1px solid #9A9A9A;"
      " border-radius: 3px; padding: 2px 8px; }"
      "QPushButton:hover { background-color: #707070; }"
      "QPushButton:pressed { background-color: #4A4A4A; }"
      "QPushButton:disabled { color: #A8A8A8; background-color: #505050; border-color: #6A6A6A; }");
  force_boot_ = new QCheckBox("Forced Bootloader upgrade enable", this);
  downgrade_ = new QCheckBox("Downgrade enable", this);
  forced_stack_ = new QCheckBox("Forced Stack upgrade activation", this);
  for (QCheckBox* box : {force_boot_, downgrade_, forced_stack_}) {
    box->setStyleSheet("QCheckBox { color: #F0F0F0; }");  // light text on the dark picture
  }
  port_setup_->setGeometry(Du(155, 20, 54, 20));
  // The template's widths are for its own font; never cut a label short.
  for (auto [box, rect] : {std::pair{force_boot_, Du(10, 79, 139, 16)}, std::pair{downgrade_, Du(10, 94, 76, 16)}}) {
    rect.setWidth(std::max(rect.width(), box->sizeHint().width()));
    box->setGeometry(rect);
  }
  forced_stack_->hide();

  link_area_ = Du(249, 11, 163, 36);

  connect(start_, &QAbstractButton::clicked, this, [this] { OnStart(); });
  connect(open_, &QAbstractButton::clicked, this, [this] { OnOpen(); });
  connect(exit_, &QAbstractButton::clicked, this, [this] { request_exit(); });
  connect(port_setup_, &QPushButton::clicked, this, [this] { PostToWorker(WM_USER_PORT_SETUP, 0, 0); });

  find_handset_.setSingleShot(false);
  connect(&find_handset_, &QTimer::timeout, this, [this] { start_up_search(); });
  connect(&key_sequence_, &QTimer::timeout, this, [this] {
    key_step_1_ = key_step_2_ = key_step_3_ = false;
    key_sequence_.stop();
  });

  // The accelerators.
  const std::pair<QKeySequence, std::function<void()>> keys[] = {
      {QKeySequence("Ctrl+G"), [this] { DevKey(1); }},
      {QKeySequence("Ctrl+U"), [this] { DevKey(2); }},
      {QKeySequence("Ctrl+W"), [this] { DevKey(3); }},
      {QKeySequence("Ctrl+Y"), [this] { DevKey(4); }},
      {QKeySequence("Ctrl+T"),
       [this] {
         if (dev_mode_ != 0) PostToWorker(WM_USER_LOG_VIEW, 0, DUMP_TOGGLE);
       }},
      {QKeySequence("Ctrl+D"), [this] { PostToWorker(WM_USER_LOG_VIEW, 0, LOG_VIEW_TOGGLE); }},
  };
  for (const auto& [sequence, action] : keys) {
    auto* shortcut = new QShortcut(sequence, this);
    connect(shortcut, &QShortcut::activated, this, action);
    accelerators_.push_back(sequence);
  }

  if (modem_ports == nullptr) {
    own_modem_ports_ = std::make_unique<PosixModemPortOpener>();
    modem_ports = own_modem_ports_.get();
  }
  Clock& clock = modem_clock != nullptr ? *modem_clock : SystemClock();
  modem_link_ = std::make_unique<ModemLink>(registry_, *modem_ports, clock, this);
  modem_procedure_ = std::make_unique<ModemProcedure>(*modem_link_, *this, clock);

  log_window_ = std::make_unique<ui::CATLog>(
      book_, [this] { PostToWorker(WM_USER_LOG_VIEW, 0, LOG_VIEW_TOGGLE); });
  log_window_->hide();

  // The path field would take a dropped file's name as typed text, and Ctrl+U or
  // Ctrl+Y as editing keys; the window's own handling comes first.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
  // A disabled path field keeps its text readable on the dark picture.
  QPalette palette = path_->palette();
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x3a, 0x3a, 0x3a));
  palette.setColor(QPalette::Disabled, QPalette::Base, QColor(0xd8, 0xdb, 0xe0));
  path_->setPalette(palette);
}

CVENTRA_UPGRADERDlg::~CVENTRA_UPGRADERDlg() {
  // Whoever still waits for the window gets no answer instead of waiting for ever.
  bridge_.Cancel();
  delete port_setup_dialog_.data();
  // The worker and a running modem procedure must be gone before the window they use.
  // A modem procedure still writing the flash is let finish (stopping it halfway would
  // leave the handset without a whole firmware); it may need the window meanwhile.
  while (modem_procedure_->running()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  modem_procedure_.reset();
  proc_.reset();
}

bool CVENTRA_UPGRADERDlg::Initialise() {
  proc_ = std::make_unique<CUpgradeProc>(WorkerServices{*this, serial_, book_, &registry_, &profile_});
  proc_->Start();

  start_->setGeometry(549, 365, 79, 25);
  open_->setGeometry(550, 268, 79, 25);
  path_->setGeometry(223, 270, 322, 21);
  progress_->setGeometry(297, 326, 270, 10);
  exit_->setGeometry(550, 415, 79, 25);
  status_->setGeometry(297, 305, 260, 17);
  setAcceptDrops(true);

  dev_mode_ = profile_.GetInt("DEVELOPMENT", "DEV", 0) == 1 ? 1 : 0;
  port_setup_->setVisible(dev_mode_ == 1);
  set_title(dev_mode_ == 1 ? "DEVELPEMENT mode enable - v" : "Marlune QV Upgrader");
  force_boot_->hide();
  downgrade_->hide();
  enable_controls(false);
  FitFrame();
  modem_handset_count = 0;
  serial_handset_count = 0;
  automatic_mode_ = 0;

  if (dialogs_.OkCancel(nullptr, Str(57350), Str(57344), ui::Icon::kWarning)) {
    find_handset_.start(kTimerFindHandsetMs);
    return true;
  }
  QMetaObject::invokeMethod(this, [this] { request_exit(); }, Qt::QueuedConnection);
  return false;
}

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
      } else {
        busy_ = true;
        progress_->setRange(0, n);
      }
      progress_->setValue(0);
      return 0;
    }
    case WM_USER_PROG_PROC:
      SetProgressPosition(static_cast<int>(lparam));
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
  dialogs_.Message(this, Str(total > 1 ? 143 : 57358), Str(177), ui::Icon::kWarning, false);
  QMetaObject::invokeMethod(this, [this] { request_exit(); }, Qt::QueuedConnection);
  return 0;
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

// ---- Commands ----

void CVENTRA_UPGRADERDlg::enable_controls(bool enable) {
  for (QWidget* w : std::initializer_list<QWidget*>{port_setup_, start_, open_, path_, force_boot_,
                                                    downgrade_}) {
    w->setEnabled(enable);
  }
}

void CVENTRA_UPGRADERDlg::set_title(const QString& text) {
  setWindowTitle(text + " " + kVersion);
}

void CVENTRA_UPGRADERDlg::PostToWorker(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (worker_post_hook) worker_post_hook(msg, wparam, lparam);
  if (proc_ && proc_->worker() != 0) PostMessage(proc_->worker(), msg, wparam, lparam);
}

void CVENTRA_UPGRADERDlg::request_exit(bool ask) {
  if (!proc_) return;
  if (proc_->worker() == 0) {
    // The worker is still starting (an answer faster than its start): ask again soon.
    QTimer::singleShot(20, this, [this, ask] { request_exit(ask); });
    return;
  }
  if (busy_ && ask && !dialogs_.YesNo(this, Str(169), "Marlune QV Upgrader", ui::Icon::kNone, false)) {
    return;
  }
  // The worker waits for an open port setup: cancel it, so that it gets to the close.
  if (port_setup_dialog_) port_setup_dialog_->reject();
  PostToWorker(WM_CLOSE, 0, 0);
}

void CVENTRA_UPGRADERDlg::start_up_search() {
  find_handset_.stop();
  if (!proc_ || proc_->worker() == 0) {  // the worker is still starting
    find_handset_.start(20);
    return;
  }
  status_->setText(Str(202));
  SetProgressPosition(10);
  const int modem_result = modem_link_->start_up_modem_search();
  if (modem_link_->port_unusable()) return;  // the program is ending
  modem_handset_count = modem_link_->modem_handset_count;
  SetProgressPosition(100);
  if (modem_result == 0 && modem_handset_count > 1) {
    SendToMain(WM_USER_DEVICE_COUNT, 2, 0);
    return;
  }
  PostToWorker(WM_USER_START_DEVICE_CHECK, 0, 0);
}

void CVENTRA_UPGRADERDlg::OnStart() {
  if (automatic_mode_ != 0) {
    start_->setEnabled(false);
    open_->setEnabled(false);
    find_handset_.start(kTimerAutomaticMs);
    return;
  }
  if (modem_handset_count != 0) {
    modem_procedure_->modem_start(file_path.toStdString());
    return;
  }
  regular_start();
}

void CVENTRA_UPGRADERDlg::regular_start() {
  path_->setText(file_path);
  if (file_path.isEmpty()) {
    dialogs_.Message(this, Str(57359), Str(177), ui::Icon::kWarning, false);
    return;
  }
  progress_->setValue(0);
  started_ = true;
  file_path = path_->text();
  if (CUpgradeWorker* worker = proc_ ? proc_->worker_object() : nullptr) {
    worker->image().path = file_path.toStdString();
  }
  enable_controls(false);
  force_boot_state_ = force_boot_->isChecked() ? 1 : 0;
  downgrade_state_ = downgrade_->isChecked() ? 1 : 0;
  PostToWorker(WM_USER_START_UPGRADE, 0, force_boot_state_ * 4 + downgrade_state_);
}

void CVENTRA_UPGRADERDlg::OnOpen() {
  if (modem_handset_count != 0) {
    const auto chosen = dialogs_.OpenImage(this, file_path);
    if (!chosen) return;
    file_path = *chosen;
    path_->setText(file_path);
    modem_procedure_->modem_open(file_path.toStdString());
    return;
  }
  if (serial_handset_count != 0) regular_open(true);
}

void CVENTRA_UPGRADERDlg::OpenGivenImage() {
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

bool CVENTRA_UPGRADERDlg::regular_open(bool show_dialog) {
  file_path = path_->text();
  if (show_dialog) {
    const auto chosen = dialogs_.OpenImage(this, file_path);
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
    force_boot_->setChecked(false);
    downgrade_->setChecked(false);
    dev_mode_ = 0;
    set_title("Marlune QV Upgrader");
    PostToWorker(WM_USER_DEV_MODE, 0, DEV_MODE_OFF);
    return;
  }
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

void CVENTRA_UPGRADERDlg::DropFiles(const QStringList& paths) {
  // From the last to the first: the first file of the drop remains.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    file_path = it->left(259);
    path_->setText(file_path);
  }
}

}  // namespace qv
