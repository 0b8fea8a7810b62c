/*
 * Tests the helpers that other tests rely on: the scripted and mailbox POP3 servers, the message
 * factory and the Dovecot fixture. Client speaks raw POP3 over a local socket and keeps the bytes
 * as they came, so that replies can be compared exactly, down to how they were split. For
 * generated messages, DecodeWords and UnfoldedValue rebuild the header text independently of the
 * factory and compare it with what the factory says it wrote. Each test builds its own servers and
 * shares no state with the others.
 */
#include "decode/Cp932Codec.h"
#include "support/DovecotFixture.h"
#include "support/MailboxServer.h"
#include "support/MessageFactory.h"
#include "support/ScriptedPop3Server.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <utility>

namespace {

// A bare POP3 client that keeps every piece as it arrived.
class Client
{
public:
    explicit Client(quint16 port)
    {
        // The bytes go to two places: pieces keeps the arrival boundaries for the whole
        // connection, while reply is one run of bytes that Wait empties.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            pieces << socket.readAll();
            reply += pieces.back();
        });
        // Returns at once. The connection is made, and data arrives, while a later wait runs the
        // event loop.
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Waits for a whole line, or a whole multi-line reply, or an error line.
    // On a time-out it returns what has come, which the caller's comparison then shows.
    QByteArray Wait(bool multiline = false)
    {
        const bool complete = QTest::qWaitFor(
            [&] {
                // A reply cut in the middle of a line does not end in CR LF, so the wait goes on.
                // A multi-line reply needs the lone dot as well. A body line that is just a dot
                // arrives as ".." and cannot be taken for it. An error is a single line even for a
                // multi-line command, hence the -ERR case.
                if (!reply.endsWith("\r\n"))
                    return false;
                return !multiline || reply.startsWith("-ERR") || reply.endsWith("\r\n.\r\n");
            },
            5000);
        if (!complete)
            qWarning("no complete reply within 5 s");
        // Empties reply for the next command; bytes left over would satisfy its wait at once.
        return std::exchange(reply, {});
    }
    QByteArray Command(const QByteArray& line, bool multiline = false)
    {
        socket.write(line + "\r\n");
        return Wait(multiline);
    }
    bool WaitForClose()
    {
        // The constructor has already called connectToHost, so the state is unconnected only after
        // a close or a failed connection.
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               5000);
    }

    QTcpSocket socket;
    QByteArrayList pieces;
    QByteArray reply; // since the last Wait
};

QString Failures(const ScriptedPop3Server& server) { return server.Failures().join('\n'); }

// The program turns each JIS pair into a code-page-932 character by the published arithmetic;
// the generated texts must come out the same that way as through the ISO-2022-JP decoder.
QString ViaCodePage932(const QByteArray& jis)
{
    QString text;
    bool doubleByte = false;
    for (qsizetype i = 0; i < jis.size();) {
        // The byte after ESC tells the two escapes apart: '$' starts two-byte characters, '(' goes
        // back to ASCII. Neither adds any text.
        if (jis.mid(i, 3) == "\x1b$B" || jis.mid(i, 3) == "\x1b(B") {
            doubleByte = jis[i + 1] == '$';
            i += 3;
        } else if (!doubleByte) {
            text += QLatin1Char(jis[i++]);
        } else {
            // Two JIS rows share one lead byte: an odd c1 takes the lower trail bytes, an even one
            // the upper. For 0x24 0x22, c1 is 36 and c2 is 34, so trail is 34 + 125 = 159, then
            // 160 after the step over 127, which is no trail byte. For 0x25 0x22 it is 34 + 31 =
            // 65.
            const int c1 = uchar(jis[i]), c2 = uchar(jis[i + 1]);
            int trail = c1 % 2 ? c2 + 31 : c2 + 125;
            if (trail >= 127)
                ++trail;
            // Continuing the examples, c1 = 36 gives 17 + 113 = 130, so the code is 0x82A0, and c1
            // = 37 gives 18 + 113 = 131, so 0x8341. The jump at 47 skips the lead values 160 to
            // 223: c1 = 94 gives 159 and c1 = 95 gives 224.
            const int lead = (c1 - 1) / 2 + ((c1 - 1) / 2 >= 47 ? 177 : 113);
            text += Cp932::CharFromCode(quint16(lead * 256 + trail));
            i += 2;
        }
    }
    return text;
}

