// CViewDialog: what to do after a completed upgrade: upgrade another phone, or exit.
#pragma once

#include <QDialog>

namespace qv::ui {

class CViewDialog final : public QDialog {
 public:
  explicit CViewDialog(QWidget* parent = nullptr);
};

}  // namespace qv::ui
