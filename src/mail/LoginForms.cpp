/*
 * Turns a typed login into the byte forms worth sending and judges from a refusal whether the
 * other form deserves a try. Attempts encodes the text through FormOf, once for each charset,
 * while MayBeTheForm looks only at the server's status line. Nothing is kept between calls, so the
 * caller holds the remembered charset.
 */
#include "mail/LoginForms.h"

#include "decode/Cp932Codec.h"

#include <algorithm>
#include <optional>

namespace LoginForms {

namespace {

bool IsAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar ch) { return ch.unicode() < 0x80; });
}

std::optional<Form> FormOf(QStringView user, QStringView password, Charset charset)
{
    if (charset == Charset::Utf8)
        return Form{charset, user.toUtf8(), password.toUtf8()};
    // A '?' in place of a character code page 932 lacks is no password anyone has.
    if (!Cp932::CanEncode(user) || !Cp932::CanEncode(password))
        return std::nullopt;
    return Form{charset, Cp932::Encode(user), Cp932::Encode(password)};
}

} // namespace

QList<Form> Attempts(QStringView user, QStringView password, Charset remembered)
{
    const Charset other = remembered == Charset::Utf8 ? Charset::Cp932 : Charset::Utf8;
    QList<Form> forms;
    // UTF-8 gives a form for any text, so the list has at least one entry even when code page 932
    // has to be skipped.
    for (const Charset charset : {remembered, other}) {
        std::optional<Form> form = FormOf(user, password, charset);
        if (!form)
            continue;
        // ASCII encodes alike in both charsets: "bob" with "x1" gives one form, and a refused
        // login is not sent again unchanged.
        if (!forms.isEmpty() && forms.first().user == form->user &&
            forms.first().password == form->password)
            continue;
        forms.append(std::move(*form));
    }
    return forms;
}

bool FormMatters(QStringView user, QStringView password)
{
    return !IsAscii(user) || !IsAscii(password);
}

bool MayBeTheForm(QStringView statusLine)
{
    // "-ERR [CODE] text", the code's levels joined by "/" (RFC 2449, RFC 3206).
    constexpr QStringView Prefix = u"-ERR [";
    if (!statusLine.startsWith(Prefix, Qt::CaseInsensitive))
        return true;
    const qsizetype end = statusLine.indexOf(u']', Prefix.size());
    if (end < 0)
        return true;
    const QStringView code = statusLine.sliced(Prefix.size(), end - Prefix.size());
    const auto is = [code](QStringView known) {
        // The known word must fill the code or be followed by "/": "SYS/TEMP" matches SYS,
        // "SYSTEM" does not. Comparing sizes first keeps the index in range.
        return code.startsWith(known, Qt::CaseInsensitive) &&
               (code.size() == known.size() || code[known.size()] == u'/');
    };
    return !is(u"IN-USE") && !is(u"LOGIN-DELAY") && !is(u"SYS");
}

QString Name(Charset charset)
{
    return charset == Charset::Cp932 ? QStringLiteral("コードページ932 (シフトJIS)")
                                     : QStringLiteral("UTF-8");
}

} // namespace LoginForms
