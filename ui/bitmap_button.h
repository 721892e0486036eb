// CBitmapButton: a button drawn from four pictures: pressed, focused, disabled and
// normal, chosen in that order of precedence.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace qv::ui {

class CBitmapButton final : public QAbstractButton {
 public:
  // Loads ":/artwork/<stem>_u.png", "_d", "_f" and "_x"; the button takes the size
  // of the normal picture.
  CBitmapButton(const QString& stem, const QString& text, QWidget* parent);

  // Which picture a paint uses now: 'D', 'F', 'X' or 'U'.
  char State() const;
  QSize sizeHint() const override { return normal_.size(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPixmap normal_, down_, focus_, disabled_;
};

}  // namespace qv::ui
