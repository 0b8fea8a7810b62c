#pragma once

#include <QString>

// The text itself when it has at most maxUnits UTF-16 code units; otherwise as much of its start
// as fits with an ellipsis ("…") in maxUnits, cut only between two characters as the user sees
// them (grapheme clusters): never inside a surrogate pair, never before a combining mark. A single
// character longer than the room is cut between code points instead. Empty when maxUnits < 1 and
// the text is longer.
QString ShortText(const QString& text, qsizetype maxUnits);
