/*
 * Checks how log text is stamped, kept, written out and delivered from other threads. A line
 * enters a LogBook, gets its time stamp and level mark, and goes on to the subscribed observers;
 * LogFile is one such observer and writes to disk or a pipe. LogSink stands at the front of that
 * path: it sends a window message, and the window's handler adds the line to the book. The books
 * whose text is compared take FixedTime as their clock, so whole lines can be matched exactly.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "log/log_book.h"
#include "log/log_file.h"
#include "log/log_sink.h"
#include "platform/message_loop.h"
#include "platform/messages.h"
#include "support/image_builder.h"
#include "support/recording_front_end.h"

namespace qv {
namespace {

// The last field is milliseconds. Single digits make the padding show: 7 ms is printed as .007.
LocalTime FixedTime() { return {2026, 3, 4, 5, 6, 7, 7}; }

TEST(LogBook, LineFormat) {
  // The level decides what follows the stamp: "T: " for LOG_TX, "R: " for LOG_RX and a lone space
  // for LOG_NOTE.
  struct Case {
    std::string text;
    int level;
    std::string line;
  } cases[] = {
      {"abc", LOG_NOTE, "[2026/03/04 05:06:07.007] abc\n"},
      {"AT\r\n", LOG_TX, "[2026/03/04 05:06:07.007]T: AT\r\n"},
      {"OK\r\n", LOG_RX, "[2026/03/04 05:06:07.007]R: OK\r\n"},
      // Text that carries a CR or LF anywhere gets nothing added.
      {"Change Baud rate 115200 -> 460800\r", LOG_NOTE,
       "[2026/03/04 05:06:07.007] Change Baud rate 115200 -> 460800\r"},
      {"first\nsecond", LOG_NOTE, "[2026/03/04 05:06:07.007] first\nsecond"},
      {"a\rb", LOG_TX, "[2026/03/04 05:06:07.007]T: a\rb"},
      {"", LOG_NOTE, "[2026/03/04 05:06:07.007] \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogBook book(FixedTime);
    book.AddLine(c.text, kBrown, c.level);
    ASSERT_EQ(book.Size(), 1u);
    EXPECT_EQ(book.Lines()[0].text, c.line);
    EXPECT_EQ(book.Lines()[0].colour, kBrown);
  }
}

TEST(LogBook, TimeStampFieldsAreZeroPadded) {
  EXPECT_EQ(FormatTimeStamp({2026, 12, 31, 23, 59, 58, 999}), "[2026/12/31 23:59:58.999]");
  // The year is padded to four digits and the milliseconds to three, so 987 gives 0987 and 60
  // gives .060.
  EXPECT_EQ(FormatTimeStamp({987, 1, 2, 3, 4, 5, 60}), "[0987/01/02 03:04:05.060]");
}

TEST(LogBook, ALineWithoutItsOwnEndLetsTheNextOneContinueOnIt) {
  LogBook book(FixedTime);
  book.AddLine("a\rb", kBlack, LOG_NOTE);
  book.AddLine("next", kRed, LOG_NOTE);
  // Text() joins the lines with nothing between them, so a line lacking its own end runs straight
  // into the next stamp.
  EXPECT_EQ(book.Text(),
            "[2026/03/04 05:06:07.007] a\rb[2026/03/04 05:06:07.007] next\n");
}

TEST(LogFile, EveryEntryIsALineOfItsOwn) {
  test::TempDir dir;
  const std::string path = dir / "log.txt";
  {
    LogBook book(FixedTime);
    // Declared after the book, the file is destroyed before it. The block ends before the path is
    // read back, so the test sees what is there once the log is finished.
    LogFile file(path, LogFile::Mode::kReplace);
    book.Subscribe(file);
    // Unlike the book, the file holds only LF line ends: a final CR or CRLF becomes one LF, a CR
    // inside the text becomes an LF as well, and an entry with no end gets one.
    book.AddLine("Change Baud rate 115200 -> 460800\r", kRed, LOG_NOTE);
    book.AddLine("a\rb", kBlack, LOG_NOTE);
    book.AddLine("Connection Cable is deleted\r\n", kRed, LOG_NOTE);
    book.AddLine("last", kBlack, LOG_NOTE);
  }
  std::ifstream in(path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text,
            "[2026/03/04 05:06:07.007] Change Baud rate 115200 -> 460800\n"
            "[2026/03/04 05:06:07.007] a\nb\n"
            "[2026/03/04 05:06:07.007] Connection Cable is deleted\n"
            "[2026/03/04 05:06:07.007] last\n");
}

// A log file is never written through a name someone else planted: a run as root with
// a log folder another user can write must not overwrite a file the link points at.
TEST(LogFile, ANamePlantedByAnotherIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    LogFile::Mode mode;
    const char* planted;  // "link": a symbolic link to a precious file; "hardlink": a second
                          // name of it; "file": a file of the user's; nullptr: nothing
    bool ok;
    const char* written_as;  // the file name the log went to
  } cases[] = {
      {"--log: a new name", LogFile::Mode::kReplace, nullptr, true, "h.log"},
      {"--log: the user's own file is emptied", LogFile::Mode::kReplace, "file", true, "h.log"},
      {"--log: another user's symbolic link is refused", LogFile::Mode::kReplace, "link", false, nullptr},
      {"--log: a second name of another file is refused", LogFile::Mode::kReplace, "hardlink", false, nullptr},
      {"station: a new name", LogFile::Mode::kNew, nullptr, true, "h.log"},
      {"station: a taken name gets a number", LogFile::Mode::kNew, "file", true, "h-2.log"},
      {"station: a planted link is passed by", LogFile::Mode::kNew, "link", true, "h-2.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string precious = dir / "precious";
    std::ofstream(precious) << "keep me";
    const std::string path = dir / "h.log";
    // A std::string must not be built from a null pointer, so the case with nothing planted is
    // mapped first.
    const std::string planted = c.planted == nullptr ? "" : c.planted;
    if (planted == "link") {
      ASSERT_EQ(symlink(precious.c_str(), path.c_str()), 0);
      // Planted by someone else: only root can make a link another user's.
      if (geteuid() != 0) continue;
      // lchown changes the owner of the link itself; chown would follow it and change the precious
      // file instead.
      ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    }
    if (planted == "hardlink") {
      // Both names now lead to the same file contents, so emptying h.log would empty the precious
      // file too, with no symbolic link to give it away.
      ASSERT_EQ(link(precious.c_str(), path.c_str()), 0);
    }
    if (planted == "file") std::ofstream(path) << "old lines";
    {
      LogBook book(FixedTime);
      LogFile file(path, c.mode);
      EXPECT_EQ(file.ok(), c.ok) << file.error();
      if (file.ok()) {
        // path() tells the name really used, which differs from the one asked for when kNew finds
        // it taken: h.log becomes h-2.log.
        EXPECT_EQ(file.path(), dir / c.written_as);
        book.Subscribe(file);
        book.AddLine("line", kBlack, LOG_NOTE);
      } else {
        EXPECT_FALSE(file.error().empty());
      }
    }
    std::ifstream in(precious);
    // Checked for refused and accepted cases alike: neither outcome may touch the precious file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    if (c.written_as != nullptr) {
      std::ifstream log(dir / c.written_as);
      // Comparing the whole content also shows that kReplace removed "old lines" rather than
      // appending after them.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "[2026/03/04 05:06:07.007] line\n");
    }
  }
}

// A log on standard error or into a pipe, through the system's own link.
TEST(LogFile, TheSystemsOwnLinksToATerminalOrAPipeTakeTheLog) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  {
    LogBook book(FixedTime);
    // Opening this name gives a further descriptor on the pipe's write end, so the original one
    // still has to be closed separately.
    LogFile file("/proc/self/fd/" + std::to_string(pipe_fds[1]), LogFile::Mode::kReplace);
    ASSERT_TRUE(file.ok()) << file.error();
    book.Subscribe(file);
    book.AddLine("to the pipe", kBlack, LOG_NOTE);
  }
  // With the write ends closed, a read from an empty pipe returns 0 at once, so a lost line fails
  // the test instead of blocking it.
  close(pipe_fds[1]);
  // The zeroed buffer and the byte held back from read keep the text terminated for the string
  // comparison.
  char text[64] = {};
  ASSERT_GT(read(pipe_fds[0], text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "[2026/03/04 05:06:07.007] to the pipe\n");
  close(pipe_fds[0]);
}

TEST(LogBook, ObserversGetWhatIsThereThenEachNewLineAndTheClearing) {
  struct Observer : LogObserver {
    std::vector<std::uint64_t> seqs;
    int cleared = 0;
    void OnLogLine(const LogLine& line) override { seqs.push_back(line.seq); }
    void OnLogCleared() override { ++cleared; }
  } observer;
  LogBook book(FixedTime);
  book.AddLine("one", kBlack, LOG_NOTE);
  // Subscribing hands over "one" (seq 1) before "two" (seq 2) is added. "three" comes after
  // Unsubscribe and must not show up.
  const int id = book.Subscribe(observer);
  book.AddLine("two", kBlack, LOG_NOTE);
  book.Clear();
  EXPECT_EQ(book.Size(), 0u);
  book.Unsubscribe(id);
  book.AddLine("three", kBlack, LOG_NOTE);
  EXPECT_EQ(observer.seqs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(observer.cleared, 1);
}

// The lines' texts without their time stamps.
std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines)
    texts.push_back(line.text.substr(FormatTimeStamp(FixedTime()).size()));
  return texts;
}

TEST(LogBook, ALongLogKeepsTheLatestLinesWithinItsBudgetAndSaysSoOnce) {
  struct Observer : LogObserver {
    std::vector<LogLine> lines;
    void OnLogLine(const LogLine& line) override { lines.push_back(line); }
  } live, late;
  const std::string note = " older log lines dropped (only the latest 3 are kept)\n";
  // The limit of 3 counts log lines only. The note comes on top, so a full book has a Size() of 4.
  LogBook book(FixedTime, 3);
  book.Subscribe(live);
  auto add = [&book](int from, int to) {
    for (int i = from; i < to; ++i) book.AddLine("line " + std::to_string(i), kBlue, LOG_RX);
  };

  // The note follows the line that made the first one go, and stays while the lines
  // before it go; then it leads.
  add(0, 4);
  EXPECT_EQ(Texts(book.Lines()),
            (std::vector<std::string>{"R: line 1\n", "R: line 2\n", "R: line 3\n", note}));
  add(4, 5);
  EXPECT_EQ(Texts(book.Lines()),
            (std::vector<std::string>{"R: line 2\n", "R: line 3\n", note, "R: line 4\n"}));
  add(5, 1000);
  const auto kept = book.Lines();
  EXPECT_EQ(Texts(kept),
            (std::vector<std::string>{note, "R: line 997\n", "R: line 998\n", "R: line 999\n"}));
  EXPECT_EQ(kept[0].colour, kBlack);
  EXPECT_EQ(kept[0].level, LOG_NOTE);
  EXPECT_EQ(book.Text().size(), kept[0].text.size() + 3 * kept[1].text.size());

  // Whoever was there saw every line and the note once, in order; whoever comes later
  // is handed what is kept.
  ASSERT_EQ(live.lines.size(), 1001u);
  EXPECT_EQ(Texts(live.lines)[4], note);
  // The note takes a sequence number of its own, so 1000 lines and one note run on without a gap.
  for (std::size_t i = 1; i < live.lines.size(); ++i) {
    EXPECT_EQ(live.lines[i].seq, live.lines[i - 1].seq + 1);
  }
  book.Subscribe(late);
  EXPECT_EQ(Texts(late.lines), Texts(kept));

  // Cleared, the book starts over, and says so again when it overflows again.
  book.Clear();
  EXPECT_EQ(book.Size(), 0u);
  add(0, 4);
  EXPECT_EQ(Texts(book.Lines()).back(), note);
  EXPECT_EQ(book.Size(), 4u);
}

// A window that appends log messages to a book, as the worker's handlers do.
class Appender final : public Window {
 public:
  Appender(MessageLoop& loop, LogBook& book) : Window(loop), book_(book) {}
  // Destroys the window while book_ and this class's WindowProc still exist; in the base
  // destructor both would already be gone.
  ~Appender() override { DestroyWindow(); }

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override {
    const int level = msg == WM_USER_LOG_TX ? LOG_TX : msg == WM_USER_LOG_RX ? LOG_RX : LOG_NOTE;
    // wparam carries the address of the sender's string, not a copy. It can be read here because
    // the sender waits until this handler returns.
    book_.AddLine(*reinterpret_cast<const std::string*>(wparam), static_cast<Colour>(lparam),
                  level);
    // A send to a destroyed window yields 0, so a nonzero answer sets a line that was handled
    // apart from one that was lost.
    return 1;
  }

 private:
  LogBook& book_;
};

TEST(LogSink, DeliversEachLevelToItsMessageAndDropsUnknownLevels) {
  MessageLoop loop;
  LogBook book(FixedTime);
  Appender worker(loop, book);
  test::RecordingFrontEnd front;
  // The sink is used on the loop's own thread, where a send calls the handler directly, so the
  // lines arrive without running the loop.
  LogSink sink(worker.hwnd(), &front);

  sink.WriteLog("sent", LOG_TX, kBrown);
  sink.WriteLog("got", LOG_RX, kBlue);
  sink.WriteLog("note", LOG_NOTE, kAmber);
  // Levels 0 and 4 leave no line in the book and raise no box either: they are dropped silently.
  sink.WriteLog("level 0", 0, kRed);
  sink.WriteLog("level 4", 4, kRed);

  const auto lines = book.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[2026/03/04 05:06:07.007]T: sent\n");
  EXPECT_EQ(lines[0].colour, kBrown);
  EXPECT_EQ(lines[1].text, "[2026/03/04 05:06:07.007]R: got\n");
  EXPECT_EQ(lines[1].colour, kBlue);
  EXPECT_EQ(lines[2].text, "[2026/03/04 05:06:07.007] note\n");
  EXPECT_EQ(lines[2].colour, kAmber);
  EXPECT_TRUE(front.boxes().empty());
}

TEST(LogSink, AFailedDeliveryIsReportedInABoxAndTheCallerGoesOn) {
  test::RecordingFrontEnd front;
  Hwnd gone;
  {
    MessageLoop loop;
    LogBook book;
    Appender worker(loop, book);
    // The handle is a plain value that outlives its window, so the sink below sends to a window
    // that is already destroyed.
    gone = worker.hwnd();
  }
  LogSink(gone, &front).WriteLog("lost", LOG_NOTE, kBlack);
  ASSERT_EQ(front.boxes().size(), 1u);
  EXPECT_EQ(front.boxes()[0].text, "SendMessage fail");
}

TEST(LogSink, LinesFromOtherThreadsAreAppendedInCallOrderBeforeTheCallReturns) {
  MessageLoop loop;
  LogBook book(FixedTime);
  Appender worker(loop, book);
  LogSink sink(worker.hwnd(), nullptr);
  std::atomic<int> written{0};
  std::thread port([&] {
    for (int i = 0; i < 50; ++i) {
      sink.WriteLog("line " + std::to_string(i), LOG_NOTE, kRed);
      // Synchronous: the line is in the book by the time WriteLog returns.
      EXPECT_EQ(book.Size(), static_cast<std::size_t>(i + 1));
      // Counted after WriteLog returns, so the main thread keeps running the loop until the last
      // send is answered. Stopping sooner would leave the sender waiting and join() hanging.
      ++written;
    }
  });
  while (written < 50) loop.RunUntilIdle();
  port.join();
  const auto lines = book.Lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)].text,
              "[2026/03/04 05:06:07.007] line " + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace qv
