#pragma once
#include <QColor>
#include <QLabel>
#include <QPalette>
#include <optional>

// A label that draws its text with a one-pixel shadow in the highlight colour
// above and to the left of it, the engraved look of the window's captions.
class ShadowLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The colour of the engraving shadow in palette's group, or nothing. An
// engraving reads as one only where the text is darker than the window and
// the highlight colour (QPalette::Light) is nearer the window than the text
// is: it then marks the text's edge without competing with it. In a dark
// palette (light text on a dark window) the highlight is close to the text
// or brighter, and a shadow would smear the strokes: there is none.
std::optional<QColor> EngravingShadow(const QPalette& palette, QPalette::ColorGroup group);