const QRegularExpression
    EncodedWordPattern(QStringLiteral("=\\?(ISO-2022-JP|iso-2022-jp)\\?B\\?([A-Za-z0-9+/=]*)\\?="));

// Replaces every encoded word; checks on the way that each one stands alone.
QString DecodeWords(const QString& value)
{
    QString out;
    qsizetype pos = 0;
    for (const auto& match : EncodedWordPattern.globalMatch(value)) {
        // Text between words is copied as it stands, including the space between two adjacent
        // words. UnfoldedValue removes that space beforehand; a caller passing a single line keeps
        // it.
        out += value.mid(pos, match.capturedStart() - pos);
        const QByteArray jis = QByteArray::fromBase64(match.captured(2).toLatin1());
        // A word may be 75 characters at most and has to start and end in ASCII, so one with an
        // escape must return to ASCII with ESC ( B. A bad word replaces the whole result with a
        // marker, which makes the caller's comparison fail and show the word.
        const bool japanese = jis.contains('\x1b');
        if (match.capturedLength() > 75 || (japanese && !jis.endsWith("\x1b(B")) ||
            (jis.startsWith('\x1b') && !jis.startsWith("\x1b$B")))
            return QStringLiteral("<bad word %1>").arg(match.captured());
        // A new decoder for each word, so that no shift state carries over and hides a word that
        // depends on the one before it.
        QStringDecoder decoder("ISO-2022-JP");
        const QString text = decoder.decode(jis);
        if (decoder.hasError() || text != ViaCodePage932(jis))
            return QStringLiteral("<undecodable word %1>").arg(match.captured());
        out += text;
        pos = match.capturedEnd();
    }
    return out + value.mid(pos);
}

// The whole value of a header, unfolded, as a reader of the message takes it.
QString UnfoldedValue(const QByteArray& raw, const QByteArray& name)
{
    // The header must be present and must not be the first line, because the search includes the
    // CR LF before its name. In "X: y\r\nDate: now" the match is at 4, so start is 4 + 2 + 4 + 1 =
    // 11, just after the colon.
    const qsizetype start = raw.indexOf("\r\n" + name + ":") + 2 + name.size() + 1;
    // Moves past each following line that starts with a space or tab, since such a line continues
    // the header.
    qsizetype end = raw.indexOf("\r\n", start);
    while (end + 2 < raw.size() && (raw[end + 2] == ' ' || raw[end + 2] == '\t'))
        end = raw.indexOf("\r\n", end + 2);
    QString value = QString::fromLatin1(raw.mid(start, end - start)).remove(QStringLiteral("\r\n"));
    // White space between two adjacent encoded words is not part of the text.
    static const QRegularExpression between(QStringLiteral("(\\?=)[ \\t]+(=\\?)"));
    value.replace(between, QStringLiteral("\\1\\2"));
    // mid(1) drops the space after the colon.
    return DecodeWords(value).mid(1);
}

} // namespace

class tst_Fixtures : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scriptedServerPlaysTranscript();
    void scriptedServerReportsDepartures_data();
    void scriptedServerReportsDepartures();
    void scriptedServerReportsUnusedAndUnscripted();
    void scriptedServerStreamsWithoutStarving();
    void mailboxServerAnswers_data();
    void mailboxServerAnswers();
    void factoryWritesDecodableMessages();
    void dovecotConversation();
};

