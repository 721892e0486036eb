/*
 * Lays out a short message above two buttons and reports the clicked one through the dialog's
 * result code.
 */
#include "ui/view_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "res/string_table.h"

namespace qv::ui {

CViewDialog::CViewDialog(QWidget* parent) : QDialog(parent) {
  const std::string_view title = LoadString(177);
  // A string_view need not end in a null, so its size goes along.
  setWindowTitle(QString::fromUtf8(title.data(), static_cast<int>(title.size())) + "  ");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("You can exit or upgrade another phone now.", this));
  auto* row = new QHBoxLayout;
  auto* upgrade = new QPushButton("&Upgrade", this);
  auto* exit = new QPushButton("Exit", this);
  upgrade->setDefault(true);
  row->addStretch();
  row->addWidget(upgrade);
  row->addWidget(exit);
  layout->addLayout(row);
  // 1 and 2 are the numbers Dialogs::UpgradeEnd names; Esc gives QDialog's 0, which is neither.
  connect(upgrade, &QPushButton::clicked, this, [this] { done(1); });
  connect(exit, &QPushButton::clicked, this, [this] { done(2); });
}

}  // namespace qv::ui
