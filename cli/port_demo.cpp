// A look at the foundation at work: a pseudo-terminal stands in for a handset that
// answers "AT\r" with "OK\r\n"; the port is opened, written, read and closed, and the
// coloured log is printed as it grows.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "log/log_book.h"
#include "log/log_sink.h"
#include "platform/message_loop.h"
#include "serial/ccom.h"
#include "serial/posix_serial_backend.h"
#include "session/messages.h"

namespace {

using namespace qv;

// Prints each line as the book hands it over, in the line's colour where it has one other than
// black.
class ConsoleLog final : public LogObserver {
 public:
  void OnLogLine(const LogLine& line) override {
    // A log text may or may not bring its own line end; trailing CR and LF are dropped so that the
    // printf below gives each text exactly one.
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (line.colour == kBlack) {
      std::printf("%s\n", text.c_str());  // the terminal's own colour, readable on any background
    } else {
      // Red sits in the lowest byte, then green, then blue: 0xFF8000 is split into r 0, g 128, b
      // 255.
      const unsigned r = line.colour & 0xFF, g = (line.colour >> 8) & 0xFF,
                     b = (line.colour >> 16) & 0xFF;
      std::printf("\x1b[38;2;%u;%u;%um%s\x1b[0m\n", r, g, b, text.c_str());
    }
    // Flushed per line, so that the log still grows visibly when standard output is a pipe and
    // would be buffered in blocks.
    std::fflush(stdout);
  }
};

// The window that owns the port: it appends log lines and reads what arrives.
class DemoOwner final : public Window {
 public:
  // The Window base is built first, so hwnd() can already be given to sink_ here and to com_ in
  // the body.
  DemoOwner(MessageLoop& loop, LogBook& book, SerialBackend& backend)
      : Window(loop), book_(book), sink_(hwnd(), nullptr), com_(backend, nullptr) {
    com_.Reset(hwnd());
  }
  // Done here, while com_ and sink_ still exist: members are destroyed only after this body.
  ~DemoOwner() override { DestroyWindow(); }

  CCom& com() { return com_; }
  const LogSink& log() const { return sink_; }
  // Stays -1 until the open notice arrives; main waits for that change, then takes 0 as success.
  int open_result = -1;
  // Reply lines read so far; main measures its waits and its exit code by it.
  int lines = 0;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg == WM_USER_LOG_NOTE || msg == WM_USER_LOG_TX || msg == WM_USER_LOG_RX) {
      const int level = msg == WM_USER_LOG_TX ? LOG_TX : msg == WM_USER_LOG_RX ? LOG_RX : LOG_NOTE;
      // wparam carries the address of a std::string, not a copy, so the string must live until
      // this handler has used it.
      book_.AddLine(*reinterpret_cast<const std::string*>(wparam), static_cast<Colour>(lparam),
                    level);
      return 1;
    }
    if (msg == WM_USER_COM_NOTIFY && wparam == WM_PORT_OPEN_CONTROL) open_result = static_cast<int>(lparam);
    if (msg == WM_USER_COM_NOTIFY && wparam == WM_COM_RX_DATA) {
      char line[kRxRingSize];
      // Reads until nothing is left, as several lines may be waiting by the time one notice is
      // handled.
      for (int n; (n = com_.PortReadLine(line)) > 0; ++lines) {
        sink_.WriteLog(std::string(line, static_cast<std::size_t>(n)), LOG_RX, kBlue);
      }
    }
    return 0;
  }

 private:
  LogBook& book_;
  LogSink sink_;
  CCom com_;
};

}  // namespace

// Two threads run here: this one plays the program and advances the loop by hand, the other plays
// the handset on the master end. They share just `stop` and the descriptor.
int main() {
  std::printf(
      "The port search, the AT dialogue and the handset simulator are not built yet.\n"
      "This demo runs the parts that exist: the message loop, the serial port over a\n"
      "pseudo-terminal, and the coloured log.\n\n");

  // The slave end can be opened only after grantpt and unlockpt have succeeded.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pseudo-terminal");
    return 1;
  }
  termios tio{};
  tcgetattr(master, &tio);
  // With a terminal's usual settings the CR of a reply would become LF and the reply would be
  // echoed back to the handset thread as if it were a command.
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  // ptsname returns a static buffer, so the name is copied at once.
  const std::string slave = ptsname(master);

  std::atomic<bool> stop{false};
  std::thread handset([&] {
    std::string pending;
    char buf[256];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      // The 50 ms limit lets the thread notice `stop` even when nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end in the middle of a command or hold several: "A" then "T\r" gets one reply,
      // "AT\rAT\r" gets two.
      for (std::size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
        pending.erase(0, cr + 1);
        const std::string reply = "OK\r\n";
        [[maybe_unused]] auto w = write(master, reply.data(), reply.size());
      }
    }
  });

  MessageLoop loop;
  LogBook book;
  ConsoleLog console;
  book.Subscribe(console);
  PosixSerialBackend backend;
  // Declared last, so destroyed first: it holds references to the book and works with the loop and
  // the backend.
  DemoOwner owner(loop, book, backend);

  owner.log().WriteLog("Initalization.\r\n", LOG_NOTE, kRed);
  // The outcome comes as a notice to the owner, which is why the loop is advanced next.
  owner.com().PortOpen(slave, 115200, 8, "NONE", 1);
  while (owner.open_result < 0) loop.AdvanceBy(5);
  owner.log().WriteLog(slave + " open result " + std::to_string(owner.open_result), LOG_NOTE,
                       kBlack);
  for (int i = 0; i < 3 && owner.open_result == 0; ++i) {
    owner.log().WriteLog("AT\r", LOG_TX, kBrown);
    owner.com().PortWrite("AT\r");
    const int want = owner.lines + 2;
    // Gives up after 400 steps of 5, so a silent handset cannot hold the demo here.
    for (int t = 0; t < 400 && owner.lines < want; ++t) loop.AdvanceBy(5);
  }
  owner.log().WriteLog("PortModifyBaudrate(460800) -> " +
                           std::to_string(owner.com().PortModifyBaudrate(460800)),
                       LOG_NOTE, kBlack);
  owner.com().PortClose();
  owner.log().WriteLog(PortNameForLog(slave) + " Port Closed\n", LOG_NOTE, kBlack);
  loop.AdvanceBy(50);

  stop = true;
  // Joined before the close, since the thread polls and writes to master until it ends.
  handset.join();
  close(master);
  // Three rounds of two lines make six; a failed open skips the rounds and ends with 1.
  return owner.lines >= 6 ? 0 : 1;
}
