/*
 * Feeds whole messages to PreviewMessage and pieces of markup to HtmlToText, and compares the text
 * that comes out. Message joins headers and body into raw bytes, with Jis and Cp932::Encode
 * supplying Japanese bodies, so each row passes through transfer decoding, charset decoding and,
 * for HTML, the conversion to text. Two further tests look at which part of a nested message is
 * chosen, how its structure is listed, and what remains when there is no text at all.
 */
#include "decode/Cp932Codec.h"
#include "mail/MessagePreview.h"

#include <QStringEncoder>
#include <QtTest>

// The preview of a message's first lines: the part chosen, its encodings undone, HTML as text.
class tst_MessagePreview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textOfRealMessages_data();
    void textOfRealMessages();
    void structureAndChoice();
    void withoutText();
    void htmlToText_data();
    void htmlToText();
};

namespace {

// encode gives a light object that still refers to the encoder; returning it as QByteArray does
// the conversion while the encoder is alive.
QByteArray Jis(const QString& text)
{
    QStringEncoder encoder("ISO-2022-JP");
    return encoder.encode(text);
}

// Each line in headers must bring its own CRLF, since the one added after them makes the empty
// line that ends the header. With empty headers that empty line comes straight after the Subject.
QByteArray Message(const QByteArray& headers, const QByteArray& body)
{
    return "From: a@example.jp\r\nSubject: test\r\n" + headers + "\r\n" + body;
}

} // namespace

// Expected texts use plain LF though the messages use CRLF. The last row keeps 28 base64
// characters, which decode to 21 bytes: seven characters of three UTF-8 bytes each, so the cut
// falls right at the end of the first line.
void tst_MessagePreview::textOfRealMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fromHtml");

    const QString japanese = QStringLiteral("会議は明日の１０時からです。\n資料をご確認ください。");
    QTest::newRow("no MIME header")
        << Message("", "Hello,\r\nsee you.\r\n") << "Hello,\nsee you." << false;
    QTest::newRow("ISO-2022-JP")
        << Message("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-2022-JP\r\n"
                   "Content-Transfer-Encoding: 7bit\r\n",
                   Jis(japanese).replace("\n", "\r\n") + "\r\n")
        << japanese << false;
    // Nothing names the charset, so it has to be recognised from the escape sequences in the body.
    QTest::newRow("ISO-2022-JP without a charset")
        << Message("", Jis(japanese).replace("\n", "\r\n") + "\r\n") << japanese << false;
    QTest::newRow("Shift_JIS in base64")
        << Message("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"Shift_JIS\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n",
                   Cp932::Encode(
                       QString(japanese).replace(QStringLiteral("\n"), QStringLiteral("\r\n")))
                           .toBase64() +
                       "\r\n")
        << japanese << false;
    // The "=" at the end of a line is a soft break and disappears with its CRLF, so "soft" and "
    // break" join to "soft break".
    QTest::newRow("UTF-8 quoted-printable")
        << Message("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n",
                   "=E6=97=A5=E6=9C=AC=E8=AA=9E=E3=81=A7=E3=81=99 and a soft=\r\n break\r\n")
        << QStringLiteral("日本語です and a soft break") << false;
    // An unknown charset name must not cost the text: the bytes are valid UTF-8 and are read as
    // such.
    QTest::newRow("raw UTF-8, unknown charset")
        << Message("Content-Type: text/plain; charset=x-unknown\r\n",
                   QStringLiteral("ありがとう").toUtf8() + "\r\n")
        << QStringLiteral("ありがとう") << false;
    // Title, style and script contribute nothing, each paragraph becomes a line, and the inline
    // bold tag does not split its line.
    QTest::newRow("HTML only")
        << Message("Content-Type: text/html; charset=utf-8\r\n",
                   "<html><head><title>t</title><style>p{color:red}</style></head>"
                   "<body><p>お知らせ&nbsp;&amp; ご案内</p><script>alert(1)</script>"
                   "<p>次の<b>行</b></p></body></html>\r\n")
        << QStringLiteral("お知らせ & ご案内\n次の行") << true;
    // What a hostile sender puts in a body to forge what follows it on screen.
    QTest::newRow("controls and direction overrides")
        << Message("Content-Type: text/plain; charset=utf-8\r\n",
                   QStringLiteral("a\u202Eevil\u202C\x1b[2Jb\r\n").toUtf8())
        << QStringLiteral("aevil [2Jb") << false;
    // The last lines of a preview are often cut off in the middle of an encoded part.
    QTest::newRow("base64 cut short")
        << Message(
               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
               QStringLiteral("最初の行です。\n二行目").toUtf8().toBase64().left(28) + "\r\n")
        << QStringLiteral("最初の行です。") << false;
}

