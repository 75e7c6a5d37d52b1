/*
 * Draws the text twice, the shifted copy first, so that the text proper lies over it.
 */
#include "app/shadow_label.h"

#include <QPainter>

void ShadowLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const int flags = static_cast<int>(alignment()) | Qt::TextSingleLine;
  painter.setPen(palette().color(QPalette::Light));
  painter.drawText(area.translated(-1, -1), flags, text());
  // An enabled label keeps the active colour even while its window is inactive.
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(area, flags, text());
}
