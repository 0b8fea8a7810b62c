#pragma once

#include <QString>

// A reversible scrambling of the stored passwords, so that they do not stand in the settings
// file as typed. It hides a password from a glance, nothing more: the protection of the file is
// that only its owner may read it.
namespace PasswordScrambler {

inline constexpr qint16 ScrambleBase = 13;

QString ScramblePassword(const QString& password);
QString UnscramblePassword(const QString& scrambled);

} // namespace PasswordScrambler
