#pragma once
// Where the main window opens: at its design place when the whole window,
// frame included, lies on the screen's available area (the screen without
// its panels), otherwise moved just enough to fit. At a large scale a
// window placed for a 1024 x 768 screen would reach off a small one.
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// The top-left corner for a window frame of frameSize that wants to be at
// designPlace: designPlace when the frame fits in available; otherwise moved
// by the overflow, left or up (right or down when it lies before the area),
// and never past available's top-left, even when the window is the larger.
QPoint FitOnScreen(QPoint designPlace, QSize frameSize, const QRect& available);

// Places window, which must not exist on the screen yet, at designPlace or
// as near as fits on the screen there (or the primary one). Where the window
// with room for any common frame fits at designPlace, it goes there and
// nothing is asked. Nearer an edge, an X11 window manager that can tell the
// frame it will draw before the window is mapped is asked for it; otherwise
// the window is placed for a roomy frame. Either way it is placed once,
// before it is shown. On Wayland a client cannot place its windows, and
// nothing is done.
void PlaceOnScreen(QWidget* window, QPoint designPlace);