void tst_Fixtures::scriptedServerPlaysTranscript()
{
    // A TOP reply split inside a Shift_JIS character and between CR LF "." and CR LF.
    const QByteArray top = "+OK 12\r\nSubject: \x82\xa0\r\n\r\n.\r\n";
    // The lead byte is at 17 of 26, so the cuts fall at 18 and 24 and the reply goes out in pieces
    // of 18, 6 and 2 bytes.
    const int inCharacter = int(top.indexOf('\x82')) + 1;
    const int inTerminator = int(top.size()) - 2;

    // Scripts are taken in the order they were queued, one for each connection: the first client
    // gets the transcript, the second the script that leaves the connection open after QUIT.
    ScriptedPop3Server server;
    server.Script()
        .Send("+OK hello\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK\r\n")
        .Expect("TOP 1 1\r\n")
        .Send(top, {inCharacter, inTerminator})
        .Mark("top sent")
        .Delay(30)
        .Close();
    server.Script().Send("+OK again\r\n").AnswerQuitKeepOpen();
    QVERIFY(server.Port() != 0);

    Client first(server.Port());
    QCOMPARE(first.Wait(), QByteArray("+OK hello\r\n"));
    QCOMPARE(first.Command("USER alice"), QByteArray("+OK\r\n"));
    // Written straight to the socket, as the test follows this reply through the mark and the
    // close rather than through Wait.
    first.socket.write("TOP 1 1\r\n");
    QVERIFY(server.WaitForMark(QStringLiteral("top sent")));
    QVERIFY(first.WaitForClose());
    // Greeting, USER reply and the three parts of the TOP reply, each expected as a separate
    // arrival.
    const QByteArrayList expected = {"+OK hello\r\n", "+OK\r\n", top.left(inCharacter),
                                     top.mid(inCharacter, inTerminator - inCharacter),
                                     top.mid(inTerminator)};
    QCOMPARE(first.pieces, expected);
    QVERIFY(server.WaitForDisconnect(1));

    Client second(server.Port());
    QCOMPARE(second.Wait(), QByteArray("+OK again\r\n"));
    QCOMPARE(second.Command("QUIT"), QByteArray("+OK bye\r\n"));
    // Gives the server time to close if it were going to. Still being connected afterwards shows
    // that it leaves the close to the client.
    QTest::qWait(100);
    QVERIFY(server.IsConnected(2));
    second.socket.disconnectFromHost();
    QVERIFY(server.WaitForDisconnect(2));

    QCOMPARE(server.ConnectionCount(), 2);
    QCOMPARE(server.Received(1), QByteArray("USER alice\r\nTOP 1 1\r\n"));
    QCOMPARE(server.Received(2), QByteArray("QUIT\r\n"));
    QCOMPARE(server.Received(), QByteArray("USER alice\r\nTOP 1 1\r\nQUIT\r\n"));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(Failures(server)));
}

void tst_Fixtures::scriptedServerReportsDepartures_data()
{
    // Steps are counted from 1 over sends and expects alike: greeting 1, USER 2, +OK 3, PASS 4,
    // last +OK 5. That is why a wrong user name is reported at step 2 and a missing password at
    // step 4.
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("serverCloses");
    QTest::addColumn<QString>("failure");
    QTest::newRow("wrong line closes at once")
        << QByteArray("USER bob\r\n") << true
        << QStringLiteral(R"(step 2 expected "USER alice\r\n", got "USER bob\r\n")");
    QTest::newRow("line without an end")
        << QByteArray("USER alice") << false
        << QStringLiteral(R"(closed by the client while step 2 expected "USER alice\r\n" )"
                          R"((unread: "USER alice"))");
    QTest::newRow("later line never sent")
        << QByteArray("USER alice\r\n") << false
        << QStringLiteral(R"(closed by the client while step 4 expected "PASS secret\r\n")");
    QTest::newRow("more than the script")
        << QByteArray("USER alice\r\nPASS secret\r\nQUIT\r\n") << false
        << QStringLiteral(R"(sent "QUIT\r\n" after the end)");
}

void tst_Fixtures::scriptedServerReportsDepartures()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, serverCloses);
    QFETCH(QString, failure);

    ScriptedPop3Server server;
    server.Script()
        .Send("+OK\r\n")
        .Expect("USER alice\r\n")
        .Send("+OK\r\n")
        .Expect("PASS secret\r\n")
        .Send("+OK\r\n");
    Client client(server.Port());
    QCOMPARE(client.Wait(), QByteArray("+OK\r\n"));
    client.socket.write(sent);
    // Waits until the server holds every byte before the client leaves, so that the failure
    // reported depends on what was sent and not on timing.
    QTRY_COMPARE(server.Received(1), sent);
    if (serverCloses)
        QVERIFY(client.WaitForClose());
    else
        client.socket.disconnectFromHost();
    QVERIFY(server.WaitForDisconnect(1));

    const QStringList failures = server.Failures();
    // One departure must give exactly one report, with no follow-on failures.
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures[0].startsWith(QStringLiteral("connection 1: ")), qPrintable(failures[0]));
    QVERIFY2(failures[0].contains(failure), qPrintable(failures[0]));
}

