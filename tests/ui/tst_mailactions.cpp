/*
 * Drives the mail window's delete, preview and mark-read actions end to end and checks what they
 * leave behind in the list, in the server's Maildir and in the state file. A test calls Load,
 * which fills the mailbox of a server user not used before, commits one account for it and waits
 * for the first check to list the mail. Select and OpenMenuOn then play the user. Message boxes
 * are scripted: an answer is queued before the action, and the boxes shown are read back after it.
 * cleanup runs between tests and empties that record.
 */
#include "mail/CheckCycle.h"
#include "mail/MailSession.h"
#include "mail/MailState.h"
#include "platform/MessageDialogs.h"
#include "platform/SettingsStore.h"
#include "settings/SettingsModel.h"
#include "settings/frmSetting.h"
#include "support/AccountRows.h"
#include "support/DovecotFixture.h"
#include "support/MessageFactory.h"
#include "support/TempConfig.h"
#include "ui/MailListModel.h"
#include "ui/frmMail.h"
#include "ui/frmPreview.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <memory>

namespace {

// The items of the row's menu.
constexpr int RowPreview = 2;
// RowPreview, RowMarkRead and RowDelete index mnuR, so they have to follow the order of the menu's
// items.
constexpr int RowMarkRead = 3;
constexpr int RowDelete = 5;

// The bodies are long enough to be cut by either preview. For a one-digit message number a line
// takes 21 to 23 bytes, so 400 lines make 9 * 21 + 90 * 22 + 301 * 23 = 9092 bytes, which is more
// than 8 KiB (8192) and far more than 40 lines.
QList<QByteArray> Numbered(int count)
{
    QList<QByteArray> messages;
    for (int i = 1; i <= count; ++i) {
        QByteArray body;
        for (int line = 1; line <= 400; ++line)
            body += "Line " + QByteArray::number(line) + " of message " + QByteArray::number(i) +
                    "\r\n";
        messages << MessageFactory::Compose(" sender" + QByteArray::number(i) + "@example.jp",
                                            " message " + QByteArray::number(i),
                                            " Sun, 20 Dec 2026 09:00:00 +0900", body);
    }
    return messages;
}

// Each message must have a "Subject: " header whose line ends in a carriage return; the 9 skipped
// below is the length of that prefix. The result is sorted, so two sets of mail compare equal
// whatever order the Maildir gives its files in.
QStringList Subjects(const QList<QByteArray>& messages)
{
    QStringList subjects;
    for (const QByteArray& raw : messages) {
        const qsizetype at = raw.indexOf("Subject: ");
        subjects << QString::fromLatin1(raw.mid(at + 9, raw.indexOf('\r', at) - at - 9));
    }
    subjects.sort();
    return subjects;
}

} // namespace

// The window's actions on listed mail, against a real Dovecot: the row's menu and the list's
// keys, the delete box (scripted), the preview window, marking read.
class tst_MailActions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void deleteKeyAsksOnceForTheSelectedRows_data();
    void deleteKeyAsksOnceForTheSelectedRows();
    void deleteBoxCutsLongValues();
    void previewFromTheMenuAndTheKeys_data();
    void previewFromTheMenuAndTheKeys();
    void markReadIsForImapAndTakesTheRowOut();

private:
    // Loads the window over one account of a new user with these messages, and waits for its
    // first pass.
    void Load(bool imap, const QList<QByteArray>& messages);
    void OpenMenuOn(int row);
    void Select(const QList<int>& rows);
    QString StatePath() const { return m_stateDir.filePath(QStringLiteral("mirobu.state")); }
    // The ids the state file remembers, of every mailbox.
    QByteArrayList RememberedIds() const;

    std::unique_ptr<TempConfig> m_config;
    QTemporaryDir m_stateDir;
    DovecotFixture m_dovecot;
    // The number of the next unused user. It is not reset between tests, so each Load gets an
    // empty mailbox; initTestCase makes u0 to u19, which allows 20 loads in one run.
    int m_users = 0;
    QByteArray m_user;
    // The dialog refers to the settings and the window holds plain pointers to both, so the three
    // are declared in the order they depend on each other and destroyed in the reverse.
    std::unique_ptr<SettingsModel> m_settings;
    std::unique_ptr<frmSetting> m_dialog;
    std::unique_ptr<frmMail> m_mail;
};

void tst_MailActions::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
    // IMAP and the users are set up before the server starts; messages are added later, by Load,
    // while it runs.
    m_dovecot.EnableImap();
    for (int i = 0; i < 20; ++i)
        m_dovecot.AddUser("u" + QByteArray::number(i), "pw");
    QVERIFY2(m_dovecot.Start(), qPrintable(m_dovecot.Error()));
}

