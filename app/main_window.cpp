// The main window's start-up and closing: building the window, starting the worker,
// the start-up search for the handset, the request to end and the teardown.
#include "app/main_window.h"

#include <QApplication>
#include <QShortcut>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "app/qt_text.h"
#include "modem/modem_port.h"
#include "platform/messages.h"
#include "platform/str_printf.h"

// The pictures live in a static library: their resource has to be registered by hand.
static void RegisterArtwork() { Q_INIT_RESOURCE(artwork); }

namespace qv {
namespace {

constexpr UINT kTimerFindHandsetMs = 1000;
// How often the window looks whether the modem procedure it waits for has ended; in
// between it sleeps in its event loop.
constexpr int kModemEndCheckMs = 100;

// Black or white, whichever contrasts more with `background` (relative luminance as
// the accessibility guidelines define it; both contrasts are equal near 0.18).
QColor ReadableOn(const QColor& background) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const double luminance = 0.2126 * channel(background.redF()) +
                           0.7152 * channel(background.greenF()) +
                           0.0722 * channel(background.blueF());
  return luminance > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
}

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
  // Its texts (the transfer's share and time left, the modem procedure's steps) are
  // drawn on the bar, which is 10 pixels high: a font that fits in it.
  progress_->setAlignment(Qt::AlignCenter);
  QFont bar_font = progress_->font();
  bar_font.setPixelSize(9);
  progress_->setFont(bar_font);
  // The part of the text over the filled bar is drawn in its own colour: black or
  // white, whichever reads better on the style's fill.
  QPalette bar_palette = progress_->palette();
  bar_palette.setColor(QPalette::HighlightedText,
                       ReadableOn(bar_palette.color(QPalette::Highlight)));
  progress_->setPalette(bar_palette);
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

  connect(&modem_end_watch_, &QTimer::timeout, this, [this] { CheckModemEnded(); });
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
  // leave the handset without a whole firmware). With the bridge cancelled above, its
  // calls into the window return at once: it needs nothing of this thread and is simply
  // waited for. Rare: the ordinary exit lets it end before the window goes.
  modem_procedure_->Join();
  modem_procedure_.reset();
  proc_.reset();
}

bool CVENTRA_UPGRADERDlg::Initialise() {
  proc_ = std::make_unique<CUpgradeProc>(WorkerServices{.front_end = *this,
                                                        .serial = serial_,
                                                        .log_book = book_,
                                                        .registry = &registry_,
                                                        .profile = &profile_,
                                                        .adapter_locks = &adapter_locks_});
  if (const int error = proc_->Start(); error != 0) {
    // Nothing can be upgraded without the worker: said, and the program ends.
    proc_.reset();
    dialogs_.Message(nullptr,
                     Q(StrPrintf("The upgrade's worker could not be started (%s).\nClose other "
                                 "programs and try again.",
                                 std::strerror(error))),
                     Str(177), ui::Icon::kError, false);
    exit_status_ = 1;
    QMetaObject::invokeMethod(this, [this] { if (finished_) finished_(); }, Qt::QueuedConnection);
    return false;
  }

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

void CVENTRA_UPGRADERDlg::request_exit(bool ask) {
  if (!proc_) return;
  if (unpacking_) {
    // An archive is being unpacked for the modem path with the worker's store (within
    // the archive budget's seconds): the close is taken up once it is done.
    QTimer::singleShot(20, this, [this, ask] { request_exit(ask); });
    return;
  }
  if (proc_->worker() == 0) {
    // The worker is still starting (an answer faster than its start): ask again soon.
    QTimer::singleShot(20, this, [this, ask] { request_exit(ask); });
    return;
  }
  if (modem_procedure_->running()) {
    // The procedure erases and writes the flash on its own thread: stopping it halfway
    // would leave the handset without a whole firmware. So it is let finish, in view:
    // the window stays with its status until the procedure has ended, then closes.
    if (exit_after_modem_) return;  // agreed already
    if (ask && !dialogs_.YesNo(this, Str(169), "Marlune QV Upgrader", ui::Icon::kNone, false)) {
      return;
    }
    exit_after_modem_ = true;
    exit_->setEnabled(false);
    setWindowTitle(windowTitle() + " - closes when the upgrade has ended");
    modem_end_watch_.start(kModemEndCheckMs);
    return;
  }
  if (busy_ && ask && !dialogs_.YesNo(this, Str(169), "Marlune QV Upgrader", ui::Icon::kNone, false)) {
    return;
  }
  // The worker waits for an open port setup: cancel it, so that it gets to the close.
  if (port_setup_dialog_) port_setup_dialog_->reject();
  // An image the worker is reading is left at once: the close does not wait for it.
  if (proc_) proc_->RequestStop();
  PostToWorker(WM_CLOSE, 0, 0);
}

void CVENTRA_UPGRADERDlg::CheckModemEnded() {
  // The procedure tells its end by no message of its own to the window: looked at on
  // a timer, so that the wait is bounded without spinning.
  if (modem_procedure_->running()) return;
  modem_end_watch_.stop();
  modem_procedure_->Join();
  request_exit(false);  // the user has answered already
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

}  // namespace qv