void tst_Fixtures::scriptedServerReportsUnusedAndUnscripted()
{
    ScriptedPop3Server server;
    server.Script().Send("+OK\r\n").Expect("USER alice\r\n");
    Client first(server.Port());
    QCOMPARE(first.Wait(), QByteArray("+OK\r\n"));
    // Failures can be asked for while a connection is still open; an expect not yet met is
    // reported as waiting.
    QCOMPARE(server.Failures(), QStringList(QStringLiteral(
                                    R"(connection 1 still waits at step 2 for "USER alice\r\n")")));
    Client stray(server.Port());
    QVERIFY(stray.WaitForClose());
    // The first connection is still open with its expect unmet, so only the first entry is
    // compared. value(0) gives an empty string for an empty list, so that case fails the
    // comparison instead of reading out of range.
    QCOMPARE(server.Failures().value(0),
             QStringLiteral("connection 2: no script was queued for it"));

    ScriptedPop3Server idle;
    idle.Script().Send("+OK\r\n");
    QCOMPARE(idle.Failures(),
             QStringList(QStringLiteral("script 1 was queued but no connection took it")));
}

void tst_Fixtures::scriptedServerStreamsWithoutStarving()
{
    const QByteArray chunk = "0123456789abcdef\r\n";
    ScriptedPop3Server server;
    server.Script().Send("+OK\r\n").Stream(chunk);
    // Counts timer events on this thread while the stream runs. If handling the stream never let
    // the event loop turn, the count would stay at 0.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);

    Client client(server.Port());
    QByteArray all;
    // The condition also fills all, so the checks below look at the bytes that passed the 4 MiB
    // limit and not at later arrivals.
    QTRY_VERIFY_WITH_TIMEOUT((all = client.pieces.join()).size() > 4 * 1024 * 1024, 20000);
    client.socket.write("QUIT\r\n");
    client.socket.disconnectFromHost();
    QVERIFY(server.WaitForDisconnect(1));

    QVERIFY2(ticks > 0, "the stream starved the event loop");
    QVERIFY(all.startsWith("+OK\r\n"));
    // The greeting is 5 bytes and a chunk 18, and the data may stop inside a chunk, so only whole
    // chunks are compared. With 50 bytes, 45 / 18 gives 2 chunks, or 36 bytes, and the last 9 are
    // left out.
    const qsizetype whole = (all.size() - 5) / chunk.size();
    QCOMPARE(all.mid(5, whole * chunk.size()), chunk.repeated(whole));
    QCOMPARE(server.Received(1), QByteArray("QUIT\r\n"));
    QVERIFY2(server.Failures().isEmpty(), qPrintable(Failures(server)));
}

void tst_Fixtures::mailboxServerAnswers_data()
{
    // The same conversation runs for every row, so splitting, delay and threading must not change
    // a single byte of the replies.
    QTest::addColumn<MailboxServer::Threading>("threading");
    QTest::addColumn<bool>("split");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("plain") << MailboxServer::Threading::CallerThread << false << 0;
    QTest::newRow("split replies") << MailboxServer::Threading::CallerThread << true << 0;
    QTest::newRow("delayed replies") << MailboxServer::Threading::CallerThread << false << 20;
    QTest::newRow("own thread, split") << MailboxServer::Threading::OwnThread << true << 0;
}

