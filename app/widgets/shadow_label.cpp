/*
 * Paints a label's text over a copy of itself one pixel up and to the left, which looks engraved.
 * The palette decides at each paint whether that copy is drawn, by comparing luminance and
 * contrast.
 */
#include "app/widgets/shadow_label.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// Relative luminance of an sRGB colour, as WCAG 2 defines it for contrast.
double Luminance(const QColor& colour) {
  auto linear = [](float channel) {
    const double c = channel;
    // A channel of 0.5 gives about 0.214, so mid grey counts as much darker than half.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const QColor rgb = colour.toRgb();
  return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// WCAG 2 contrast ratio, 1 (none) to 21 (black on white).
double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  // The larger luminance goes on top, so the order of the arguments does not matter.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

std::optional<QColor> EngravingShadow(const QPalette& palette, QPalette::ColorGroup group) {
  const QColor window = palette.color(group, QPalette::Window);
  const QColor text = palette.color(group, QPalette::WindowText);
  const QColor light = palette.color(group, QPalette::Light);
  const bool darkText = Luminance(text) < Luminance(window);
  // With black text on a window of luminance 0.8, a white Light gives 1.05 / 0.85, about 1.2,
  // against 17 for the text: the shadow is drawn.
  const bool quieterThanText = Contrast(light, window) < Contrast(text, window);
  if (darkText && quieterThanText) return light;
  return std::nullopt;
}

void ShadowLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const int flags = static_cast<int>(alignment()) | Qt::TextSingleLine;
  const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
  if (const std::optional<QColor> shadow = EngravingShadow(palette(), group)) {
    painter.setPen(*shadow);
    // Drawn before the text, which must cover it where the two overlap.
    painter.drawText(area.translated(-1, -1), flags, text());
  }
  painter.setPen(palette().color(group, QPalette::WindowText));
  painter.drawText(area, flags, text());
}