// Qt Test calls this after each data row. The window goes first because it points to the dialog
// and the settings, and the boxes shown are dropped so that the next test counts only its own.
void tst_MailActions::cleanup()
{
    m_mail.reset();
    m_dialog.reset();
    m_settings.reset();
    MessageDialogs::Instance().TakeShown();
}

void tst_MailActions::Load(bool imap, const QList<QByteArray>& messages)
{
    // Without this, the new SettingsModel could start with the account of an earlier test, and the
    // append below would make it two.
    QFile::remove(SettingsStore().FilePath());
    m_user = "u" + QByteArray::number(m_users++);
    // The mail is in place before Form_Load, so the first check already finds it.
    for (const QByteArray& raw : messages)
        m_dovecot.AddMessage(m_user, raw);
    m_settings = std::make_unique<SettingsModel>();
    m_dialog = std::make_unique<frmSetting>(*m_settings);
    CommitSettings(*m_settings, [&](SettingsValues& values) {
        values.Interval = 5;
        SettingsValues::Account account =
            MakeAccount(QStringLiteral("127.0.0.1"), QString::fromLatin1(m_user),
                        QStringLiteral("pw"), true, imap ? m_dovecot.ImapPort() : m_dovecot.Port());
        account.Protocol = imap ? SettingsValues::Imap : SettingsValues::Pop3;
        values.Accounts.append(account);
    });
    m_mail = std::make_unique<frmMail>(m_settings.get(), m_dialog.get());
    m_mail->SetReplyTimeOut(10000);
    // Remembered across runs, as the program does.
    QFile::remove(StatePath());
    m_mail->Cycle().RememberIn(StatePath());
    m_mail->Form_Load();
    QTRY_VERIFY_WITH_TIMEOUT(!m_mail->Cycle().Checking, 20000);
    m_mail->ShowList();
    QVERIFY(QTest::qWaitForWindowExposed(m_mail.get()));
    // Retried, because the rows may reach the list a little after Checking has turned false.
    QTRY_COMPARE(m_mail->lsvMail->model()->rowCount(), messages.size());
}

