// Boxes and dialogs answered as a test says, and remembered.
#pragma once

#include <QStringList>
#include <vector>

#include "ui/dialogs.h"

namespace qv {

// Answers the window's boxes without waiting for a click: questions return at once with the value
// of a public field, while messages, question texts, save suggestions and the number of end
// dialogs are kept. A test sets the answers before the window asks and reads the records
// afterwards.
class FakeDialogs final : public ui::Dialogs {
 public:
  struct Box {
    QString text, caption;
    ui::Icon icon;
    bool on_top;
  };
  void Message(QWidget*, const QString& text, const QString& caption, ui::Icon icon,
               bool on_top) override {
    boxes.push_back({text, caption, icon, on_top});
  }
  bool OkCancel(QWidget*, const QString& text, const QString&, ui::Icon) override {
    // Shared with YesNo, so the list holds both kinds of question in the order asked.
    asked.push_back(text);
    return ok;
  }
  bool YesNo(QWidget*, const QString& text, const QString&, ui::Icon, bool) override {
    asked.push_back(text);
    return yes;
  }
  int UpgradeEnd(QWidget*) override {
    ++end_dialogs;
    return end_answer;
  }
  std::optional<QString> OpenImage(QWidget*, const QString&, const QString&) override {
    return open_path;
  }
  std::optional<QString> SaveLogFile(QWidget*, const QString& suggested) override {
    save_suggestions.push_back(suggested);
    return save_path;
  }
  void About(QWidget*) override {}

  std::vector<Box> boxes;
  QStringList asked;
  bool ok = true, yes = true;
  int end_answer = 1;
  int end_dialogs = 0;
  // Left unset, it makes OpenImage return nullopt: no file chosen.
  std::optional<QString> open_path;
  std::optional<QString> save_path;  // the save dialog's answer
  QStringList save_suggestions;
};

}  // namespace qv
