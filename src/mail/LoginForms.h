#pragma once

#include "settings/SettingsValues.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

// The bytes a login goes out as. User name and password go as UTF-8, as SASL and today's servers
// expect them; a server whose accounts were set up through code page 932, as earlier versions of
// the program sent every login, knows them only in that form. The two forms differ only where the
// text is not all ASCII.
namespace LoginForms {

using Charset = SettingsValues::Charset;

struct Form
{
    Charset charset = Charset::Utf8;
    QByteArray user;
    QByteArray password;
};

// The forms to try, in order: the remembered one first, then the other, but only when its bytes
// differ and code page 932 can write every character. A remembered code page 932 that cannot
// write them gives UTF-8 alone.
QList<Form> Attempts(QStringView user, QStringView password, Charset remembered);

// Whether the login has a form to learn: a user name or password with characters past ASCII.
bool FormMatters(QStringView user, QStringView password);

// Whether a refusal of USER or PASS may be about the bytes of the login: any but one whose
// response code names another cause (the mailbox in use, a login too soon after the last, the
// server's own trouble), which the other form would only hear again.
bool MayBeTheForm(QStringView statusLine);

// The charset as the log names it.
QString Name(Charset charset);

} // namespace LoginForms
