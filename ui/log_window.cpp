#include "ui/log_window.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/regular_file.h"

namespace qv::ui {

CATLog::CATLog(LogBook& book, std::function<void()> hide_request, QWidget* parent)
    : QDialog(parent), book_(book), hide_request_(std::move(hide_request)) {
  setWindowTitle("Dialog");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowMinimizeButtonHint);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setUndoRedoEnabled(false);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFont("DejaVu Sans Mono", 8));
  // As many lines as the book keeps, its note about dropped ones, and the empty line
  // the next one starts on.
  text_->setMaximumBlockCount(
      static_cast<int>(std::min<std::size_t>(book_.budget() + 2, std::numeric_limits<int>::max())));
  auto* bar = new QMenuBar(this);
  menu_ = bar->addMenu("Menu");
  menu_->addAction("&Clean", this, [this] { Clean(); });
  menu_->addAction("&Exit", this, [this] { hide_request_(); });
  menu_->addAction("&Save...", this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, "Save the log", SuggestedFileName());
    QString why;
    if (!path.isEmpty() && !SaveTo(path, &why)) {
      QMessageBox::warning(this, "Save the log", why);
    }
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setMenuBar(bar);
  layout->addWidget(text_);
  setGeometry(0, 200, 400, 700);
  text_->installEventFilter(this);
  text_->viewport()->installEventFilter(this);

  flush_timer_.setInterval(50);
  connect(&flush_timer_, &QTimer::timeout, this, [this] { Flush(); });
  flush_timer_.start();
  subscription_ = book_.Subscribe(*this);
}

CATLog::~CATLog() { book_.Unsubscribe(subscription_); }

void CATLog::OnLogLine(const LogLine& line) {
  std::lock_guard lock(mu_);
  pending_.push_back(line);
}

void CATLog::OnLogCleared() {
  std::lock_guard lock(mu_);
  pending_.clear();
  cleared_ = true;
}

void CATLog::Flush() {
  std::vector<LogLine> lines;
  bool cleared = false;
  {
    std::lock_guard lock(mu_);
    lines.swap(pending_);
    cleared = std::exchange(cleared_, false);
  }
  if (cleared) text_->clear();
  if (lines.empty()) return;
  QScrollBar* bar = text_->verticalScrollBar();
  const int top = bar->value();
  // A reader at the end follows the new lines, and so does one who has not moved since
  // the last ones were added there though the end has moved (the window was made
  // smaller, or shown for the first time). The value is the only trace a reader's move
  // leaves: the text's own page steps move the bar without a valueChanged signal.
  const bool follow = top >= bar->maximum() || (followed_ && top == left_at_);
  const int blocks_before = text_->document()->blockCount();
  int blocks_added = 0;
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  for (const LogLine& line : lines) {
    QTextCharFormat format;
    format.setForeground(QColor(line.colour & 0xFF, (line.colour >> 8) & 0xFF, (line.colour >> 16) & 0xFF));
    QString text = QString::fromUtf8(line.text.data(), static_cast<int>(line.text.size()));
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    blocks_added += static_cast<int>(text.count('\n'));
    // A line that ends without a line break lets the next one continue on it.
    const bool ends_line = text.endsWith('\n');
    if (ends_line) text.chop(1);
    cursor.insertText(text, format);
    if (ends_line) cursor.insertBlock();
  }
  cursor.endEditBlock();
  // Lines dropped at the top move everything below them up; a reader who scrolled up
  // keeps the lines he was reading in place.
  const int dropped = blocks_before + blocks_added - text_->document()->blockCount();
  bar->setValue(follow ? bar->maximum() : std::max(0, top - dropped));
  followed_ = follow;
  left_at_ = bar->value();
}

void CATLog::Clean() {
  book_.Clear();
  Flush();
}

QString CATLog::PlainText() const { return text_->toPlainText(); }

bool CATLog::SaveTo(const QString& path, QString* why) {
  Flush();
  const UniqueFd fd = OpenOwnFileForReplace(QFile::encodeName(path).toStdString());
  if (!fd || !WriteAll(fd.get(), (text_->toPlainText() + "\n").toStdString())) {
    if (why != nullptr) {
      *why = QString("The log could not be saved in %1: %2.")
                 .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return false;
  }
  return true;
}

QString CATLog::SuggestedFileName() {
  return QDir::home().filePath(
      "qv-upgrader-log-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") + ".txt");
}

void CATLog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide_request_();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CATLog::contextMenuEvent(QContextMenuEvent* event) { menu_->popup(event->globalPos()); }

bool CATLog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ContextMenu) {
    contextMenuEvent(static_cast<QContextMenuEvent*>(event));
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace qv::ui