void tst_Fixtures::mailboxServerAnswers()
{
    QFETCH(MailboxServer::Threading, threading);
    QFETCH(bool, split);
    QFETCH(int, delayMs);

    // Two body lines start with dots, to show that the server adds one more on the way out:
    // ".first" is sent as "..first" and "..third" as "...third".
    const QByteArray first = "Subject: one\r\nFrom: a@example.jp\r\n\r\n"
                             ".first body line\r\nsecond\r\n..third\r\n";
    const QByteArray second = MessageFactory::Compose(" b@example.jp", " two", " today");
    const QByteArray firstSize = QByteArray::number(first.size());
    const QByteArray secondSize = QByteArray::number(second.size());
    MailboxServer server(threading);
    server.SetUser("alice", "secret", {first, second});
    server.SetUser("bob", "pw");
    server.SetSplitReplies(split);
    server.SetReplyDelay(delayMs);
    QVERIFY(server.Port() != 0);

    Client client(server.Port());
    QVERIFY(client.Wait().startsWith("+OK"));
    QCOMPARE(client.Command("STAT"), QByteArray("-ERR not logged in\r\n"));
    QCOMPARE(client.Command("USER alice"), QByteArray("+OK\r\n"));
    QVERIFY(client.Command("PASS wrong").startsWith("-ERR"));
    QCOMPARE(client.Command("USER alice"), QByteArray("+OK\r\n"));
    QCOMPARE(client.Command("PASS secret"), QByteArray("+OK logged in\r\n"));
    QCOMPARE(client.Command("STAT"),
             "+OK 2 " + QByteArray::number(first.size() + second.size()) + "\r\n");
    // The size in the reply is that of the whole stored message, 71 octets here, without the added
    // dots, however few lines TOP asks for.
    QCOMPARE(client.Command("TOP 1 1", true),
             "+OK " + firstSize +
                 " octets\r\nSubject: one\r\nFrom: a@example.jp\r\n\r\n..first body line\r\n.\r\n");
    QCOMPARE(client.Command("TOP 1 0", true),
             "+OK " + firstSize + " octets\r\nSubject: one\r\nFrom: a@example.jp\r\n\r\n.\r\n");
    // Checks two things at once: a command in lower case is accepted, and a line count beyond the
    // three body lines returns the whole body.
    QCOMPARE(client.Command("top 1 9", true),
             "+OK " + firstSize +
                 " octets\r\nSubject: one\r\nFrom: a@example.jp\r\n\r\n"
                 "..first body line\r\nsecond\r\n...third\r\n.\r\n");
    QCOMPARE(client.Command("TOP 3 1", true), QByteArray("-ERR no such message\r\n"));
    // The expected text adds only ".\r\n", which relies on the composed message ending in CR LF
    // and having no line that starts with a dot.
    QCOMPARE(client.Command("RETR 2", true),
             "+OK " + secondSize + " octets\r\n" + second + ".\r\n");
    QCOMPARE(client.Command("LIST", true),
             "+OK 2 messages\r\n1 " + firstSize + "\r\n2 " + secondSize + "\r\n.\r\n");
    QCOMPARE(client.Command("NOOP"), QByteArray("+OK\r\n"));
    QCOMPARE(client.Command("DELE 1"), QByteArray("-ERR unknown command\r\n"));
    QCOMPARE(client.Command("QUIT"), QByteArray("+OK bye\r\n"));
    QVERIFY(client.WaitForClose());

    Client bob(server.Port());
    QVERIFY(bob.Wait().startsWith("+OK"));
    // All four commands go out in one write. The replies are compared through reply itself, as
    // Wait could return after the first complete line.
    bob.socket.write("USER bob\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    QTRY_COMPARE(bob.reply, QByteArray("+OK\r\n+OK logged in\r\n+OK 0 0\r\n+OK bye\r\n"));

    QCOMPARE(server.ConnectionCount(), 2);
    QCOMPARE(server.Commands().mid(0, 3), QByteArrayList({"STAT", "USER alice", "PASS wrong"}));
    // Refused commands are recorded too: 15 from alice's connection, counting the early STAT, the
    // wrong password and DELE, and 4 from bob's.
    QCOMPARE(server.Commands().size(), 19);
}

void tst_Fixtures::factoryWritesDecodableMessages()
{
    const MessageFactory factory(7);
    const QList<GeneratedMessage> messages = factory.MakeMany(300);
    // A message depends on seed and index alone: number 123 made by itself equals number 123 of
    // the batch, while another seed gives a different one.
    QCOMPARE(MessageFactory(7).Make(123).raw, messages[123].raw);
    QVERIFY(MessageFactory(8).Make(123).raw != messages[123].raw);

    int encoded = 0, folded = 0, severalOnOneLine = 0, lowerCase = 0, delivery = 0, dotted = 0;
    for (const GeneratedMessage& m : messages) {
        const QString name = QString::fromLatin1(m.raw.left(200));
        // Equal counts mean that no line feed stands without its carriage return.
        QVERIFY2(m.raw.count('\n') == m.raw.count("\r\n") && m.raw.endsWith("\r\n"),
                 qPrintable(name));
        // The 2 keeps the CR LF that ends the last header line, so the searches below, which
        // include the line end, can match that line too.
        const QByteArray header = m.raw.left(m.raw.indexOf("\r\n\r\n") + 2);
        for (const auto& [label, h] : {std::pair{"From", &m.from}, std::pair{"Subject", &m.subject},
                                       std::pair{"Date", &m.date}}) {
            QVERIFY2(header.contains("\r\n" + QByteArray(label) + ":" + h->firstLine + "\r\n"),
                     qPrintable(name));
            // shown is the first line alone, decoded, with its leading space and any gaps between
            // words. text is the whole value after unfolding, without them.
            QCOMPARE(DecodeWords(QString::fromLatin1(h->firstLine)), h->shown);
            QCOMPARE(UnfoldedValue(header, label), h->text);
        }
        encoded += m.subject.firstLine.contains("=?");
        // Counts subjects whose encoded first line is followed by a continuation line; plain
        // folded ones do not count.
        folded += header.contains("\r\nSubject:" + m.subject.firstLine + "\r\n ") &&
                  m.subject.firstLine.contains("=?");
        severalOnOneLine += m.subject.firstLine.count("?= =?") > 0;
        lowerCase += m.subject.firstLine.contains("=?iso-2022-jp?B?");
        // Looks for a line starting with a dot right after an empty one, the case in which a
        // server has to add a dot.
        dotted += m.raw.contains("\r\n\r\n.");
        if (!m.deliveryDate.isNull()) {
            ++delivery;
            QVERIFY(m.raw.indexOf("\r\nDelivery-date:" + m.deliveryDate + "\r\n") <
                    m.raw.indexOf("\r\nDate:"));
            // The two dates differ, so a reader that takes Delivery-date for Date shows a wrong
            // value and not the right one by chance.
            QVERIFY(m.deliveryDate != m.date.firstLine);
        }
    }
    // Every kind of message turns up in a few hundred.
    QVERIFY(encoded > 0 && folded > 0 && severalOnOneLine > 0 && lowerCase > 0);
    QVERIFY(delivery > 0 && dotted > 0);
}

void tst_Fixtures::dovecotConversation()
{
    // A fixed seed gives the same three messages on every run. Two are delivered with the user and
    // the third goes into the Seen folder, all before the server starts.
    const QList<GeneratedMessage> messages = MessageFactory(3).MakeMany(3);
    DovecotFixture dovecot;
    dovecot.AddUser("alice", "secret", {messages[0].raw, messages[1].raw});
    dovecot.AddMessage("alice", messages[2].raw, DovecotFixture::Folder::Seen);
    dovecot.AddUser("bob", "hunter2");
    QVERIFY2(dovecot.Start(), qPrintable(dovecot.Error()));

    Client client(dovecot.Port());
    QCOMPARE(client.Wait(), "+OK " + dovecot.Greeting() + "\r\n");
    QCOMPARE(client.Command("USER alice"), QByteArray("+OK\r\n"));
    QVERIFY(client.Command("PASS wrong").startsWith("-ERR"));
    QCOMPARE(client.Command("USER alice"), QByteArray("+OK\r\n"));
    const QByteArray loggedIn = client.Command("PASS secret");
    QVERIFY2(loggedIn.startsWith("+OK"), qPrintable(loggedIn + dovecot.Log().toUtf8()));
    const QByteArray stat = client.Command("STAT");
    // The count of 3 shows that the message in the Seen folder is served as well. The space after
    // the 3 keeps a count such as 30 from matching.
    QVERIFY2(stat.startsWith("+OK 3 "), stat.constData());
    for (int n = 1; n <= 3; ++n) {
        // POP3 numbers messages from 1 and the list from 0. The loop also relies on the server
        // listing them in the order they were added, the Seen one last.
        const GeneratedMessage& m = messages[n - 1];
        const QByteArray top = client.Command("TOP " + QByteArray::number(n) + " 1", true);
        QVERIFY2(top.startsWith("+OK") && top.endsWith("\r\n.\r\n"), top.constData());
        QVERIFY2(top.contains("\r\nSubject:" + m.subject.firstLine + "\r\n"), top.constData());
    }
    QVERIFY(client.Command("QUIT").startsWith("+OK"));
    QVERIFY(client.WaitForClose());

    Client bob(dovecot.Port());
    QVERIFY(bob.Wait().startsWith("+OK"));
    QCOMPARE(bob.Command("USER bob"), QByteArray("+OK\r\n"));
    QVERIFY(bob.Command("PASS hunter2").startsWith("+OK"));
    QCOMPARE(bob.Command("STAT"), QByteArray("+OK 0 0\r\n"));
    QVERIFY(bob.Command("QUIT").startsWith("+OK"));
}

// Runs the tests under a QCoreApplication, which supplies the event loop for sockets and timers
// and needs no display.
QTEST_GUILESS_MAIN(tst_Fixtures)
#include "tst_fixtures.moc"
