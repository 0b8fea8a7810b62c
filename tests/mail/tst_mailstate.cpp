#include "mail/MailState.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QtTest>

// The remembered mailboxes' format: what is written reads back, and nothing else reads at all.
class tst_MailState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void whatCannotBeReadIsLeftOutWhenWritten();
    void damagedOrForeignFiles_data();
    void damagedOrForeignFiles();
};

namespace {

QList<RememberedMailbox> Sample()
{
    RememberedMailbox first{QStringLiteral("pop.example.jp:995:alice"), {}};
    first.messages.append({"UID-1", 1234,
                           "From: =?ISO-2022-JP?B?GyRCO1IbKEI=?= <a@example.jp>\r\n"
                           "Subject: hello\r\nDate: Sun, 20 Dec 2026 09:00:00 +0900\r\n"});
    first.messages.append({"UID-2", 0, QByteArray()});
    const RememberedMailbox empty{QStringLiteral("mail.example.com:110:bob"), {}};
    return {first, empty};
}

// A file with the program's framing around a body of the test's: the digest is right, so only
// the bounds can refuse it.
QByteArray Framed(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes("MIROBU-MAILSTATE");
    {
        QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
        out.setVersion(QDataStream::Qt_6_4);
        write(out);
    }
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
    QCOMPARE(read->at(0).messages.size(), 2);
    QCOMPARE(read->at(0).messages[0].id, QByteArray("UID-1"));
    QCOMPARE(read->at(0).messages[0].size, 1234);
    QCOMPARE(read->at(0).messages[0].header, written[0].messages[0].header);
    QCOMPARE(read->at(1).key, written[1].key);
    QVERIFY(read->at(1).messages.isEmpty());
    QVERIFY(MailState::Parse(MailState::Serialize({})).has_value());
}

void tst_MailState::whatCannotBeReadIsLeftOutWhenWritten()
{
    RememberedMailbox mailbox{QStringLiteral("k"), {}};
    mailbox.messages.append({QByteArray(MailState::MaxIdLength + 1, 'x'), 1, "From: a\r\n"});
    mailbox.messages.append({"", 1, "From: b\r\n"});
    mailbox.messages.append({"big", 1, QByteArray(MailState::MaxHeaderLength + 1, 'h')});
    mailbox.messages.append({"kept", 7, "From: c\r\n"});
    const auto read = MailState::Parse(MailState::Serialize({mailbox}));
    QVERIFY(read);
    QCOMPARE(read->at(0).messages.size(), 1);
    QCOMPARE(read->at(0).messages[0].id, QByteArray("kept"));
}

void tst_MailState::damagedOrForeignFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = MailState::Serialize(Sample());
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("another program's") << QByteArray("[frmSetting]\nServerCount=1\n");
    QTest::newRow("cut short") << good.left(good.size() - 10);
    QByteArray flipped = good;
    flipped[40] = char(flipped[40] ^ 0x20);
    QTest::newRow("one byte changed") << flipped;
    QTest::newRow("newer format") << Framed(
        [](QDataStream& out) { out << quint32(2) << quint32(0); });
    QTest::newRow("too many mailboxes")
        << Framed([](QDataStream& out) { out << quint32(1) << quint32(1u << 30); });
    QTest::newRow("too many messages") << Framed([](QDataStream& out) {
        out << quint32(1) << quint32(1) << QStringLiteral("k") << quint32(0xFFFFFFF0);
    });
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
