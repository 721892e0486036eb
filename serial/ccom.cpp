#include "serial/ccom.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "log/log_levels.h"
#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "platform/messages.h"
#include "platform/str_printf.h"

namespace qv {

// What one open's backend reports to, and what decides whether a report still
// reaches the owner. It outlives CCom when a closer is abandoned, so that a late
// report of a hung device finds a closed gate instead of a destroyed port.
class PortGate final : public SerialEvents {
 public:
  enum State { kLive, kClosing, kSuspended, kDead };

  PortGate(Hwnd owner, std::shared_ptr<RxRing> ring) : owner_(owner), ring_(std::move(ring)) {}

  void SetState(State s) { state_ = s; }
  State state() const { return state_; }
  bool handle_open() const { return handle_open_; }
  bool opened() const { return opened_; }

  void OnOpenResult(int error, bool handle_open) override {
    handle_open_ = handle_open;
    if (error == 0) opened_ = true;
    Notify(WM_PORT_OPEN_CONTROL, error);
  }
  void OnReceived(std::span<const std::uint8_t> bytes) override {
    if (state_ == kLive) ring_->Append(bytes);
  }
  void OnRxEvent() override { Notify(WM_COM_RX_DATA, 0); }
  void OnDsrChange(bool on) override { Notify(WM_COM_DSR_CHANGE, on ? DSR_ON : 0); }
  void OnEventError(int error) override { Notify(WM_COM_EVENT_ERROR, error); }
  void OnLog(const std::string& text) override {
    const State s = state_;
    if (s == kLive || s == kClosing) {
      SendMessage(owner_, WM_USER_LOG_NOTE, reinterpret_cast<WPARAM>(&text), kRed);
    }
  }

 private:
  void Notify(WPARAM code, LPARAM value) {
    if (state_ == kLive) PostMessage(owner_, WM_USER_COM_NOTIFY, code, value);
  }

  const Hwnd owner_;
  const std::shared_ptr<RxRing> ring_;
  std::atomic<State> state_{kLive};
  std::atomic<bool> handle_open_{false};
  std::atomic<bool> opened_{false};
};

namespace {
constexpr std::int64_t kCloseLimitMs = 2000;
constexpr std::int64_t kBaudRetryPauseMs = 500;
}  // namespace

CCom::CCom(SerialBackend& backend, FrontEnd* front_end, Clock& clock)
    : backend_(backend), front_end_(front_end), clock_(clock), ring_(std::make_shared<RxRing>()) {}

CCom::~CCom() {
  // Nothing may reach the owner once the port is gone.
  if (gate_) gate_->SetState(PortGate::kDead);
  if (conn_) conn_->StopWrite();
  CloseConnection(kCloseLimitMs);
}

void CCom::Reset(Hwnd owner) {
  ring_->Reset();
  m_nRxMode = 0;
  m_chLineEnd = '\n';
  m_hOwner = owner;
}

int CCom::PortOpen(const std::string& port, int baud, int byte_size, const std::string& parity,
                   int stop_bits) {
  // The owner closes before it reopens; should it not, the old device is released
  // rather than leaked.
  if (conn_) CloseConnection(kCloseLimitMs);

  m_strPort = port;
  m_nBaud = baud;
  m_nByteSize = byte_size;
  m_strParity = parity;
  m_nStopBits = stop_bits;

  gate_ = std::make_shared<PortGate>(m_hOwner, ring_);
  has_port_thread_ = true;
  conn_ = backend_.Open(port, LineSettings{baud, byte_size, parity, stop_bits}, gate_);
  return 1;
}

int CCom::PortWrite(std::span<const std::uint8_t> block) {
  // Like a write on a closed handle, a write without a port fails quietly: the
  // callers' response time-outs cover it.
  if (conn_) conn_->Write(block);
  return 1;
}

int CCom::PortWrite(std::string_view text) {
  return PortWrite(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void CCom::PortStopWrite() {
  if (conn_) conn_->StopWrite();
}

int CCom::PortModifyBaudrate(int baud) {
  int error = conn_ ? conn_->SetBaudrate(baud) : EBADF;
  if (error != 0) {
    clock_.SleepFor(kBaudRetryPauseMs);
    error = conn_ ? conn_->SetBaudrate(baud) : EBADF;
  }
  if (error == 0) return 1;
  const std::string text =
      StrPrintf("[%d] PortModifyBaudrate fail - SetCommState fail GetLastError[%d] ", baud, error);
  PortClose();
  LogToOwner(text);
  return 0;
}

void CCom::CloseConnection(std::int64_t timeout_ms) {
  std::shared_ptr<PortGate> gate = std::move(gate_);
  std::shared_ptr<SerialConnection> conn = std::move(conn_);
  if (gate && gate->state() != PortGate::kDead) gate->SetState(PortGate::kClosing);
  if (conn) {
    auto done = std::make_shared<Completion>();
    try {
      std::thread closer([conn, done] {
        conn->Close();
        done->Signal();
      });
      if (MessageLoop::Wait(*done, timeout_ms)) {
        closer.join();
      } else {
        closer.detach();  // a hung driver keeps its thread; the port counts as closed
      }
    } catch (const std::system_error&) {
      conn->Close();  // no thread to spare: close here
    }
  }
  if (gate) gate->SetState(PortGate::kDead);
}

int CCom::PortClose() {
  const bool was_open = gate_ && gate_->opened();
  CloseConnection(kCloseLimitMs);
  // The port thread's pending wait fails when its port goes away; the owner hears of
  // it like of any failed wait.
  if (was_open) PostMessage(m_hOwner, WM_USER_COM_NOTIFY, WM_COM_EVENT_ERROR, ECANCELED);
  ring_->Reset();
  m_nRxMode = 0;
  m_chLineEnd = '\n';
  return 1;
}

int CCom::PortReadLine(std::span<char> dest) { return ring_->ReadLine(dest, m_chLineEnd); }

int CCom::PortReadPacket(std::span<std::uint8_t> dest) { return ring_->ReadPacket(dest); }

void CCom::ShowCableLostWarning() {
  if (front_end_ != nullptr) {
    front_end_->ShowDetachedMessageBox(kCableLostText, "Warning");
  }
}

void CCom::SuspendPortThread() {
  if (gate_) gate_->SetState(PortGate::kSuspended);
}

void CCom::DiscardPendingOpen() {
  if ((conn_ || gate_) && !IsOpen()) CloseConnection(kCloseLimitMs);
}

bool CCom::IsOpen() const { return conn_ && gate_ && gate_->handle_open(); }

void CCom::LogToOwner(const std::string& text) {
  SendMessage(m_hOwner, WM_USER_LOG_NOTE, reinterpret_cast<WPARAM>(&text), kRed);
}

}  // namespace qv
