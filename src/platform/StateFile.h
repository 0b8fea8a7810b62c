#pragma once

#include <QByteArray>
#include <QString>

// A file of the program's own state (what it has seen and told), kept apart from the settings in
// the user's state folder ($XDG_STATE_HOME/mirobu, by default ~/.local/state/mirobu). It is for
// its owner alone (0600, in a folder of 0700) and is replaced whole on every write, so a program
// killed while writing leaves the last complete file.
//
// Only the user's own regular file is read: a link, a folder, another user's file or one far
// larger than any state is refused, and the caller starts fresh.
namespace StateFile {

// No state of this program comes near this size.
inline constexpr qint64 MaxSize = 16 * 1024 * 1024;

QString DefaultPath();

struct ReadResult
{
    QByteArray bytes;
    // Empty when the file was read or is not there (a first start); otherwise why it was not
    // read.
    QString problem;
    bool missing = false;
};
ReadResult Read(const QString& path);

// Writes the file whole; false with *error set when it cannot be.
bool Write(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Moves a file that cannot be read out of the way, under a name of its own beside it, so that
// the next write starts fresh without destroying what someone may want to look into. Returns
// the new name, or an empty text when nothing was moved.
QString SetAside(const QString& path);

} // namespace StateFile
