// CATLog: the log window. It shows the log book's lines, each in its colour, and
// keeps up with thousands of lines: lines arrive on the worker's thread and are
// added in batches on the GUI thread. It holds no more lines than the book keeps, and
// follows new lines only while the reader is at the end.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <mutex>
#include <vector>

#include "log/log_book.h"

class QPlainTextEdit;
class QMenu;

namespace qv::ui {

class CATLog final : public QDialog, public LogObserver {
 public:
  // `hide_request` is what "&Exit" and Esc do: ask the worker to toggle the window.
  CATLog(LogBook& book, std::function<void()> hide_request, QWidget* parent = nullptr);
  ~CATLog() override;

  // LogObserver, on any thread.
  void OnLogLine(const LogLine& line) override;
  void OnLogCleared() override;

  // Adds what has arrived; the timer calls it, tests may too.
  void Flush();
  // "&Clean": empties the log book, and with it the view.
  void Clean();
  // Writes the lines into `path` (made, or replaced when it is a file of the user's own;
  // never through another user's link). false with the reason in `why` when it cannot.
  bool SaveTo(const QString& path, QString* why = nullptr);
  // The name the save dialogs offer: time-stamped, in the home folder.
  static QString SuggestedFileName();
  QString PlainText() const;
  QPlainTextEdit* view() const { return text_; }
  QMenu* menu() const { return menu_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  // A right-click over the text shows this window's menu, not the text's own.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  LogBook& book_;
  int subscription_ = 0;
  std::function<void()> hide_request_;
  QPlainTextEdit* text_;
  QMenu* menu_;
  QTimer flush_timer_;
  // Whether the last lines added were followed, and where the view was left then.
  bool followed_ = true;
  int left_at_ = 0;
  std::mutex mu_;
  std::vector<LogLine> pending_;
  bool cleared_ = false;  // the book was cleared: so is the view, at the next Flush
};

}  // namespace qv::ui