// A file that cannot be opened or parsed gives an empty list, which the tests notice by comparing
// the count. Sorting makes the result independent of the order of mailboxes and messages in the
// file.
QByteArrayList tst_MailActions::RememberedIds() const
{
    QFile file(StatePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList ids;
    for (const RememberedMailbox& mailbox :
         MailState::Parse(file.readAll()).value_or(QList<RememberedMailbox>()))
        for (const RememberedMessage& message : mailbox.messages)
            ids << message.id;
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Emits the signal itself instead of sending a right click, so the selection stays as the test
// made it. The point is the middle of the row's first cell in viewport coordinates. The emit has
// to return while the menu is open, so that the test can go on to trigger an item.
void tst_MailActions::OpenMenuOn(int row)
{
    QTreeView* list = m_mail->lsvMail;
    Q_EMIT list->customContextMenuRequested(
        list->visualRect(list->model()->index(row, 0)).center());
    QTRY_VERIFY(m_mail->mnuRow->isVisible());
}

// Needs at least one row, as the first becomes the current one. NoUpdate keeps that step from
// selecting anything; each row is then added to the selection, so {0, 2} leaves row 1 out. The
// focus is for the key presses that follow.
void tst_MailActions::Select(const QList<int>& rows)
{
    QTreeView* list = m_mail->lsvMail;
    QItemSelectionModel* selection = list->selectionModel();
    selection->clear();
    selection->setCurrentIndex(list->model()->index(rows.first(), 0),
                               QItemSelectionModel::NoUpdate);
    for (const int row : rows)
        selection->select(list->model()->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->setFocus();
}

// Not every combination is run: IMAP with Cancel and POP3 confirmed from the menu are left out.
void tst_MailActions::deleteKeyAsksOnceForTheSelectedRows_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<bool>("fromMenu");
    QTest::newRow("POP3, Delete key, OK") << false << true << false;
    QTest::newRow("POP3, Delete key, Cancel") << false << false << false;
    QTest::newRow("IMAP, Delete key, OK") << true << true << false;
    QTest::newRow("IMAP, menu, OK") << true << true << true;
    QTest::newRow("POP3, menu, Cancel") << false << false << true;
}

void tst_MailActions::deleteKeyAsksOnceForTheSelectedRows()
{
    QFETCH(bool, imap);
    QFETCH(bool, confirmed);
    QFETCH(bool, fromMenu);
    const QList<QByteArray> messages = Numbered(3);
    Load(imap, messages);
    const MailListModel* rows = m_mail->lsvMailRows;
    // Copies, since these rows are gone from the model once the delete succeeds. Select counts the
    // rows of the view, so the view and lsvMailRows must list the mail in the same order here.
    const MailRow first = rows->Row(0);
    const MailRow third = rows->Row(2);
    const QString key = first.Mailbox;
    QVERIFY(m_mail->Cycle().Headers().For(key).RowCount() == 3);
    QCOMPARE(RememberedIds().size(), 3);

    // Forgets boxes from loading, so that the count below covers the delete alone.
    MessageDialogs::Instance().TakeShown();
    MessageDialogs::Instance().QueueAnswer(confirmed ? MessageDialogs::Ok : MessageDialogs::Cancel);
    Select({0, 2});
    if (fromMenu) {
        // The menu is opened on one of the two selected rows, yet the box must name both: the item
        // acts on the selection, not just on the row under the pointer.
        OpenMenuOn(2);
        QVERIFY(m_mail->mnuR[RowDelete]->isEnabled());
        m_mail->mnuR[RowDelete]->trigger();
        // Triggering an action from code does not close the menu it belongs to.
        m_mail->mnuRow->hide();
    } else {
        QTest::keyClick(m_mail->lsvMail, Qt::Key_Delete);
    }
    // One box, naming both.
    QCOMPARE(MessageDialogs::Instance().ShownBoxes().size(), 1);
    const MessageDialogs::Shown box = MessageDialogs::Instance().ShownBoxes().first();
    QCOMPARE(box.style, int(MessageDialogs::WarningOkCancel));
    for (const MailRow& row : {first, third}) {
        QVERIFY2(box.text.contains(row.Sender), qPrintable(box.text));
        QVERIFY2(box.text.contains(row.Subject), qPrintable(box.text));
    }
    QVERIFY(!box.text.contains(rows->Row(1).Subject));
    if (!confirmed) {
        QTest::qWait(200); // nothing is under way that could still change the list
        QCOMPARE(rows->Count(), 3);
        QCOMPARE(Subjects(m_dovecot.MaildirMessages(m_user)), Subjects(messages));
        return;
    }
    // The server is asked in the background, hence the wait. The checks after it do not wait, so
    // the rows may leave the list only when the Maildir and the state file are already up to date.
    QTRY_COMPARE_WITH_TIMEOUT(rows->Count(), 1, 20000);
    QCOMPARE(rows->Row(0).Subject, QStringLiteral("message 2"));
    QCOMPARE(Subjects(m_dovecot.MaildirMessages(m_user)), QStringList{QStringLiteral("message 2")});
    // Nor are they kept for the next start.
    QCOMPARE(m_mail->Cycle().Headers().For(key).RowCount(), 1);
    QCOMPARE(RememberedIds().size(), 1);
    QCOMPARE(RememberedIds(), m_mail->Cycle().Headers().For(key).KnownIds());
    // The remembered id may have something in front of the row's own Id, so only its end is
    // compared.
    QVERIFY(RememberedIds().first().endsWith(rows->Row(0).Id));
    QCOMPARE(MessageDialogs::Instance().ShownBoxes().size(), 1); // no failure told
}

// A row keeps up to 998 characters of a value: the box names each in a line's worth.
void tst_MailActions::deleteBoxCutsLongValues()
{
    // 900 characters stay below what a row keeps, so the shortening seen here is done by the box.
    const QByteArray subject(900, 'x');
    Load(false, {MessageFactory::Compose(" long@example.jp", " " + subject,
                                         " Sun, 20 Dec 2026 09:00:00 +0900")});
    MessageDialogs::Instance().QueueAnswer(MessageDialogs::Cancel);
    Select({0});
    QTest::keyClick(m_mail->lsvMail, Qt::Key_Delete);
    QCOMPARE(MessageDialogs::Instance().ShownBoxes().size(), 1);
    const QString text = MessageDialogs::Instance().ShownBoxes().first().text;
    // The limit is for the whole text of the box; of the subject at least 50 characters and an
    // ellipsis must be left.
    QVERIFY2(text.size() < 300, qPrintable(text));
    QVERIFY(text.contains(QString(50, u'x')) && text.contains(u'…'));
    QCOMPARE(m_mail->lsvMailRows->Count(), 1);
}

void tst_MailActions::previewFromTheMenuAndTheKeys_data()
{
    QTest::addColumn<bool>("imap");
    QTest::addColumn<int>("key"); // 0: the menu
    QTest::newRow("POP3, menu") << false << 0;
    QTest::newRow("POP3, Enter") << false << int(Qt::Key_Return);
    QTest::newRow("IMAP, Space") << true << int(Qt::Key_Space);
    QTest::newRow("IMAP, menu") << true << 0;
}

void tst_MailActions::previewFromTheMenuAndTheKeys()
{
    QFETCH(bool, imap);
    QFETCH(int, key);
    QList<QByteArray> messages = Numbered(2);
    // A sender whose text looks like markup stays text.
    messages << MessageFactory::Compose(" \"<b>Bold</b>\" <bold@example.jp>", " markup",
                                        " Sun, 20 Dec 2026 09:00:00 +0900",
                                        "<i>not italic</i>\r\n");
    Load(imap, messages);
    // Taken before the preview: fetching a message over IMAP in a way that marks it read would add
    // a flag and fail the comparison at the end.
    const QStringList flags = m_dovecot.MaildirFlags(m_user);
    // The menu cases open the short markup message, which is shown whole; the key cases open
    // message 2, which is long enough to be cut.
    Select({key == 0 ? 2 : 1});
    if (key == 0) {
        OpenMenuOn(2);
        QVERIFY(m_mail->mnuR[RowPreview]->isEnabled());
        m_mail->mnuR[RowPreview]->trigger();
        m_mail->mnuRow->hide();
    } else {
        QTest::keyClick(m_mail->lsvMail, Qt::Key(key));
    }
    frmPreview* preview = nullptr;
    // The expression is evaluated again on each try, so preview ends up holding the window that
    // was found.
    QTRY_VERIFY_WITH_TIMEOUT((preview = m_mail->findChild<frmPreview*>()) != nullptr, 20000);
    QTRY_VERIFY(preview->isVisible());
    if (key == 0) {
        QCOMPARE(preview->lblFrom->text(), QStringLiteral("<b>Bold</b> <bold@example.jp>"));
        // A QLabel left at its default format would guess that this is rich text and show the name
        // in bold.
        QCOMPARE(preview->lblFrom->textFormat(), Qt::PlainText);
        QCOMPARE(preview->txtBody->toPlainText().trimmed(), QStringLiteral("<i>not italic</i>"));
        QVERIFY(preview->lblNote->isHidden());
    } else {
        QCOMPARE(preview->lblSubject->text(), QStringLiteral("message 2"));
        const QString text = preview->txtBody->toPlainText();
        QVERIFY2(text.startsWith(QStringLiteral("Line 1 of message 2")), qPrintable(text));
        // 40 lines of POP3, 8 KiB of IMAP, and a note that says so.
        QVERIFY(!text.contains(QStringLiteral("Line 400 ")));
        QCOMPARE(text.contains(QStringLiteral("Line 41 ")), imap);
        QVERIFY(!preview->lblNote->isHidden());
        QVERIFY2(preview->lblNote->text().contains(imap ? QStringLiteral("8 KiB")
                                                        : QStringLiteral("40 行")),
                 qPrintable(preview->lblNote->text()));
    }
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
    // A look only: the row stays, and so do the flags.
    QCOMPARE(m_mail->lsvMailRows->Count(), 3);
    QCOMPARE(m_dovecot.MaildirFlags(m_user), flags);
    preview->close();
    // Closing must destroy the preview, as findChild would still find a hidden one. The deletion
    // may wait for the event loop, hence the retry.
    QTRY_VERIFY(m_mail->findChild<frmPreview*>() == nullptr);
}

void tst_MailActions::markReadIsForImapAndTakesTheRowOut()
{
    Load(false, Numbered(2));
    OpenMenuOn(0);
    QVERIFY(!m_mail->mnuR[RowMarkRead]->isEnabled());
    QVERIFY(m_mail->mnuR[RowDelete]->isEnabled());
    m_mail->mnuRow->hide();
    // Called by hand, because Qt Test would run it only after the whole function and the second
    // Load needs the first window gone.
    cleanup();

    Load(true, Numbered(3));
    Select({1});
    OpenMenuOn(1);
    QVERIFY(m_mail->mnuR[RowMarkRead]->isEnabled());
    m_mail->mnuR[RowMarkRead]->trigger();
    m_mail->mnuRow->hide();
    QTRY_COMPARE_WITH_TIMEOUT(m_mail->lsvMailRows->Count(), 2, 20000);
    const QStringList flags = m_dovecot.MaildirFlags(m_user);
    // S is Maildir's flag for a message that was seen. Only the middle one, the selected row, may
    // have it.
    QVERIFY2(!flags[0].endsWith(u'S') && flags[1].endsWith(u'S') && !flags[2].endsWith(u'S'),
             qPrintable(flags.join(u' ')));
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
}

QTEST_MAIN(tst_MailActions)
#include "tst_mailactions.moc"
