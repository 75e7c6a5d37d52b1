#pragma once
// The window's design, as numbers: the size of its client area, where it
// opens, where each control sits inside it (left, top, width, height), and
// the captions' face. The window (app/Unit1.cpp) is made from these, and so
// is the benchmarks' same form (bench/same_form), which must stay the same
// form.
#include <QPoint>
#include <QRect>
#include <QSize>

namespace form_design {

// The client area never changes size.
inline constexpr QSize kClientSize(345, 120);
// Where the window's frame opens on the screen, when it fits there.
inline constexpr QPoint kDesignPosition(305, 188);

// Left of the top rows, the timer box, and the interval field with its label.
inline constexpr QRect kTimerBox(16, 8, 97, 17), kIntervalField(64, 24, 57, 21), kIntervalLabel(16, 32, 37, 13);
// Right of them, the two start-up boxes.
inline constexpr QRect kStartMinimisedBox(168, 0, 177, 17), kConnectAtStartBox(168, 24, 153, 17);
// The code field, with its label.
inline constexpr QRect kCodeLabel(0, 56, 62, 13), kCodeField(64, 48, 281, 21);
// The buttons, left to right, and the status line across the foot.
inline constexpr QRect kConnectButton(3, 74, 75, 25), kSaveButton(91, 74, 75, 25);
inline constexpr QRect kHideButton(179, 74, 75, 25), kQuitButton(267, 74, 75, 25);
inline constexpr QRect kStatusLine(0, 101, 345, 19);
// The buttons' pictures.
inline constexpr QSize kButtonPicture(16, 16);

// The captions' face, best first: the design's narrow bitmap font is gone,
// and a condensed Cyrillic face comes nearest. Without these, fontconfig
// gives the desktop's own sans-serif face.
inline constexpr const char* kCaptionFamilies[] = {"DejaVu Sans Condensed", "DejaVu Sans", "Liberation Sans"};
inline constexpr int kCaptionPoints = 8;

}  // namespace form_design
