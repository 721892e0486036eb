// CAdmComSetup: the port setup dialog (development mode): a port and a baud rate.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QStringList>

namespace qv::ui {

class CAdmComSetup final : public QDialog {
 public:
  // `ports` in the order list_serial_ports gives them; `port_text` and `baud_text`
  // select the last equal entry (the first entry when none is equal).
  CAdmComSetup(const QStringList& ports, const QString& port_text, const QString& baud_text,
               QWidget* parent = nullptr);

  QString port_text() const { return port_->currentText(); }
  QString baud_text() const { return baud_->currentText(); }

 private:
  QComboBox* port_;
  QComboBox* baud_;
};

}  // namespace qv::ui
