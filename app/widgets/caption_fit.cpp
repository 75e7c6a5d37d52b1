#include "app/widgets/caption_fit.h"

#include <QCheckBox>
#include <QLabel>
#include <QStyle>
#include <algorithm>
#include <vector>

namespace {

// Narrower and narrower versions of face, in the order they are tried.
std::vector<QFont> Candidates(const QFont& face) {
  std::vector<QFont> fonts{face};
  for (int stretch : {87, 75}) {
    QFont condensed = face;
    condensed.setStretch(stretch);
    fonts.push_back(condensed);
  }
  for (double points : {7.5, 7.0, 6.5, 6.0}) {
    if (points >= face.pointSizeF()) continue;
    QFont smaller = fonts.back();
    smaller.setPointSizeF(points);
    fonts.push_back(smaller);
  }
  return fonts;
}

// The width control needs to show its caption whole in its current font:
// the text's advance, and for a check box the style's indicator and the
// spacing after it (or the style's own size hint, when that is wider).
int CaptionWidth(const QWidget* control) {
  const QFontMetrics metrics = control->fontMetrics();
  if (const auto* box = qobject_cast<const QCheckBox*>(control)) {
    const QStyle* style = box->style();
    const int own = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                    style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) +
                    metrics.horizontalAdvance(box->text());
    return std::max(own, box->sizeHint().width());
  }
  if (const auto* label = qobject_cast<const QLabel*>(control)) {
    const QMargins margins = label->contentsMargins();
    const int own = metrics.horizontalAdvance(label->text()) + margins.left() + margins.right() + 2 * label->margin();
    return std::max(own, label->sizeHint().width());
  }
  return control->sizeHint().width();
}

}  // namespace

void FitCaptions(QWidget* window, const QFont& face, std::initializer_list<CaptionRoom> rooms) {
  auto everyCaptionFits = [&rooms] {
    return std::all_of(rooms.begin(), rooms.end(),
                       [](const CaptionRoom& room) { return CaptionWidth(room.control) <= room.widest; });
  };
  // The controls take the window's font; the last candidate stays even if
  // something still does not fit.
  for (const QFont& font : Candidates(face)) {
    window->setFont(font);
    if (everyCaptionFits()) break;
  }
  for (const CaptionRoom& room : rooms) {
    QWidget* control = room.control;
    const int width = std::max(control->width(), std::min(room.widest, CaptionWidth(control)));
    control->resize(width, control->height());
  }
}
