/*
 * Shows the program's message boxes and file choosers and turns their outcome into plain values: a
 * bool, a number or an optional path. Each call builds its dialog on the stack and blocks in
 * exec() until the user closes it, so the choice is read before the dialog is destroyed.
 */
#include "ui/dialogs.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "res/string_table.h"
#include "ui/view_dialog.h"

namespace qv::ui {
namespace {

QMessageBox::Icon ToQt(Icon icon) {
  switch (icon) {
    case Icon::kInformation: return QMessageBox::Information;
    case Icon::kWarning: return QMessageBox::Warning;
    case Icon::kError: return QMessageBox::Critical;
    case Icon::kQuestion: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

// The size is passed along with the data, so the UTF-8 text need not end in a zero byte.
QString Str(int id) { return QString::fromUtf8(LoadString(id).data(), static_cast<int>(LoadString(id).size())); }

}  // namespace

void WidgetDialogs::Message(QWidget* parent, const QString& text, const QString& caption, Icon icon,
                            bool on_top) {
  QMessageBox box(ToQt(icon), caption, text, QMessageBox::Ok, parent);
  if (on_top) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

bool WidgetDialogs::OkCancel(QWidget* parent, const QString& text, const QString& caption, Icon icon) {
  QMessageBox box(ToQt(icon), caption, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
  // Closing the box or pressing Escape counts as Cancel and gives false.
  return box.exec() == QMessageBox::Ok;
}

bool WidgetDialogs::YesNo(QWidget* parent, const QString& text, const QString& caption, Icon icon,
                          bool on_top) {
  QMessageBox box(ToQt(icon), caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  if (on_top) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  return box.exec() == QMessageBox::Yes;
}

int WidgetDialogs::UpgradeEnd(QWidget* parent) {
  CViewDialog dialog(parent);
  // Any result other than 1, a dismissed dialog included, is reported as 2.
  return dialog.exec() == 1 ? 1 : 2;
}

std::optional<QString> WidgetDialogs::OpenImage(QWidget* parent, const QString& start,
                                                const QString& default_suffix) {
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDefaultSuffix(default_suffix);
  dialog.setNameFilters({"Marlune QV Software Binary (*.stf)", "Marlune QV Software Binary (*.bin)"});
  // The start path names a file, so only its folder is used; an empty one leaves the dialog's own
  // folder in place.
  if (!start.isEmpty()) dialog.setDirectory(QFileInfo(start).absolutePath());
  // An accepted dialog is still checked for an empty selection, because front() needs at least one
  // entry.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front();
}

std::optional<QString> WidgetDialogs::SaveLogFile(QWidget* parent, const QString& suggested) {
  QFileDialog dialog(parent, "Save log");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // A name typed without an extension gets this one: "run1" becomes "run1.txt".
  dialog.setDefaultSuffix("txt");
  dialog.setNameFilters({"Text files (*.txt)", "All files (*)"});
  // The suggestion is split in two: its folder is opened first, then its bare file name is filled
  // in.
  dialog.setDirectory(QFileInfo(suggested).absolutePath());
  dialog.selectFile(QFileInfo(suggested).fileName());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front();
}

void WidgetDialogs::About(QWidget* parent) {
  QMessageBox box(parent);
  box.setWindowTitle("About " + Str(177) + " ");
  box.setIconPixmap(QPixmap(":/artwork/icon_48.png"));
  box.setText(Str(177) + " Version (v1.7.0) ");
  box.setInformativeText(Str(176));
  box.exec();
}

}  // namespace qv::ui
