/*
 * Feeds wire bytes to ImapReader and compares what Take() gives back, then checks the modified
 * UTF-7 that ImapFolderName::Encode makes of folder names. The table tests of the parser feed a
 * row's bytes, drain the reader through ReadAll() and compare the fields, with nested values
 * flattened to text by Shown(). Each row gets a reader of its own, so no state passes between
 * rows. Two further tests cut one stream at many places and feed random mixes of grammar pieces
 * under small limits.
 */
#include "mail/ImapFolderName.h"
#include "mail/ImapReader.h"

#include <QtTest>

namespace {

using Kind = ImapResponse::Kind;
using Status = ImapResponse::Status;
using Failure = ImapReader::Failure;

// A value written back in a compact form the rows below can state: atoms bare, strings quoted,
// NIL, lists in parentheses.
QByteArray Shown(const ImapValue& value)
{
    // A string goes between quotes with nothing escaped, so an expected text shows the decoded
    // bytes, inner quotes included. NIL comes out in capitals however the server wrote it, while
    // an atom keeps its spelling.
    switch (value.kind) {
    case ImapValue::Kind::Atom: return value.text;
    case ImapValue::Kind::Nil: return "NIL";
    case ImapValue::Kind::String: return '"' + value.text + '"';
    case ImapValue::Kind::List: break;
    }
    QByteArrayList items;
    for (const ImapValue& item : value.items)
        items << Shown(item);
    return '(' + items.join(' ') + ')';
}

// The top level of a response is a plain sequence and gets no parentheses. No values give an empty
// array, as the EXISTS row expects, which differs from the () of one empty list.
QByteArray Shown(const QList<ImapValue>& values)
{
    QByteArrayList items;
    for (const ImapValue& value : values)
        items << Shown(value);
    return items.join(' ');
}

// Takes responses until the reader has no complete one to give. An empty result can mean
// unfinished input or a failure, so callers that must tell them apart look at Failed().
std::vector<ImapResponse> ReadAll(ImapReader& reader)
{
    std::vector<ImapResponse> responses;
    while (std::optional<ImapResponse> response = reader.Take())
        responses.push_back(std::move(*response));
    return responses;
}

// The 59 announced bytes are the header lines with their line ends: 20 + 14 + 23 + 2. The subject
// and the last response both end in something shaped like an announcement; a reader that obeyed
// either would wait for bytes that are not part of it.
const QByteArray FetchReply =
    "* 12 FETCH (UID 4827 RFC822.SIZE 2207 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {59}\r\n"
    "From: a@example.jp\r\nSubject: {3}\r\nDate: Mon, 1 Jan 2026\r\n\r\n)\r\n"
    "* OK [ALERT] System shutdown in 10 minutes\r\n"
    "A5 OK [READ-ONLY] done {2}\r\n";

} // namespace

// The IMAP response parser and the folder names, without sockets.
class tst_ImapReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs these slots as tests and calls a slot ending in _data first, to fill the table
    // for the slot it is named after.
    void grammar_data();
    void grammar();
    void statusResponses_data();
    void statusResponses();
    void splitAnywhere();
    void caps_data();
    void caps();
    void deepNestingStops();
    void arbitraryBytesStayInBounds();
    void folderNames_data();
    void folderNames();
};

