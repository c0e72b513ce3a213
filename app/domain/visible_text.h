#pragma once

#include <QString>

// A text a peer supplied, as it may be shown on one line: every control and format character
// (bidirectional overrides and isolates, zero-width characters, ...), line and paragraph
// separator and unpaired surrogate is written as an escape ("\x07", "\u202e", "\U000e0041"),
// so that a name cannot break up the line or pass for another name. Nothing else changes.
QString visibleText(const QString &text);
