#include "ui/adm_com_setup.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace qv::ui {
namespace {

void Select(QComboBox* box, const QString& text) {
  int index = 0;
  for (int i = 0; i < box->count(); ++i) {
    if (box->itemText(i) == text) index = i;
  }
  box->setCurrentIndex(index);
}

}  // namespace

CAdmComSetup::CAdmComSetup(const QStringList& ports, const QString& port_text,
                           const QString& baud_text, QWidget* parent)
    : QDialog(parent) {
  // No caption text. An empty title would be replaced by the program's name on the
  // way to the window manager, so the caption holds a lone blank.
  setWindowTitle(" ");
  auto* grid = new QGridLayout(this);
  port_ = new QComboBox(this);
  baud_ = new QComboBox(this);
  QString selection = port_text;
  if (selection.startsWith('\\')) selection = selection.mid(4);
  port_->addItems(ports);
  Select(port_, selection);
  baud_->addItems({"115200", "460800"});
  Select(baud_, baud_text);
  grid->addWidget(new QLabel("Port", this), 0, 0);
  grid->addWidget(port_, 0, 1);
  grid->addWidget(new QLabel("Baud", this), 1, 0);
  grid->addWidget(baud_, 1, 1);
  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(QString::fromUtf8("확인"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QString::fromUtf8("취소"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  grid->addWidget(buttons, 2, 0, 1, 2);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The main window stays usable while the port is chosen.
  setWindowModality(Qt::NonModal);
}

}  // namespace qv::ui