// Each row is one complete untagged response. The values column is written in the form Shown()
// gives.
void tst_ImapReader::grammar_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("number"); // -1 for none
    QTest::addColumn<QByteArray>("values");

    QTest::newRow("exists") << QByteArray("* 23 EXISTS\r\n") << QByteArray("EXISTS") << 23
                            << QByteArray();
    QTest::newRow("capability atoms")
        << QByteArray("* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN\r\n") << QByteArray("CAPABILITY")
        << -1 << QByteArray("IMAP4rev1 LITERAL+ AUTH=PLAIN");
    QTest::newRow("search") << QByteArray("* SEARCH 2 84 882\r\n") << QByteArray("SEARCH") << -1
                            << QByteArray("2 84 882");
    QTest::newRow("empty search") << QByteArray("* SEARCH\r\n") << QByteArray("SEARCH") << -1
                                  << QByteArray();
    QTest::newRow("flags with backslashes")
        << QByteArray("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n")
        << QByteArray("FLAGS") << -1
        << QByteArray("(\\Answered \\Flagged \\Deleted \\Seen \\Draft)");
    // The response's name is folded to capitals, but the words among its values keep the case they
    // came in.
    QTest::newRow("name in any case")
        << QByteArray("* 3 fetch (uid 7)\r\n") << QByteArray("FETCH") << 3 << QByteArray("(uid 7)");
    QTest::newRow("quoted with escapes")
        << QByteArray("* LIST (\\Noselect) \"/\" \"say \\\"hi\\\" \\\\ there\"\r\n")
        << QByteArray("LIST") << -1 << QByteArray("(\\Noselect) \"/\" \"say \"hi\" \\ there\"");
    QTest::newRow("nil and empty string")
        << QByteArray("* 1 FETCH (ENVELOPE (NIL \"\" nil))\r\n") << QByteArray("FETCH") << 1
        << QByteArray("(ENVELOPE (NIL \"\" NIL))");
    // The quotes decide: bare NIL is the null value, quoted it is a string of three letters.
    QTest::newRow("quoted NIL is a string")
        << QByteArray("* X \"NIL\"\r\n") << QByteArray("X") << -1 << QByteArray("\"NIL\"");
    // The five bytes counted are a, b, CR, LF and c, so the line end inside the literal must not
    // end the response.
    QTest::newRow("literal") << QByteArray("* 1 FETCH (BODY[] {5}\r\nab\r\nc)\r\n")
                             << QByteArray("FETCH") << 1 << QByteArray("(BODY[] \"ab\r\nc\")");
    QTest::newRow("non-synchronising literal")
        << QByteArray("* 1 FETCH (BODY[] {3+}\r\nx y)\r\n") << QByteArray("FETCH") << 1
        << QByteArray("(BODY[] \"x y\")");
    QTest::newRow("empty literal") << QByteArray("* 1 FETCH (BODY[] {0}\r\n)\r\n")
                                   << QByteArray("FETCH") << 1 << QByteArray("(BODY[] \"\")");
    // The first literal is {99} and a line feed, five bytes that would announce another literal if
    // read as a line. The second is the two bytes )( and only the parenthesis after it closes the
    // list.
    QTest::newRow("literal holding a literal's announcement")
        << QByteArray("* 1 FETCH (A {5}\r\n{99}\n B {2}\r\n)()\r\n") << QByteArray("FETCH") << 1
        << QByteArray("(A \"{99}\n\" B \")(\")");
    // The section holds spaces and parentheses, yet everything up to <0> has to stay one atom,
    // with the string x as the next item.
    QTest::newRow("section with spaces and partial")
        << QByteArray("* 9 FETCH (BODY[HEADER.FIELDS (FROM DATE)]<0> \"x\")\r\n")
        << QByteArray("FETCH") << 9 << QByteArray("(BODY[HEADER.FIELDS (FROM DATE)]<0> \"x\")");
    QTest::newRow("nested lists") << QByteArray("* X ((a (b)) () c)\r\n") << QByteArray("X") << -1
                                  << QByteArray("((a (b)) () c)");
    QTest::newRow("bare LF") << QByteArray("* 4 RECENT\n") << QByteArray("RECENT") << 4
                             << QByteArray();
}

void tst_ImapReader::grammar()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, name);
    QFETCH(int, number);
    QFETCH(QByteArray, values);
    ImapReader reader;
    reader.Feed(bytes);
    const std::vector<ImapResponse> responses = ReadAll(reader);
    QCOMPARE(reader.Failed(), Failure::None);
    QCOMPARE(responses.size(), size_t(1));
    const ImapResponse& response = responses.front();
    QCOMPARE(response.kind, Kind::Untagged);
    QVERIFY(!response.malformed);
    QCOMPARE(response.name, name);
    QCOMPARE(response.number ? int(*response.number) : -1, number);
    QCOMPARE(Shown(response.values), values);
    // No bytes may be left over, since a remainder would be read as the start of the next
    // response.
    QVERIFY(reader.Partial().isEmpty());
}

