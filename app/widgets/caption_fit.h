#pragma once
// The window was drawn for a narrow 8-point bitmap font. Whatever sans-serif
// face the desktop has instead, every caption must fit its control: the face
// is condensed when a caption would not fit even where its control can
// grow, and controls grow to the right into the free space they have.
#include <QFont>
#include <initializer_list>

class QWidget;

// A control with a caption, and the widest it may become without reaching
// the next control or the window's edge.
struct CaptionRoom {
  QWidget* control;
  int widest;
};

// Gives window the first of these fonts in which every caption fits its
// room: face at its own width, condensed to 87 % and to 75 % of it (a
// condensed face where one is installed, otherwise the face narrowed), and
// as a last resort, condensed, at smaller point sizes down to 6. Then widens
// each control whose caption needs more than its width, within its room.
void FitCaptions(QWidget* window, const QFont& face, std::initializer_list<CaptionRoom> rooms);
