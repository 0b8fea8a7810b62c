/*
 * Writes lists of remembered mailboxes with MailState::Serialize and reads them back with
 * MailState::Parse, and checks both sides of the bargain: what comes back equals what went in, and
 * a file that breaks a rule is refused whole, with a reason. Sample gives the well-formed input,
 * and Framed builds first-format files by hand with a right digest, so that a refusal comes from
 * the contents. Further tests pin what Serialize leaves out or cuts so that its own output stays
 * readable, and tie RowBuilderVersion to the rows that BuildMailRow makes.
 */
#include "mail/MailState.h"
#include "platform/StateFile.h"
#include "support/MessageFactory.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QtTest>

// The remembered mailboxes' format: what is written reads back, and nothing else reads at all.
class tst_MailState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void textsOfAnotherBuilderAreLeftOut();
    void firstFormatIsRead();
    void rowBuilderVersionNamesItsRows();
    void whatCannotBeReadIsLeftOutWhenWritten();
    void aFileStaysWithinWhatAStartReads();
    void damagedOrForeignFiles_data();
    void damagedOrForeignFiles();
};

namespace {

// The tests pick these messages by position, so their order matters: 0 has a header and texts, 1
// has neither, 2 has texts of which two are null strings. The second mailbox has a key and no
// messages, which must come back as a mailbox and not vanish.
QList<RememberedMailbox> Sample()
{
    RememberedMailbox first{QStringLiteral("pop.example.jp:995:alice"), {}};
    first.messages.append(
        {"UID-1", 1234,
         "From: =?ISO-2022-JP?B?GyRCO1IbKEI=?= <a@example.jp>\r\n"
         "Subject: hello\r\nDate: Sun, 20 Dec 2026 09:00:00 +0900\r\n",
         RememberedTexts{QStringLiteral("氏 <a@example.jp>"), QStringLiteral("hello"),
                         QStringLiteral("Sun, 20 Dec 2026 09:00:00 +0900")}});
    // The fourth member is left out, so texts stays unset. That is a different state from UID-3
    // below, whose texts are set but partly empty, and roundTrip checks both.
    first.messages.append({"UID-2", 0, QByteArray()});
    // A message without a Date header: an empty text.
    first.messages.append({"UID-3", 5, "From: c@example.jp\r\n",
                           RememberedTexts{QStringLiteral("c@example.jp"), QString(), QString()}});
    const RememberedMailbox empty{QStringLiteral("mail.example.com:110:bob"), {}};
    return {first, empty};
}

// A file of the first format, with its framing around a body of the test's: the digest is right,
// so only the bounds can refuse it.
QByteArray Framed(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes("MIROBU-MAILSTATE");
    {
        // Append makes the stream start behind the magic; without it the body would be written
        // from the start, over the magic.
        QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
        // The stream version fixes how strings and byte arrays are laid out, so a later Qt still
        // writes the same bytes here.
        out.setVersion(QDataStream::Qt_6_4);
        write(out);
    }
    // The digest covers the magic and the body together and follows them as 32 raw bytes.
    return bytes + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

void tst_MailState::roundTrip()
{
    const QList<RememberedMailbox> written = Sample();
    QString why;
    const auto read = MailState::Parse(MailState::Serialize(written), &why);
    QVERIFY2(read, qPrintable(why));
    QCOMPARE(read->size(), 2);
    QCOMPARE(read->at(0).key, written[0].key);
    QCOMPARE(read->at(0).messages.size(), 3);
    QCOMPARE(read->at(0).messages[2].texts, written[0].messages[2].texts);
    QCOMPARE(read->at(0).messages[0].id, QByteArray("UID-1"));
    QCOMPARE(read->at(0).messages[0].size, 1234);
    QCOMPARE(read->at(0).messages[0].header, written[0].messages[0].header);
    QCOMPARE(read->at(0).messages[0].texts, written[0].messages[0].texts);
    QVERIFY(!read->at(0).messages[1].texts);
    QCOMPARE(read->at(1).key, written[1].key);
    QVERIFY(read->at(1).messages.isEmpty());
    // An empty list is a valid state: Parse has to give a list without entries, which callers can
    // tell from the empty optional of a refused file.
    QVERIFY(MailState::Parse(MailState::Serialize({})).has_value());
}

// Serialize takes the builder version to write as its second argument. With RowBuilderVersion at 1
// the file says 2, so Parse keeps ids, sizes and headers but drops the texts, which another
// builder may have made differently.
void tst_MailState::textsOfAnotherBuilderAreLeftOut()
{
    // The bytes stay, so that this program builds the rows anew.
    const auto read = MailState::Parse(MailState::Serialize(Sample(), RowBuilderVersion + 1));
    QVERIFY(read);
    QCOMPARE(read->at(0).messages.size(), 3);
    QCOMPARE(read->at(0).messages[0].header, Sample()[0].messages[0].header);
    QVERIFY(!read->at(0).messages[0].texts);
}

void tst_MailState::firstFormatIsRead()
{
    const RememberedMessage message = Sample()[0].messages[0];
    const QByteArray bytes = Framed([&](QDataStream& out) {
        // The order of the first format: format number 1, one mailbox, its key, one message, then
        // id, size and header. It holds neither a builder version nor texts, so the texts must
        // come back unset though the sample message has them.
        out << quint32(1) << quint32(1) << QStringLiteral("k") << quint32(1) << message.id
            << message.size << message.header;
    });
    QString why;
    const auto read = MailState::Parse(bytes, &why);
    QVERIFY2(read, qPrintable(why));
    QCOMPARE(read->size(), 1);
    QCOMPARE(read->at(0).key, QStringLiteral("k"));
    QCOMPARE(read->at(0).messages.size(), 1);
    QCOMPARE(read->at(0).messages[0].id, message.id);
    QCOMPARE(read->at(0).messages[0].size, message.size);
    QCOMPARE(read->at(0).messages[0].header, message.header);
    QVERIFY(!read->at(0).messages[0].texts);
}

void tst_MailState::rowBuilderVersionNamesItsRows()
{
    // A file's texts are taken as the row builder of its version made them. When this fingerprint
    // of the rows built from a fixed corpus changes, the builder makes other rows from the same
    // bytes: raise RowBuilderVersion, so that the rows an older version remembered are built
    // again, and put the new fingerprint here.
    QList<QByteArray> replies;
    for (const QByteArray& raw : MessageFactory(22).RawMessages(300))
        replies.append("+OK 1234 octets\r\n" + raw);
    // Cases chosen by hand beside the generated ones: quoted names, encoded words in both
    // encodings, raw bytes that are not ASCII, a broken encoded word, an unknown charset, a
    // subject of 1500 bytes, and control characters with trailing spaces.
    for (const auto& [from, subject] : std::initializer_list<std::pair<QByteArray, QByteArray>>{
             {"\"Quoted, Name\" <q@example.jp>", "=?UTF-8?B?5pel5pys6Kqe?= =?UTF-8?Q?=E3=81=82?="},
             {"\x93\xfa\x96\x7b <sjis@example.jp>", "\x83\x65\x83\x58\x83\x67"},
             {"=?ISO-2022-JP?B?broken", "=?unknown?B?YWJj?= tab\there"},
             {"a@example.jp", QByteArray(1500, 'x')},
             {"\xe6\x97\xa5\xe6\x9c\xac <utf8@example.jp>", "ctrl\x01\x7f end  "}})
        replies.append("+OK 10\r\n" + MessageFactory::Compose(from, " " + subject,
                                                              " Sun, 20 Dec 2026 09:00 +0900"));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QByteArray& reply : std::as_const(replies)) {
        MailRow row = BuildMailRow(RowSource(reply), QString());
        // Cutting comes before hashing, so a change in how long values are cut alters the
        // fingerprint as well.
        CutLongValues(row);
        // Each text ends in a zero byte, which keeps the borders between texts in the hash:
        // without it "ab" and "c" would hash the same as "a" and "bc". The order of the three
        // fields is part of the fingerprint too.
        for (const QString* text : {&row.Sender, &row.Subject, &row.Date})
            hash.addData(text->toUtf8().append('\0'));
    }
    // The version stands beside the fingerprint so that whoever changes one meets the other.
    QCOMPARE(RowBuilderVersion, 1u);
    QCOMPARE(hash.result().toHex(),
             QByteArray("c41f44e9f0ff5ff79777b55d1b4561a250ea7d59c3fe9b75bfd3b3cf2cdd6cd9"));
}

// Parse refuses a whole file for one id that is too long, as the "id too long" row shows.
// Serialize therefore has to drop such entries itself, or one odd message would cost all
// remembered mailboxes.
void tst_MailState::whatCannotBeReadIsLeftOutWhenWritten()
{
    RememberedMailbox mailbox{QStringLiteral("k"), {}};
    mailbox.messages.append({QByteArray(MailState::MaxIdLength + 1, 'x'), 1, "From: a\r\n"});
    mailbox.messages.append({"", 1, "From: b\r\n"});
    mailbox.messages.append({"big", 1, QByteArray(MailState::MaxHeaderLength + 1, 'h')});
    mailbox.messages.append({"kept", 7, "From: c\r\n"});
    // The same four messages under a key one character too long: the mailbox goes with everything
    // in it, even the message that would have been kept.
    const RememberedMailbox longKey{QString(MailState::MaxKeyLength + 1, u'k'), mailbox.messages};
    const auto read = MailState::Parse(MailState::Serialize({longKey, mailbox}));
    QVERIFY(read);
    QCOMPARE(read->size(), 1);
    QCOMPARE(read->at(0).messages.size(), 1);
    QCOMPARE(read->at(0).messages[0].id, QByteArray("kept"));
}

void tst_MailState::aFileStaysWithinWhatAStartReads()
{
    // Headers at their longest, in two mailboxes, would make a file twice what a start reads:
    // it is cut at that size, each mailbox whole to where it stops, and reads back.
    const auto mailbox = [](const QString& key, int messages) {
        RememberedMailbox m{key, {}};
        for (int i = 0; i < messages; ++i)
            m.messages.append({key.toLatin1() + QByteArray::number(i), i,
                               QByteArray(MailState::MaxHeaderLength, 'h'),
                               RememberedTexts{QStringLiteral("s"), QStringLiteral("t"), {}}});
        return m;
    };
    // This many headers come to about MaxSize by themselves. Ids, sizes and texts come on top, so
    // even the first mailbox does not fit whole.
    const qsizetype messages = StateFile::MaxSize / MailState::MaxHeaderLength;
    const QList<RememberedMailbox> written{mailbox(QStringLiteral("a"), int(messages)),
                                           mailbox(QStringLiteral("b"), int(messages))};
    const QByteArray bytes = MailState::Serialize(written);
    QVERIFY(bytes.size() <= StateFile::MaxSize);
    // The cut may not be wasteful either: the file ends less than two of the longest headers below
    // the limit.
    QVERIFY(bytes.size() > StateFile::MaxSize - 2 * MailState::MaxHeaderLength);
    QString why;
    const auto read = MailState::Parse(bytes, &why);
    QVERIFY2(read, qPrintable(why));
    QCOMPARE(read->size(), 2);
    QVERIFY(read->at(0).messages.size() > messages / 2);
    QVERIFY(read->at(0).messages.size() < messages);
    const qsizetype kept = read->at(0).messages.size();
    // What is kept is an unbroken run from the front. If 10 messages were kept, the last would be
    // written[0].messages[9], with the id "a9".
    QCOMPARE(read->at(0).messages.last().id, written[0].messages[kept - 1].id);
    QVERIFY(read->at(1).messages.isEmpty());
}

void tst_MailState::damagedOrForeignFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = MailState::Serialize(Sample());
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("another program's") << QByteArray("[frmSetting]\nServerCount=1\n");
    QTest::newRow("magic alone") << QByteArray("MIROBU-MAILSTATE");
    QTest::newRow("cut short") << good.left(good.size() - 10);
    // These 22 bytes are fewer than the 32 of a SHA-256 digest alone, so the length has to be
    // checked before a digest is split off.
    QTest::newRow("cut before the checksum") << good.left(22);
    for (const qsizetype at : {qsizetype(21), qsizetype(40), good.size() - 1}) {
        QByteArray flipped = good;
        // Flips one bit, 0x41 becoming 0x61 for example, so the length stays the same and only the
        // contents differ.
        flipped[at] = char(flipped[at] ^ 0x20);
        QTest::addRow("byte %lld changed", qlonglong(at)) << flipped;
    }
    QTest::newRow("newer format") << QByteArray("MIROBU-MAILSTATE\0\0\0\3") + good.mid(20);
    QTest::newRow("first format, digest wrong")
        << Framed([](QDataStream& out) { out << quint32(1) << quint32(0); }).chopped(1) + 'x';
    // The digest is right and the count is 1073741824 with nothing behind it: the count must be
    // held against a bound before room is made for it.
    QTest::newRow("too many mailboxes")
        << Framed([](QDataStream& out) { out << quint32(1) << quint32(1u << 30); });
    QTest::newRow("too many messages") << Framed([](QDataStream& out) {
        out << quint32(1) << quint32(1) << QStringLiteral("k") << quint32(0xFFFFFFF0);
    });
    // Counts three messages and supplies one, so reading runs off the end of the body at the
    // second.
    QTest::newRow("fewer messages than counted") << Framed([](QDataStream& out) {
        out << quint32(1) << quint32(1) << QStringLiteral("k") << quint32(3) << QByteArray("a")
            << qint64(1) << QByteArray();
    });
    QTest::newRow("id too long") << Framed([](QDataStream& out) {
        out << quint32(1) << quint32(1) << QStringLiteral("k") << quint32(1)
            << QByteArray(MailState::MaxIdLength + 1, 'x') << qint64(1) << QByteArray();
    });
    QTest::newRow("negative size") << Framed([](QDataStream& out) {
        out << quint32(1) << quint32(1) << QStringLiteral("k") << quint32(1) << QByteArray("a")
            << qint64(-5) << QByteArray();
    });
    // No mailboxes are counted, yet four bytes follow: Parse has to end exactly where the body
    // ends.
    QTest::newRow("bytes after the end")
        << Framed([](QDataStream& out) { out << quint32(1) << quint32(0) << quint32(12345); });
}

void tst_MailState::damagedOrForeignFiles()
{
    QFETCH(QByteArray, bytes);
    QString why;
    QVERIFY(!MailState::Parse(bytes, &why));
    QVERIFY(!why.isEmpty());
}

QTEST_GUILESS_MAIN(tst_MailState)
#include "tst_mailstate.moc"
