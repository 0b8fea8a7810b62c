#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

// From a header value's bytes to the text the mail list shows.
namespace HeaderText {

// The text of a value's bytes as they came, before any encoded word is decoded: bytes that are
// valid UTF-8 read as UTF-8 (unencoded UTF-8 headers are common today), any others as code page
// 932.
QString RawText(QByteArrayView bytes);

// A sender value decoded: its encoded words, also those inside a quoted display name, which
// shows without its quotes and backslash escapes. The address stays as it is.
QString DecodeSender(const QString& value);

// A value made safe to show on one line: each CR LF and each other control character (C0, DEL,
// C1) becomes one space, the characters that override or isolate the direction of text are
// removed so that a value cannot reorder what is shown after it, and white space at either end
// is dropped.
QString Shown(QStringView value);

} // namespace HeaderText
