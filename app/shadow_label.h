#pragma once
#include <QLabel>

// A label that draws its text with a one-pixel shadow in the highlight colour
// above and to the left of it, the engraved look of the window's captions.
class ShadowLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