// The code's name is folded to capitals, while its arguments stay raw bytes: 3857529045, too large
// for a signed 32-bit int, passes through as text.
void tst_ImapReader::statusResponses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QByteArray>("text");

    const int tagged = int(Kind::Tagged), untagged = int(Kind::Untagged);
    QTest::newRow("greeting with capabilities")
        << QByteArray("* OK [CAPABILITY IMAP4rev1 STARTTLS IDLE] Dovecot ready.\r\n") << untagged
        << QByteArray() << int(Status::Ok) << QByteArray("CAPABILITY")
        << QByteArray("IMAP4rev1 STARTTLS IDLE") << QByteArray("Dovecot ready.");
    QTest::newRow("preauth") << QByteArray("* PREAUTH IMAP4rev1 server logged in as Smith\r\n")
                             << untagged << QByteArray() << int(Status::Preauth) << QByteArray()
                             << QByteArray() << QByteArray("IMAP4rev1 server logged in as Smith");
    QTest::newRow("uidvalidity") << QByteArray("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n")
                                 << untagged << QByteArray() << int(Status::Ok)
                                 << QByteArray("UIDVALIDITY") << QByteArray("3857529045")
                                 << QByteArray("UIDs valid");
    QTest::newRow("code in small letters")
        << QByteArray("a1 no [authenticationfailed] Authentication failed.\r\n") << tagged
        << QByteArray("a1") << int(Status::No) << QByteArray("AUTHENTICATIONFAILED") << QByteArray()
        << QByteArray("Authentication failed.");
    QTest::newRow("bad without text")
        << QByteArray("A2 BAD\r\n") << tagged << QByteArray("A2") << int(Status::Bad)
        << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("permanent flags")
        << QByteArray("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n") << untagged
        << QByteArray() << int(Status::Ok) << QByteArray("PERMANENTFLAGS")
        << QByteArray("(\\Deleted \\Seen \\*)") << QByteArray("Limited");
    // Status text is free text, so the reader must not wait for five more bytes after this line.
    QTest::newRow("text ending like a literal is no literal")
        << QByteArray("A3 NO quota exceeded {5}\r\n") << tagged << QByteArray("A3")
        << int(Status::No) << QByteArray() << QByteArray() << QByteArray("quota exceeded {5}");
    // With no closing bracket there is no code, and the text keeps its opening bracket.
    QTest::newRow("bracket without its end is text")
        << QByteArray("* BYE [oops shutting down\r\n") << untagged << QByteArray()
        << int(Status::Bye) << QByteArray() << QByteArray() << QByteArray("[oops shutting down");
    QTest::newRow("continuation") << QByteArray("+ Ready for literal data\r\n")
                                  << int(Kind::Continuation) << QByteArray() << int(Status::None)
                                  << QByteArray() << QByteArray()
                                  << QByteArray("Ready for literal data");
    QTest::newRow("bare continuation")
        << QByteArray("+\r\n") << int(Kind::Continuation) << QByteArray() << int(Status::None)
        << QByteArray() << QByteArray() << QByteArray();
}

void tst_ImapReader::statusResponses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(QByteArray, tag);
    QFETCH(int, status);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, arguments);
    QFETCH(QByteArray, text);
    ImapReader reader;
    reader.Feed(bytes);
    const std::vector<ImapResponse> responses = ReadAll(reader);
    QCOMPARE(responses.size(), size_t(1));
    const ImapResponse& response = responses.front();
    QCOMPARE(int(response.kind), kind);
    QCOMPARE(response.tag, tag);
    QCOMPARE(int(response.status), status);
    QCOMPARE(response.code, code);
    QCOMPARE(response.codeArguments, arguments);
    QCOMPARE(response.text, text);
    // The stored line lacks its line end, so adding CR LF gives back the input, which ends that
    // way in each row.
    QCOMPARE(response.line + "\r\n", bytes);
}

