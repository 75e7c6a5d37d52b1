#pragma once
// The default error box: an error that escapes a handler is shown with the
// application title as caption, a stop icon and one OK button, and the
// program goes on.
#include <QString>
#include <functional>

// Shows the box for message, with a full stop added as
// tollimar::text::ErrorBoxText adds it, and waits for OK.
void ShowErrorBox(const QString& message);

// Tests put a presenter here so that nothing blocks; it gets the final text.
using ErrorBoxPresenter = std::function<void(const QString& caption, const QString& text)>;
void SetErrorBoxPresenter(ErrorBoxPresenter presenter);
