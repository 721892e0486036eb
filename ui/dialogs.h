// The boxes and dialogs the main window shows, behind one interface, so that tests
// can answer them as a user would.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace qv::ui {

enum class Icon { kNone, kInformation, kWarning, kError, kQuestion };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An OK box; `on_top` keeps it above other windows.
  virtual void Message(QWidget* parent, const QString& text, const QString& caption, Icon icon,
                       bool on_top) = 0;
  // OK / Cancel: true for OK.
  virtual bool OkCancel(QWidget* parent, const QString& text, const QString& caption, Icon icon) = 0;
  // Yes / No: true for Yes.
  virtual bool YesNo(QWidget* parent, const QString& text, const QString& caption, Icon icon,
                     bool on_top) = 0;
  // The end-of-upgrade dialog: 1 "&Upgrade", 2 "Exit".
  virtual int UpgradeEnd(QWidget* parent) = 0;
  // The open-file dialog; nothing when cancelled. `default_suffix` is added to a name
  // typed without one (none when empty).
  virtual std::optional<QString> OpenImage(QWidget* parent, const QString& start,
                                           const QString& default_suffix) = 0;
  // The save dialog for the log, offering `suggested`; nothing when cancelled. A file
  // that exists is replaced only when the user agrees.
  virtual std::optional<QString> SaveLogFile(QWidget* parent, const QString& suggested) = 0;
  virtual void About(QWidget* parent) = 0;
};

// The real boxes and dialogs.
class WidgetDialogs final : public Dialogs {
 public:
  void Message(QWidget* parent, const QString& text, const QString& caption, Icon icon,
               bool on_top) override;
  bool OkCancel(QWidget* parent, const QString& text, const QString& caption, Icon icon) override;
  bool YesNo(QWidget* parent, const QString& text, const QString& caption, Icon icon,
             bool on_top) override;
  int UpgradeEnd(QWidget* parent) override;
  std::optional<QString> OpenImage(QWidget* parent, const QString& start,
                                   const QString& default_suffix) override;
  std::optional<QString> SaveLogFile(QWidget* parent, const QString& suggested) override;
  void About(QWidget* parent) override;
};

}  // namespace qv::ui