void tst_ImapReader::splitAnywhere()
{
    // Every split of a stream of three responses, a literal among them, gives the same three.
    ImapReader whole;
    whole.Feed(FetchReply);
    const std::vector<ImapResponse> expected = ReadAll(whole);
    QCOMPARE(expected.size(), size_t(3));
    // Item 5 is the literal, after UID, 4827, RFC822.SIZE, 2207 and the BODY atom. value() returns
    // a default for a missing index, so a short list fails the comparison instead of stopping the
    // program.
    QCOMPARE(Shown(expected[0].values.value(0).items.value(5)),
             QByteArray("\"From: a@example.jp\r\nSubject: {3}\r\nDate: Mon, 1 Jan 2026\r\n\r\n\""));
    QCOMPARE(expected[1].code, QByteArray("ALERT"));
    QCOMPARE(expected[2].text, QByteArray("done {2}"));
    for (qsizetype first = 1; first < FetchReply.size(); ++first) {
        // The middle piece is empty when second equals first, which must do no harm. The step of 7
        // keeps the number of combinations down: with first 1 and second 8 the pieces are 1 byte,
        // 7 bytes and the rest.
        for (qsizetype second = first; second < FetchReply.size(); second += 7) {
            ImapReader reader;
            std::vector<ImapResponse> got;
            for (const QByteArrayView piece :
                 {QByteArrayView(FetchReply).first(first),
                  QByteArrayView(FetchReply).sliced(first, second - first),
                  QByteArrayView(FetchReply).sliced(second)}) {
                // Draining after each piece asks the reader for a response before it is complete;
                // that must neither lose bytes nor yield a partial one.
                reader.Feed(piece);
                for (ImapResponse& response : ReadAll(reader))
                    got.push_back(std::move(response));
            }
            QCOMPARE(reader.Failed(), Failure::None);
            QCOMPARE(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i) {
                QCOMPARE(got[i].line, expected[i].line);
                QCOMPARE(Shown(got[i].values), Shown(expected[i].values));
            }
        }
    }
    // One byte at a time.
    ImapReader reader;
    size_t taken = 0;
    for (const char byte : FetchReply) {
        reader.Feed(QByteArrayView(&byte, 1));
        taken += ReadAll(reader).size();
    }
    QCOMPARE(taken, expected.size());
}

// The rows count on the limits set in caps(): 64 bytes for a line, 1000 for a literal, 1500 for a
// response.
void tst_ImapReader::caps_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<int>("before"); // responses read before the failure

    // 9 bytes and 80 digits make 89, over the 64 allowed. No line end has come, so length alone
    // must stop the reader, yet the complete response before it is still handed out.
    QTest::newRow("line too long")
        << QByteArray("* OK fine\r\n* SEARCH " + QByteArray(80, '1')) << Failure::LineTooLong << 1;
    QTest::newRow("line too long with its end")
        << QByteArray("* SEARCH " + QByteArray(80, '1') + "\r\n") << Failure::LineTooLong << 0;
    QTest::newRow("literal too large")
        << QByteArray("* 1 FETCH (BODY[] {1001}\r\n") << Failure::LiteralTooLarge << 0;
    // Twenty nines do not fit in 64 bits, so the length has to count as too large and not wrap
    // round to a small number.
    QTest::newRow("literal length beyond any number")
        << QByteArray("* 1 FETCH (BODY[] {99999999999999999999}\r\n") << Failure::LiteralTooLarge
        << 0;
    // Each literal stays under 1000, but together they come to 1800 against 1500. The second
    // announcement is enough to fail, before its bytes arrive.
    QTest::newRow("response too large in literals")
        << QByteArray("* 1 FETCH (A {900}\r\n" + QByteArray(900, 'x') + " B {900}\r\n")
        << Failure::ResponseTooLarge << 0;
    // A tagged line without a status fails the whole reader, whereas unreadable untagged data only
    // marks its own response, as deepNestingStops() shows.
    QTest::newRow("tagged without status")
        << QByteArray("* OK\r\nA1 FETCH x\r\n") << Failure::Malformed << 1;
}

void tst_ImapReader::caps()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Failure, failure);
    QFETCH(int, before);
    ImapReader::Limits limits;
    limits.line = 64;
    limits.literal = 1000;
    limits.response = 1500;
    ImapReader reader(limits);
    reader.Feed(bytes);
    QCOMPARE(int(ReadAll(reader).size()), before);
    QCOMPARE(reader.Failed(), failure);
    // A failed reader stays failed and holds nothing more.
    reader.Feed("* OK more\r\n");
    QVERIFY(!reader.Take());
    QVERIFY(reader.Partial().isEmpty());
    reader.Reset();
    reader.Feed("* OK again\r\n");
    QVERIFY(reader.Take());
}

void tst_ImapReader::deepNestingStops()
{
    // Malformed untagged data keeps its name and number; a nest past the depth is malformed,
    // not a crash.
    ImapReader reader;
    // This line of over 100000 bytes passes the default limits, so it is the depth that stops the
    // parse. The EXISTS behind it shows that the reader carries on.
    reader.Feed("* 5 FETCH " + QByteArray(100000, '(') + "\r\n* 6 EXISTS\r\n");
    const std::vector<ImapResponse> responses = ReadAll(reader);
    QCOMPARE(responses.size(), size_t(2));
    QVERIFY(responses[0].malformed);
    QCOMPARE(responses[0].name, QByteArray("FETCH"));
    QCOMPARE(responses[1].number, std::optional<quint32>(6));
    QVERIFY(!responses[1].malformed);
    // A depth of 4 admits four open lists; the fifth makes the response malformed.
    QVERIFY(ImapReader::Parse("* X ((((a))))\r\n", 4).value().malformed == false);
    QVERIFY(ImapReader::Parse("* X (((((a)))))\r\n", 4).value().malformed);
}