void tst_MessagePreview::textOfRealMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, text);
    QFETCH(bool, fromHtml);
    const MessagePreview preview = PreviewMessage(message);
    // Trimmed, because these rows are about decoding; line ends left after the text do not count.
    QCOMPARE(preview.text.trimmed(), text);
    QCOMPARE(preview.fromHtml, fromHtml);
    QVERIFY(!preview.noText);
}

void tst_MessagePreview::structureAndChoice()
{
    const QByteArray message =
        Message("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n",
                "--outer\r\n"
                "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                "--inner\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n"
                "<p>HTML の本文</p>\r\n"
                "--inner\r\n"
                "Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\n" +
                    Jis(QStringLiteral("テキストの本文")) +
                    "\r\n"
                    "--inner--\r\n"
                    "--outer\r\n"
                    "Content-Type: text/plain; name=\"notes.txt\"\r\n"
                    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
                    "not the body\r\n"
                    "--outer\r\n"
                    "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                    "iVBORw0KGgo=\r\n"
                    "--outer--\r\n");
    const MessagePreview preview = PreviewMessage(message);
    // The plain text alternative wins over HTML that comes first; the attachment is no body.
    QCOMPARE(preview.text.trimmed(), QStringLiteral("テキストの本文"));
    QVERIFY(!preview.fromHtml);
    // One line for each part in the order of the message, two more spaces for each level of
    // nesting. Text parts show their charset, and the attachment shows its name in brackets. Parts
    // that were not chosen are listed too.
    QCOMPARE(preview.structure,
             (QStringList{"multipart/mixed", "  multipart/alternative",
                          "    text/html; charset=utf-8", "    text/plain; charset=ISO-2022-JP",
                          "  text/plain (notes.txt)", "  image/png"}));
}

// A message without text still gives its structure, and noText tells this apart from a text part
// that happens to be empty.
void tst_MessagePreview::withoutText()
{
    const MessagePreview picture = PreviewMessage(Message(
        "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n", "/9j/4AAQ\r\n"));
    QVERIFY(picture.noText);
    QVERIFY(picture.text.isEmpty());
    QCOMPARE(picture.structure, QStringList{"image/jpeg"});

    // Nothing at all, or bytes that are no message, give an empty preview, never a crash.
    QVERIFY(PreviewMessage({}).text.isEmpty());
    // Just a bound on the size: the zero bytes may not all come through as text.
    QVERIFY(PreviewMessage(QByteArray(70000, '\0')).text.size() < 70000);
}

void tst_MessagePreview::htmlToText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    // References in hexadecimal and decimal both count: 26085 is 0x65E5, the character for day.
    // U+1F600 lies beyond 16 bits and needs a surrogate pair in a QString.
    QTest::newRow("entities") << "a &lt;b&gt; &quot;c&quot; &#x1F600; &#26085; &yen;100"
                              << QStringLiteral("a <b> \"c\" \U0001F600 日 ¥100");
    // Zero, a lone surrogate and a number above 0x10FFFF are no characters, and each becomes
    // U+FFFD. An ampersand that starts no reference stays as it is.
    QTest::newRow("bad references") << "&#0; &#xD800; &#99999999; &bogus; & alone"
                                    << QStringLiteral("\uFFFD \uFFFD \uFFFD & alone");
    QTest::newRow("white space collapses") << "  one\n\n   two\t three  "
                                           << "one two three";
    QTest::newRow("blocks are lines") << "<div>one</div><div>two<br>three</div><p>four</p>"
                                      << "one\ntwo\nthree\nfour";
    // Empty paragraphs and repeated breaks add up to one empty line at most, so spacing markup
    // cannot push the text out of a short preview.
    QTest::newRow("at most one empty line") << "<p>a</p><p></p><p></p><br><br><p>b</p>"
                                            << "a\n\nb";
    QTest::newRow("pre keeps spaces") << "<pre>  a\n    b</pre>"
                                      << "  a\n    b";
    // Tag names match in any case, and the "<p>" inside the script is no tag. What is removed
    // leaves no space behind, so x, y and z join.
    QTest::newRow("comments and scripts go")
        << "x<!-- <p>hidden</p> -->y<SCRIPT type=x>var a = '<p>';</SCRIPT>z"
        << "xyz";
    QTest::newRow("table cells")
        << "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"
        << "a b\nc";
    // A preview holds the start of a message, so markup can stop anywhere: an unfinished tag is
    // dropped here, and in the next row an unclosed script takes everything to the end with it.
    QTest::newRow("tag cut off") << "text<a href=\"http://exa"
                                 << "text";
    QTest::newRow("unclosed script") << "before<script>for(;;){}"
                                     << "before";
}

void tst_MessagePreview::htmlToText()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    // Compared without trimming: the two leading spaces of the "pre" row count, and so would a
    // line end left at the end of the text.
    QCOMPARE(HtmlToText(html), text);
}

QTEST_GUILESS_MAIN(tst_MessagePreview)
#include "tst_messagepreview.moc"
