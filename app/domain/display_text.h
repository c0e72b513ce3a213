#pragma once

#include <QString>

// Text from a peer made safe to show: control characters, format characters (bidirectional
// overrides such as U+202E, zero-width marks) and line or paragraph separators are written as
// escapes ("\x1b", "\u202e"), so a name cannot disguise itself or redraw a terminal.
QString escapedForDisplay(const QString &text);
