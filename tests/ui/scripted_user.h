// A person in front of the real window: answers the real boxes and dialogs as they
// come up, by clicking their buttons, and remembers what they said.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>

#include "ui/view_dialog.h"

namespace qv::test {

class ScriptedUser {
 public:
  struct Seen {
    QString text;
    QMessageBox::Icon icon;
    bool main_window_visible;  // the main window was on the screen when the box came
  };

  explicit ScriptedUser(QWidget*& main_window) : main_window_(main_window) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }

  // The answers: the file chosen in the open dialog, the end dialog's button per
  // upgrade ("&Upgrade" or "Exit"), and Yes / No and OK / Cancel for the questions.
  QString file;
  std::deque<QString> end_answers;
  bool yes = true;
  bool ok = true;

  // Called when an end dialog comes up, before it is answered.
  std::function<void()> on_end_dialog;

  std::vector<Seen> boxes;
  int end_dialogs = 0;
  // The suffix each open dialog adds to a name typed without one.
  QStringList default_suffixes;

  bool Saw(const QString& text) const {
    for (const auto& b : boxes) {
      if (b.text == text) return true;
    }
    return false;
  }

 private:
  void Look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back({box->text(), box->icon(), main_window_ != nullptr && main_window_->isVisible()});
      QAbstractButton* button = box->button(QMessageBox::Ok);
      if (box->button(QMessageBox::Yes) != nullptr) button = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
      if (box->button(QMessageBox::Cancel) != nullptr && !ok) button = box->button(QMessageBox::Cancel);
      if (button != nullptr) button->click();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      default_suffixes.push_back(dialog->defaultSuffix());
      // The whole path typed into the name field, then Open. (Picking it in the list
      // would depend on the dialog's folder listing, which runs on a thread of its own
      // and starts over whenever the folder it shows changes.)
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) {
        name->setText(file);
      } else {
        dialog->selectFile(file);
      }
      static_cast<QDialog*>(dialog)->accept();  // as the dialog's Open button does
    } else if (dynamic_cast<ui::CViewDialog*>(modal) != nullptr) {
      if (end_answers.empty()) return;  // the test has not decided yet
      if (on_end_dialog) on_end_dialog();
      const QString answer = end_answers.front();
      end_answers.pop_front();
      ++end_dialogs;
      for (auto* button : modal->findChildren<QPushButton*>()) {
        if (button->text() == answer) {
          button->click();
          break;
        }
      }
    }
  }

  QWidget*& main_window_;
  QTimer timer_;
};

}  // namespace qv::test
