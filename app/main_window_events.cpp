// The main window's own events: painting, its size, the keys and drops it takes
// before its controls, the mouse over the web-link area, and closing.
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>

#include "app/main_window.h"
#include "app/qt_text.h"

namespace qv {

void CVENTRA_UPGRADERDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (background_.isNull()) return;
  p.drawPixmap(0, 0, background_);
  // Rows below the picture (a window manager without a frame gives the client the
  // whole height) show the picture's bottom mirrored, so it ends without a seam.
  for (int y = background_.height(); y < height(); y += background_.height()) {
    const int rows = std::min(background_.height(), height() - y);
    p.drawPixmap(QRect(0, y, width(), rows),
                 background_.copy(0, background_.height() - rows, background_.width(), rows)
                     .transformed(QTransform::fromScale(1, -1)));
  }
}

void CVENTRA_UPGRADERDlg::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FitFrame();
  // The window manager may add its frame only after the window has been mapped.
  QTimer::singleShot(200, this, [this] { FitFrame(); });
}

void CVENTRA_UPGRADERDlg::FitFrame() {
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  setFixedSize(650 - frame.left() - frame.right(), 480 - frame.top() - frame.bottom());
}

bool CVENTRA_UPGRADERDlg::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ShortcutOverride: {
      // Unclaimed, the key goes on to the window's accelerators.
      auto* key = static_cast<QKeyEvent*>(event);
      const QKeySequence pressed(key->keyCombination());
      if (std::find(accelerators_.begin(), accelerators_.end(), pressed) != accelerators_.end()) {
        event->ignore();
        return true;
      }
      break;
    }
    case QEvent::DragEnter:
      dragEnterEvent(static_cast<QDragEnterEvent*>(event));
      return true;
    case QEvent::DragMove:
      static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
      return true;
    case QEvent::Drop:
      dropEvent(static_cast<QDropEvent*>(event));
      return true;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void CVENTRA_UPGRADERDlg::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();  // the window closes once the worker has ended
  request_exit();
}

void CVENTRA_UPGRADERDlg::keyPressEvent(QKeyEvent* event) {
  // Enter and Esc never end the window.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CVENTRA_UPGRADERDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CVENTRA_UPGRADERDlg::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  DropFiles(paths);
  event->acceptProposedAction();
}

void CVENTRA_UPGRADERDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && link_area_.contains(event->position().toPoint())) {
    link_pressed_ = true;
  }
  QWidget::mousePressEvent(event);
}

void CVENTRA_UPGRADERDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && link_pressed_ &&
      link_area_.contains(event->position().toPoint())) {
    link_pressed_ = false;
    if (const auto url = profile_.GetString("LINK", "URL"); url && !url->empty()) {
      QDesktopServices::openUrl(QUrl(Q(*url)));
    }
  } else {
    link_pressed_ = false;
  }
  QWidget::mouseReleaseEvent(event);
}

void CVENTRA_UPGRADERDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The window's menu: where a user looks for what the picture has no room for.
  QMenu menu(this);
  menu.addAction("About " + Str(177), this, [this] { dialogs_.About(this); });
  menu.addAction(QString::fromUtf8("Save log\u2026"), this, [this] { SaveLog(); });
  menu.exec(event->globalPos());
}

}  // namespace qv
