/*
 * Paints a button from one of four pictures loaded at construction; State() picks one at each
 * paint, and a plain labelled rectangle stands in when the normal picture is null.
 */
#include "ui/bitmap_button.h"

#include <QPainter>

namespace qv::ui {

CBitmapButton::CBitmapButton(const QString& stem, const QString& text, QWidget* parent)
    : QAbstractButton(parent),
      normal_(":/artwork/" + stem + "_u.png"),
      down_(":/artwork/" + stem + "_d.png"),
      focus_(":/artwork/" + stem + "_f.png"),
      disabled_(":/artwork/" + stem + "_x.png") {
  setText(text);  // for accessibility and tests; the picture carries the label
  setFocusPolicy(Qt::StrongFocus);
  resize(normal_.isNull() ? QSize(79, 25) : normal_.size());
}

char CBitmapButton::State() const {
  // A state whose picture did not load is passed over, so a pressed button without its "_d"
  // picture can still show the focused one, and 'U' remains when nothing else fits.
  if (isDown() && !down_.isNull()) return 'D';
  if (hasFocus() && !focus_.isNull()) return 'F';
  if (!isEnabled() && !disabled_.isNull()) return 'X';
  return 'U';
}

void CBitmapButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const char state = State();
  const QPixmap& picture =
      state == 'D' ? down_ : state == 'F' ? focus_ : state == 'X' ? disabled_ : normal_;
  if (!picture.isNull()) {
    p.drawPixmap(0, 0, picture);
  } else {
    p.fillRect(rect(), isEnabled() ? QColor(0x2b, 0x5d, 0x8c) : QColor(0x80, 0x80, 0x80));
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, text());
  }
}

}  // namespace qv::ui