void tst_ImapReader::arbitraryBytesStayInBounds()
{
    // Streams made of the grammar's pieces in any order, cut anywhere: whatever the reader makes
    // of them, it reads inside its buffer (the sanitizer build watches) and within its caps.
    const QByteArrayList pieces = {
        "* ",    "A1 ", "OK ", "NO ",      "[",        "]",        "(",          ")",   "\"",
        "\\",    "{",   "}",   "{3}\r\n",  "{2+}\r\n", "\r\n",     "\n",         "NIL", " ",
        "FETCH", "12",  "+ ",  "~{1}\r\n", "BODY[",    "\x80\xff", "{99999}\r\n"};
    // The fixed seed builds the same streams in each run, so a failure can be repeated.
    QRandomGenerator random(20261220);
    ImapReader::Limits limits;
    limits.line = 200;
    limits.literal = 100;
    limits.response = 400;
    limits.depth = 8;
    for (int round = 0; round < 3000; ++round) {
        QByteArray stream;
        const int count = int(random.bounded(1, 60));
        for (int i = 0; i < count; ++i)
            stream += pieces[random.bounded(int(pieces.size()))];
        ImapReader reader(limits);
        qsizetype at = 0;
        while (at < stream.size()) {
            const qsizetype piece = qMin<qsizetype>(random.bounded(1, 9), stream.size() - at);
            reader.Feed(QByteArrayView(stream).sliced(at, piece));
            at += piece;
            while (std::optional<ImapResponse> response = reader.Take())
                QVERIFY(response->line.size() <= limits.line);
            // One feed adds at most 8 bytes, since the upper bound of bounded() is excluded. The
            // slack of 9 therefore allows for a piece past the cap of 400, but not for growth from
            // feed to feed.
            QVERIFY(reader.Partial().size() <= limits.response + 9);
        }
    }
}

void tst_ImapReader::folderNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("encoded");

    // The examples of RFC 3501 §5.1.3 and the cases around them.
    QTest::newRow("ascii") << QStringLiteral("INBOX/Work 2026") << QByteArray("INBOX/Work 2026");
    // An ampersand opens an encoded run, so a plain one is written &-.
    QTest::newRow("ampersand") << QStringLiteral("Tom & Jerry") << QByteArray("Tom &- Jerry");
    // The slash is printable ASCII and stays outside the encoded runs, so each folder level gets a
    // run of its own.
    QTest::newRow("rfc japanese") << QStringLiteral("~peter/mail/台北/日本語")
                                  << QByteArray("~peter/mail/&U,BTFw-/&ZeVnLIqe-");
    QTest::newRow("japanese folder")
        << QStringLiteral("受信トレイ") << QByteArray("&U9dP4TDIMOwwpA-");
    // The character is the bytes 53 F0, which base64 writes as U/A. A slash there would look like
    // a folder separator, so a comma takes its place, and no padding follows.
    QTest::newRow("slash in base64 becomes comma") << QStringLiteral("台") << QByteArray("&U,A-");
    // A tab is not printable, so its UTF-16 bytes 00 09 are encoded as AAk.
    QTest::newRow("control character shifted") << QStringLiteral("a\tb") << QByteArray("a&AAk-b");
    // The run covers UTF-16 units: D83D and DE00 are four bytes encoded together as 2D3eAA. Two
    // separate runs would give a different name.
    QTest::newRow("surrogate pair in one run")
        << QStringLiteral("x\U0001F600y") << QByteArray("x&2D3eAA-y");
    QTest::newRow("tilde and delete") << QStringLiteral("~\x7f") << QByteArray("~&AH8-");
    QTest::newRow("empty") << QString() << QByteArray();
}

void tst_ImapReader::folderNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, encoded);
    QCOMPARE(ImapFolderName::Encode(name), encoded);
}

QTEST_GUILESS_MAIN(tst_ImapReader)
#include "tst_imapreader.moc"
