/*
 * Drives the account dialog frmServer through key presses, clicks and its setters, and checks what
 * the caller gets back. A test fills the dialog, opens it through Run, acts on it in a lambda
 * while ShowEx blocks, and copies what it sees into locals that are compared after ShowEx has
 * returned. Message boxes are scripted, so a refusal can be read from the recorded list. The
 * sign-in tests add a temporary settings file, a keyring and a refresh token store, which have to
 * outlive the dialog that points to the store.
 */
#include "mail/OAuthProviders.h"
#include "platform/Keyring.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "settings/OAuthRefreshStore.h"
#include "settings/PasswordScrambler.h"
#include "settings/SettingsFile.h"
#include "settings/frmServer.h"
#include "support/DialogDriving.h"
#include "support/OAuthServer.h"
#include "support/TempConfig.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

namespace {

// Opens the dialog with ShowEx and hands it to `drive` once it is up; ShowEx's result, or nothing
// when the dialog never came up.
std::optional<bool> Run(frmServer& dialog, std::function<void(frmServer*)> drive,
                        QWidget* owner = nullptr)
{
    // Set up before ShowEx, because that call does not return until the dialog has closed; `drive`
    // runs in between.
    WhenModal<frmServer> driver(std::move(drive));
    const bool accepted = dialog.ShowEx(owner);
    // An empty result keeps "never came up" apart from false, which means the dialog was left
    // without OK.
    if (!driver.Ran())
        return std::nullopt;
    return accepted;
}

// Types text as key presses; characters beyond Latin-1 go as the text of an unnamed key, as an
// input method's committed text would arrive.
void Type(QWidget* widget, const QString& text)
{
    // One press goes out per QChar, that is per UTF-16 unit. The texts used here need one unit for
    // each character.
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// An empty box counts as selected, since it has nothing to select; rows that expect the focus in
// an empty box depend on this. Otherwise the selection must start at 0 and span the whole text,
// and with no selection selectionStart() is -1.
bool WhollySelected(const QLineEdit* box)
{
    return box->text().isEmpty() ||
           (box->selectionStart() == 0 && box->selectionLength() == box->text().size());
}

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the one
// it is named after.
class tst_frmServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void opensInTheUserBoxWithItsTextSelected();
    void everyBoxSelectsAllOnFocus_data();
    void everyBoxSelectsAllOnFocus();
    void passwordShowsAStarPerCharacter();
    void refusesTheFirstBadEntry_data();
    void refusesTheFirstBadEntry();
    void okHandsBackTrimmedEntries_data();
    void okHandsBackTrimmedEntries();
    void leavingWithoutOkKeepsTheCallersValues_data();
    void leavingWithoutOkKeepsTheCallersValues();
    void centredPosition_data();
    void centredPosition();
    void showExCentresOverTheOwner_data();
    void showExCentresOverTheOwner();
    void textsFitTheirControls();
    void pinIsShownAsItsText_data();
    void pinIsShownAsItsText();
    void signInChoiceSetsTheControls();
    void signInButtonSignsIn_data();
    void signInButtonSignsIn();
    void signInStatusFollowsTheAccount_data();
    void signInStatusFollowsTheAccount();

private:
    std::unique_ptr<TempConfig> m_config;
};

void tst_frmServer::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    MessageDialogs::Instance().SetScripted(true);
}

// Called before each test function and each data row, so scripting is on whatever ran earlier.
void tst_frmServer::init() { MessageDialogs::Instance().SetScripted(true); }

void tst_frmServer::opensInTheUserBoxWithItsTextSelected()
{
    frmServer dialog;
    dialog.SetServer(QStringLiteral("pop.example.jp"));
    dialog.SetUser(QStringLiteral("taro"));
    dialog.SetPassword(QStringLiteral("secret"));
    dialog.SetPort(995);

    QString focus, server, user, password, port;
    bool selected = false;
    // The lambda writes to locals by reference and the comparisons wait until Run is back. A
    // QCOMPARE failing in here would return from the lambda only, and the test function would
    // carry on.
    const auto accepted = Run(dialog, [&](frmServer* d) {
        focus = d->focusWidget()->objectName();
        selected = WhollySelected(d->txtUser);
        server = d->txtServer->text();
        user = d->txtUser->text();
        password = d->txtPassword->text();
        port = d->txtPort->text();
        // Has to come last: it closes the dialog, after which the focus and selection could no
        // longer be read.
        QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
    });
    // Tests whether there is a result at all, not whether it is true. It must precede each
    // *accepted, because reading an empty optional is undefined.
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(*accepted, false);
    QCOMPARE(focus, QStringLiteral("txtUser"));
    QVERIFY(selected);
    QCOMPARE(server, QStringLiteral("pop.example.jp"));
    QCOMPARE(user, QStringLiteral("taro"));
    QCOMPARE(password, QStringLiteral("secret"));
    QCOMPARE(port, QStringLiteral("995"));
}

void tst_frmServer::everyBoxSelectsAllOnFocus_data()
{
    // `from` and `to` are object names, looked up with findChild, so renaming a box in the dialog
    // breaks these rows.
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key"); // 0: the program moves the focus
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("to");

    // The rows go user, host, password from the top, and Tab follows them.
    QTest::newRow("Tab from user to host")
        << "txtUser" << int(Qt::Key_Tab) << int(Qt::NoModifier) << "txtServer";
    QTest::newRow("Tab from host to password")
        << "txtServer" << int(Qt::Key_Tab) << int(Qt::NoModifier) << "txtPassword";
    // Qt reports Shift+Tab as Key_Backtab with the Shift modifier still set, not as Key_Tab.
    QTest::newRow("Shift+Tab from host to user")
        << "txtServer" << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << "txtUser";
    QTest::newRow("Alt+S to host")
        << "txtPassword" << int(Qt::Key_S) << int(Qt::AltModifier) << "txtServer";
    QTest::newRow("Alt+U to user")
        << "txtPassword" << int(Qt::Key_U) << int(Qt::AltModifier) << "txtUser";
    QTest::newRow("Alt+P to password")
        << "txtUser" << int(Qt::Key_P) << int(Qt::AltModifier) << "txtPassword";
    QTest::newRow("Tab from password to port")
        << "txtPassword" << int(Qt::Key_Tab) << int(Qt::NoModifier) << "txtPort";
    QTest::newRow("Alt+O to port")
        << "txtUser" << int(Qt::Key_O) << int(Qt::AltModifier) << "txtPort";
    // Key 0 makes the test call setFocus itself instead of pressing a key.
    QTest::newRow("program to password") << "txtUser" << 0 << 0 << "txtPassword";
}

void tst_frmServer::everyBoxSelectsAllOnFocus()
{
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, to);

    frmServer dialog;
    dialog.SetServer(QStringLiteral("pop.example.jp"));
    dialog.SetUser(QStringLiteral("taro"));
    dialog.SetPassword(QStringLiteral("secret"));

    QString focus;
    bool selected = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        d->findChild<QLineEdit*>(from)->setFocus(Qt::OtherFocusReason);
        auto* target = d->findChild<QLineEdit*>(to);
        // Drops any selection the target already has, such as the one txtUser gets on opening, so
        // that only the focus change under test can bring it back.
        target->deselect();
        // QLineEdit selects its text by itself when focus arrives by Tab or by a shortcut, but not
        // for OtherFocusReason. The row without a key therefore passes only if the dialog adds the
        // selection.
        if (key != 0)
            QTest::keyClick(d->focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        else
            target->setFocus(Qt::OtherFocusReason);
        focus = d->focusWidget()->objectName();
        selected = WhollySelected(target);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(focus, to);
    QVERIFY(selected);
}

void tst_frmServer::passwordShowsAStarPerCharacter()
{
    frmServer dialog;
    QString shown;
    QLineEdit::EchoMode mode = QLineEdit::Normal;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // Six characters with a space among them, so six stars are expected: the space is masked
        // like the rest.
        QTest::keyClicks(d->txtPassword, QStringLiteral("s3cr t"));
        shown = d->txtPassword->displayText();
        mode = d->txtPassword->echoMode();
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(mode, QLineEdit::Password);
    // In password mode displayText() returns the mask, whose character QLineEdit takes from the
    // style. The length alone would not be enough here; the character has to be a star too.
    QCOMPARE(shown, QStringLiteral("******"));
}

void tst_frmServer::refusesTheFirstBadEntry_data()
{
    // The first four columns are the entries, `message` is the one warning expected, and `box`
    // names the box that has to take the focus with its text selected.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("box");

    const QString noServer = QStringLiteral("サーバー名を入力して下さい");
    const QString noUser = QStringLiteral("ユーザー名を入力して下さい");
    const QString noPassword = QStringLiteral("パスワードを入力して下さい");
    const QString badPort = QStringLiteral("ポート番号は1から65535の数字で入力して下さい");
    const QString host = QStringLiteral("pop.example.jp");

    QTest::newRow("everything empty") << ""
                                      << ""
                                      << ""
                                      << "" << noServer << "txtServer";
    // The host is checked first although the user box is the top row.
    QTest::newRow("host and user empty") << ""
                                         << ""
                                         << "secret"
                                         << "110" << noServer << "txtServer";
    QTest::newRow("host of spaces") << "   "
                                    << "taro"
                                    << "secret"
                                    << "110" << noServer << "txtServer";
    // The password is empty as well, so this row also settles that the user name is checked before
    // the password.
    QTest::newRow("user empty") << host << ""
                                << ""
                                << "110" << noUser << "txtUser";
    // U+3000 is the full-width space an input method leaves behind; a name made of nothing else
    // counts as empty.
    QTest::newRow("user of full-width spaces") << host << QStringLiteral("\u3000\u3000") << "secret"
                                               << "110" << noUser << "txtUser";
    QTest::newRow("password empty") << host << "taro"
                                    << ""
                                    << "110" << noPassword << "txtPassword";
    QTest::newRow("password of spaces and a tab") << host << "taro"
                                                  << " \t "
                                                  << "110" << noPassword << "txtPassword";
    QTest::newRow("port empty") << host << "taro"
                                << "secret"
                                << "" << badPort << "txtPort";
    QTest::newRow("port 0") << host << "taro"
                            << "secret"
                            << "0" << badPort << "txtPort";
    // Five digits, so the box takes the text, yet its value is 0. The check has to look at the
    // number and not just at whether something was entered.
    QTest::newRow("port 00000") << host << "taro"
                                << "secret"
                                << "00000" << badPort << "txtPort";
    // 65536 still fits the five digits of the box but is one more than 16 bits can hold; cut down
    // to quint16 it would become 0.
    QTest::newRow("port past 65535") << host << "taro"
                                     << "secret"
                                     << "65536" << badPort << "txtPort";
    // A line break inside an entry would send the rest of it as a command of its own.
    QTest::newRow("password with CR LF and a command")
        << host << "taro" << QStringLiteral("x\r\nDELE 1") << "110"
        << QStringLiteral("パスワードに改行やNUL文字は使えません") << "txtPassword";
    QTest::newRow("user with a bare LF")
        << host << QStringLiteral("taro\nSTAT") << "secret"
        << "110" << QStringLiteral("ユーザー名に改行やNUL文字は使えません") << "txtUser";
    // The x behind the NUL puts it inside the name, so nothing done to the ends of the text could
    // remove it.
    QTest::newRow("user with a NUL")
        << host << QStringLiteral("taro") + QChar(0) + u'x' << "secret"
        << "110" << QStringLiteral("ユーザー名に改行やNUL文字は使えません") << "txtUser";
    QTest::newRow("host with a bare CR")
        << QStringLiteral("pop\rexample.jp") << "taro"
        << "secret"
        << "110" << QStringLiteral("サーバー名に改行やNUL文字は使えません") << "txtServer";
}

void tst_frmServer::refusesTheFirstBadEntry()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, port);
    QFETCH(QString, message);
    QFETCH(QString, box);

    frmServer dialog;
    // The texts come in through the setters because a line break or a NUL sent as a key press
    // would not arrive as text in the box.
    dialog.SetServer(server);
    dialog.SetUser(user);
    dialog.SetPassword(password);
    // 143 occurs in none of the rows, so finding it in Port() at the end shows that the refused
    // port text did not get through.
    dialog.SetPort(143);

    QList<MessageDialogs::Shown> shown;
    bool stillOpen = false;
    QString focus;
    bool selected = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // Set directly in the box, since SetPort takes a number and could not express an empty
        // text, 00000 or 65536.
        d->txtPort->setText(port);
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        // Read while the dialog is still up, together with its visibility and focus, because the
        // point is the state right after the refusal.
        shown = MessageDialogs::Instance().TakeShown();
        stillOpen = d->isVisible();
        focus = d->focusWidget()->objectName();
        selected = WhollySelected(d->findChild<QLineEdit*>(box));
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(*accepted, false);
    QVERIFY(stillOpen);
    // Exactly one box, even in the row where all four entries are bad: checking stops at the
    // first.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, message);
    QCOMPARE(shown[0].style, int(MessageDialogs::Warning));
    // The warning has to belong to the dialog, not to the window behind it.
    QCOMPARE(shown[0].owner.data(), &dialog);
    QCOMPARE(shown[0].title, ProgramInfo::ProgramName());
    QCOMPARE(focus, box);
    QVERIFY(selected);
    // A refused entry hands nothing back.
    QCOMPARE(dialog.Server(), server);
    QCOMPARE(dialog.User(), user);
    QCOMPARE(dialog.Password(), password);
    // The port is checked along with the texts: a refusal must not hand back part of the entries.
    QCOMPARE(dialog.Port(), quint16(143));
}

void tst_frmServer::okHandsBackTrimmedEntries_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("port"); // typed into the port box; empty leaves it as it opened
    QTest::addColumn<bool>("byEnter");
    QTest::addColumn<QString>("trimmedServer");
    QTest::addColumn<QString>("trimmedUser");
    QTest::addColumn<QString>("trimmedPassword");
    QTest::addColumn<int>("number");

    // An empty port column means the port box is not touched, so the 110 handed in by the caller
    // has to come back.
    QTest::newRow("plain, OK clicked") << "pop.example.jp"
                                       << "taro"
                                       << "secret"
                                       << "" << false << "pop.example.jp"
                                       << "taro"
                                       << "secret" << 110;
    QTest::newRow("spaces around go, inside stay") << "  pop.example.jp "
                                                   << " taro yamada  "
                                                   << " pass word "
                                                   << "" << true << "pop.example.jp"
                                                   << "taro yamada"
                                                   << "pass word" << 110;
    // An input method leaves full-width spaces behind; they are trimmed as well.
    QTest::newRow("full-width spaces around go, inside stay")
        << QStringLiteral("\u3000pop.example.jp\u3000") << QStringLiteral("\u3000山田\u3000太郎 ")
        << QStringLiteral("\u3000\u3000secret") << "" << true << "pop.example.jp"
        << QStringLiteral("山田\u3000太郎") << "secret" << 110;
    // User name and password go as UTF-8: characters code page 932 lacks are taken too.
    QTest::newRow("characters past code page 932")
        << "pop.example.jp" << QStringLiteral("taro€") << QStringLiteral("pässwörd日本") << ""
        << false << "pop.example.jp" << QStringLiteral("taro€") << QStringLiteral("pässwörd日本")
        << 110;
    QTest::newRow("port of its own") << "pop.example.jp"
                                     << "taro"
                                     << "secret"
                                     << "995" << false << "pop.example.jp"
                                     << "taro"
                                     << "secret" << 995;
    QTest::newRow("highest port") << "h"
                                  << "u"
                                  << "p"
                                  << "65535" << true << "h"
                                  << "u"
                                  << "p" << 65535;
    // The zero counts towards the five digits but not towards the value: 0995 is read in decimal
    // as 995.
    QTest::newRow("leading zero") << "h"
                                  << "u"
                                  << "p"
                                  << "0995" << true << "h"
                                  << "u"
                                  << "p" << 995;
    // The sixth key press is dropped, which leaves 12345. The number is cut while typing and not
    // refused on OK.
    QTest::newRow("five digits at most") << "h"
                                         << "u"
                                         << "p"
                                         << "123456" << true << "h"
                                         << "u"
                                         << "p" << 12345;
    // Only digits get into the box.
    QTest::newRow("letters and signs are not taken") << "h"
                                                     << "u"
                                                     << "p"
                                                     << "+1a1-0 " << false << "h"
                                                     << "u"
                                                     << "p" << 110;
}

void tst_frmServer::okHandsBackTrimmedEntries()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, port);
    QFETCH(bool, byEnter);
    QFETCH(QString, trimmedServer);
    QFETCH(QString, trimmedUser);
    QFETCH(QString, trimmedPassword);
    QFETCH(int, number);

    frmServer dialog; // a new account: the caller hands in empty texts and the usual port
    dialog.SetServer(QString());
    dialog.SetUser(QString());
    dialog.SetPassword(QString());
    dialog.SetPort(110);
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // Typing starts without setting the focus, so it relies on the dialog opening in the user
        // box and on Tab going from user to host to password to port. Another tab order would put
        // the texts into the wrong boxes.
        Type(d->txtUser, user);
        QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
        Type(d->txtServer, server);
        QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
        Type(d->txtPassword, password);
        if (!port.isEmpty()) {
            QTest::keyClick(d->focusWidget(), Qt::Key_Tab); // selects the box's text
            // The selected 110 is replaced, not extended: typing 995 gives 995 and not 110995.
            // From "+1a1-0 " the box takes 1, 1 and 0 and ignores the rest.
            QTest::keyClicks(d->focusWidget(), port);
        }
        // Return goes to whichever box was filled last, the password or the port box, and has to
        // work as OK from there.
        if (byEnter)
            QTest::keyClick(d->focusWidget(), Qt::Key_Return);
        else
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(*accepted, true);
    // Entries that are only trimmed are accepted silently, without a warning about the spaces.
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
    QCOMPARE(dialog.Server(), trimmedServer);
    QCOMPARE(dialog.User(), trimmedUser);
    QCOMPARE(dialog.Password(), trimmedPassword);
    QCOMPARE(int(dialog.Port()), number);
}

void tst_frmServer::leavingWithoutOkKeepsTheCallersValues_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("Cancel button") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close box") << "close";
}

void tst_frmServer::leavingWithoutOkKeepsTheCallersValues()
{
    QFETCH(QString, way);

    frmServer dialog;
    dialog.SetServer(QStringLiteral("pop.example.jp"));
    dialog.SetUser(QStringLiteral("taro"));
    dialog.SetPassword(QStringLiteral("secret"));
    bool closed = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // Focus by TabFocusReason selects the old text, so typing replaces it. All three boxes
        // then differ from what the caller handed in, and an entry that leaked out would show.
        for (QLineEdit* box : {d->txtUser, d->txtServer, d->txtPassword}) {
            box->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(box, QStringLiteral("changed"));
        }
        if (way == QLatin1String("cancel"))
            QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        else if (way == QLatin1String("escape"))
            QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
        else
            PressCloseBox(d);
        // Recorded right after the button, key or close box, so it shows that this action closed
        // the dialog.
        closed = !d->isVisible();
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(*accepted, false);
    QVERIFY(closed);
    QVERIFY(MessageDialogs::Instance().ShownBoxes().isEmpty());
    // The getters must return what the caller set, not what the boxes last held.
    QCOMPARE(dialog.Server(), QStringLiteral("pop.example.jp"));
    QCOMPARE(dialog.User(), QStringLiteral("taro"));
    QCOMPARE(dialog.Password(), QStringLiteral("secret"));
}

void tst_frmServer::centredPosition_data()
{
    // The rule under test: round the owner's size minus the dialog's to a whole number, halve it
    // as an integer, and add the owner's position. For 5880 and 5625 the difference is 255, half
    // of it is 127, and 1000 + 127 gives 1127.
    QTest::addColumn<double>("ownerPosition");
    QTest::addColumn<double>("ownerSize");
    QTest::addColumn<double>("dialogSize");
    QTest::addColumn<int>("position");

    QTest::newRow("owner 255 wider") << 1000.0 << 5880.0 << 5625.0 << 1127;
    // The difference is -255, and integer division drops toward zero to -127, hence 873. Rounding
    // down would give -128 and 872.
    QTest::newRow("owner 255 narrower") << 1000.0 << 5370.0 << 5625.0 << 873;
    QTest::newRow("same size") << 1000.0 << 5625.0 << 5625.0 << 1000;
    // Here -3 halves to -1, so 500 becomes 499, not 498.
    QTest::newRow("odd difference below zero drops toward zero") << 500.0 << 0.0 << 3.0 << 499;
    // The difference is rounded, a half to the even neighbour, before it is halved.
    QTest::newRow("254.5 rounds to 254") << 0.0 << 254.5 << 0.0 << 127;
    // 255.5 goes to the even 256 and halves to 128. Cutting off the fraction first would leave 255
    // and give 127.
    QTest::newRow("255.5 rounds to 256") << 0.0 << 255.5 << 0.0 << 128;
    QTest::newRow("-254.5 rounds to -254") << 0.0 << 0.0 << 254.5 << -127;
    // The mirror case: -255.5 goes to -256, half of which is -128; cutting the fraction would end
    // at -127.
    QTest::newRow("-255.5 rounds to -256") << 0.0 << 0.0 << 255.5 << -128;
}

void tst_frmServer::centredPosition()
{
    QFETCH(double, ownerPosition);
    QFETCH(double, ownerSize);
    QFETCH(double, dialogSize);
    QFETCH(int, position);
    QCOMPARE(frmServer::CentredPosition(ownerPosition, ownerSize, dialogSize), position);
}

void tst_frmServer::showExCentresOverTheOwner_data()
{
    // The small owner is there to turn the size difference negative, so that the dialog starts to
    // the left of its owner and above it.
    QTest::addColumn<QRect>("owner");
    QTest::newRow("owner larger") << QRect(40, 30, 620, 420);
    QTest::newRow("owner smaller") << QRect(300, 250, 200, 100);
}

void tst_frmServer::showExCentresOverTheOwner()
{
    QFETCH(QRect, owner);

    QWidget form;
    form.setGeometry(owner);
    form.show();
    // The frame belongs to the window system and may be unknown until the window is on screen, so
    // the geometry is read only after this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // The form is the dialog's parent and both live on the stack. The dialog is declared second
    // and so destroyed first; the other way round, the form would delete an object it does not own
    // on the heap.
    frmServer dialog(&form);
    QRect outer;
    const auto accepted = Run(
        dialog, [&](frmServer* d) { outer = d->frameGeometry(); }, &form);
    QVERIFY2(accepted, "the dialog never came up");

    // Half the difference of the outer sizes, in whole twips, at this screen's resolution.
    const QRect around = form.frameGeometry();
    // Worked out in pixels from the frames, title bar included, not from the client areas.
    const int left = around.x() + (around.width() - outer.width()) / 2;
    const int top = around.y() + (around.height() - outer.height()) / 2;
    // One pixel of slack, because the dialog centres in whole twips and converting them to pixels
    // can round either way.
    QVERIFY2(qAbs(outer.x() - left) <= 1,
             qPrintable(QStringLiteral("left %1, expected %2").arg(outer.x()).arg(left)));
    QVERIFY2(qAbs(outer.y() - top) <= 1,
             qPrintable(QStringLiteral("top %1, expected %2").arg(outer.y()).arg(top)));
}

void tst_frmServer::textsFitTheirControls()
{
    frmServer dialog;
    QStringList clipped;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // Walks children at every depth, so controls inside a container are measured too. Names
        // are gathered instead of stopping at the first, and the final comparison then lists each
        // control whose text is cut.
        for (QWidget* control : d->findChildren<QWidget*>()) {
            // sizeHint() is the width the button or label asks for with its current text and font,
            // so a control narrower than that clips its text. Other widgets, such as line edits,
            // scroll and are left out.
            if ((qobject_cast<QAbstractButton*>(control) || qobject_cast<QLabel*>(control)) &&
                control->sizeHint().width() > control->width())
                clipped.append(control->objectName());
        }
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(clipped, QStringList());
}

void tst_frmServer::pinIsShownAsItsText_data()
{
    QTest::addColumn<QString>("pin"); // CertPin<i> as the file holds it
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("tip"); // as the tooltip shows it
    // "ab" 32 times makes 64 hex digits, the 32 bytes of a SHA-256 digest. Displayed in upper case
    // with colons, that is 31 times "AB:" and a last "AB" without one.
    const QString digest = QStringLiteral("ab").repeated(32);
    const QString shown = QStringLiteral("AB:").repeated(31) + QStringLiteral("AB");
    QTest::newRow("no pin") << "" << QStringLiteral("証明書の固定なし") << "";
    // The label has room for the first four bytes, 11 characters with their colons, and then an
    // ellipsis. The unreadable pin below is cut at 11 characters as well: the opening tag, four
    // characters and the closing tag.
    QTest::newRow("a pin as the dialog stores it")
        << digest << QStringLiteral("固定: AB:AB:AB:AB…") << QStringLiteral("SHA-256 ") + shown;
    // A hand-edited pin that cannot be read is shown as it is written, markup and all.
    QTest::newRow("an unreadable pin with markup")
        << QStringLiteral("<b>信頼済み</b> <i>ok</i>") << QStringLiteral("固定: <b>信頼済み</b>…")
        << QStringLiteral("SHA-256 <b>信頼済み</b> <i>ok</i>");
}

void tst_frmServer::pinIsShownAsItsText()
{
    QFETCH(QString, pin);
    QFETCH(QString, label);
    QFETCH(QString, tip);

    frmServer dialog;
    dialog.SetSecurity(qint16(ConnectionSecurity::Mode::SslTls));
    dialog.SetCertPin(pin);
    QString text, toolTip;
    Qt::TextFormat format = Qt::AutoText;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        text = d->lblPin->text();
        // The format matters as much as the text: with Qt::AutoText the label would draw the tags
        // in a hand-edited pin as bold type, although text() returned the same string.
        format = d->lblPin->textFormat();
        toolTip = d->lblPin->toolTip();
        QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(text, label);
    QCOMPARE(format, Qt::PlainText);
    // A tooltip is rendered as markup whenever it looks like some.
    QTextDocument rendered;
    // Does what the tooltip does: text that looks like markup is rendered, other text is shown as
    // it is. The comparison is thus with what the user reads, and a tip that escapes its tags
    // passes once the escapes have turned back into plain characters.
    if (Qt::mightBeRichText(toolTip))
        rendered.setHtml(toolTip);
    else
        rendered.setPlainText(toolTip);
    QCOMPARE(rendered.toPlainText(), tip);
}

void tst_frmServer::signInChoiceSetsTheControls()
{
    frmServer dialog;
    dialog.SetServer(QStringLiteral("outlook.office365.com"));
    dialog.SetUser(QStringLiteral("taro@example.jp"));
    dialog.SetPort(995);
    SettingsValues::Account oauth;
    oauth.Auth = SettingsValues::SignIn::OAuth;
    oauth.OAuthProvider = QStringLiteral("microsoft");
    dialog.SetSignIn(oauth);
    // The starting values are the opposite of what is expected later, so a lambda that left early
    // could not pass for a good result.
    bool passwordEnabled = true, endpointsEnabled = true, customEnabled = false;
    QString help, helpGoogle, helpAfterId, boxes;
    bool passwordBack = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        passwordEnabled = d->txtPassword->isEnabled();
        // With a known provider the endpoint boxes are locked; they open up once the provider is
        // "custom".
        endpointsEnabled = d->txtTokenUrl->isEnabled();
        help = d->lblClientHelp->text();
        // Index 1 is Google and index 2 the custom provider, so the order of the entries in the
        // combo box is part of what this test relies on.
        d->cboProvider->setCurrentIndex(1);
        helpGoogle = d->lblClientHelp->text();
        d->cboProvider->setCurrentIndex(2);
        customEnabled = d->txtTokenUrl->isEnabled() && d->txtAuthorize->isEnabled();
        Type(d->txtClientId, QStringLiteral("my-client"));
        // The help is about obtaining a client id, so it has to vanish as soon as one is entered.
        helpAfterId = d->lblClientHelp->text();
        Type(d->txtAuthorize, QStringLiteral("https://id.example.jp/authorize"));
        Type(d->txtTokenUrl, QStringLiteral("http://id.example.jp/token"));
        Type(d->txtScope, QStringLiteral("mail offline_access"));
        // A token endpoint in the clear is refused, and the box takes the focus.
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        for (const MessageDialogs::Shown& box : MessageDialogs::Instance().ShownBoxes())
            boxes += box.text + u'|';
        d->txtTokenUrl->setText(QStringLiteral("https://id.example.jp/token"));
        // Going to the password sign-in and back must leave the OAuth entries alone: the values
        // compared at the end were typed before this detour. Index 0 is the password, index 1
        // OAuth.
        d->cboSignIn->setCurrentIndex(0);
        passwordBack = d->txtPassword->isEnabled();
        d->cboSignIn->setCurrentIndex(1);
        // No password is asked for.
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QVERIFY(!passwordEnabled);
    QVERIFY(!endpointsEnabled);
    QVERIFY(customEnabled);
    QVERIFY(passwordBack);
    // Without a client id, what to register and where.
    if (OAuthProviders::DefaultClientId(QStringLiteral("microsoft")).isEmpty())
        QVERIFY2(help.contains(QStringLiteral("Microsoft Entra")), qPrintable(help));
    // The help is only shown when there is no built-in client id for the provider, so a program
    // that comes with one skips these checks.
    if (OAuthProviders::DefaultClientId(QStringLiteral("google")).isEmpty()) {
        QVERIFY2(helpGoogle.contains(QStringLiteral("Google Cloud")), qPrintable(helpGoogle));
        // For Google the help also mentions the app password as another way in.
        QVERIFY(helpGoogle.contains(QStringLiteral("アプリ パスワード")));
    }
    QVERIFY(helpAfterId.isEmpty());
    QVERIFY2(boxes.contains(QStringLiteral("https://")), qPrintable(boxes));
    QCOMPARE(*accepted, true);
    // A fresh account, so each value compared below must have been filled in by TakeSignIn.
    SettingsValues::Account taken;
    dialog.TakeSignIn(taken);
    QCOMPARE(taken.Auth, SettingsValues::SignIn::OAuth);
    QCOMPARE(taken.OAuthProvider, QStringLiteral("custom"));
    QCOMPARE(taken.OAuthClientId, QStringLiteral("my-client"));
    QCOMPARE(taken.OAuthAuthorize, QStringLiteral("https://id.example.jp/authorize"));
    QCOMPARE(taken.OAuthToken, QStringLiteral("https://id.example.jp/token"));
    QCOMPARE(taken.OAuthScope, QStringLiteral("mail offline_access"));
    // The test never set a password, so OK has to accept an empty one for an OAuth account.
    QVERIFY(dialog.Password().isEmpty());
}

// "サインイン" signs the account in through the browser, against the test support's
// authorization server with the test browser in $BROWSER, and says so. The sign-in stays with
// the dialog: OK hands it to the caller, which stores it with the account; Cancel drops it.
void tst_frmServer::signInButtonSignsIn_data()
{
    // Names the last step after a successful sign-in: "ok", "cancel", or "host", which edits the
    // host and then presses OK.
    QTest::addColumn<QString>("then");
    QTest::newRow("OK hands the sign-in back") << "ok";
    QTest::newRow("Cancel leaves nothing behind") << "cancel";
    QTest::newRow("another host afterwards: said, and not handed back") << "host";
}

void tst_frmServer::signInButtonSignsIn()
{
    QFETCH(QString, then);
    OAuthServer server;
    QVERIFY(server.Start());
    // Has to be in the environment before the button is pressed. It applies to the whole process
    // and stays set for the tests that follow.
    qputenv("BROWSER", MIROBU_TEST_BROWSER);
    QTemporaryDir dir;
    SettingsFile file;
    file.SetFilePath(dir.filePath(QStringLiteral("m.ini")));
    file.SetSection(SettingsValues::Section());
    SettingsValues values;
    // The file holds the mailbox as account 1 without any token, so the status has to start as not
    // signed in, and a token stored for it would be found under OAuthRefresh1.
    values.Accounts.append(SettingsValues::Account());
    values.Accounts[0].Server = QStringLiteral("127.0.0.1");
    values.Accounts[0].User = server.User;
    WriteSettingsValues(file, values);
    Keyring keyring;
    // Declared ahead of the dialog, which receives its address, so that it is destroyed after the
    // dialog.
    OAuthRefreshStore store(file, keyring, false);

    frmServer dialog;
    dialog.SetServer(QStringLiteral("127.0.0.1"));
    dialog.SetUser(server.User);
    dialog.SetRefreshStore(&store);
    SettingsValues::Account oauth;
    oauth.Auth = SettingsValues::SignIn::OAuth;
    oauth.OAuthProvider = QStringLiteral("custom");
    oauth.OAuthClientId = server.ClientId;
    oauth.OAuthAuthorize = server.AuthorizeUrl().toString();
    oauth.OAuthToken = server.TokenUrl().toString();
    dialog.SetSignIn(oauth);
    QString before, waiting, after, edited;
    bool waitingFits = false;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        // The lookup of the current sign-in finishes some time after the dialog opens. QTRY_VERIFY
        // keeps events running until the "checking" text is gone; reading at once could catch that
        // text instead.
        QTRY_VERIFY(!d->lblSignedIn->text().contains(QStringLiteral("確認中")));
        before = d->lblSignedIn->text();
        QTest::mouseClick(d->cmdSignIn, Qt::LeftButton);
        // What the sign-in says while the browser is out has room for all its lines.
        waiting = d->lblSignedIn->text();
        // Two conditions: the label is at least as high as its wrapped text needs at the present
        // width, and it still ends above the OK button. A label that merely grew over the button
        // would meet only the first.
        waitingFits =
            d->lblSignedIn->height() >= d->lblSignedIn->heightForWidth(d->lblSignedIn->width()) &&
            d->lblSignedIn->geometry().bottom() < d->cmdOK->geometry().top();
        // The button is disabled while a sign-in is running, so its return marks the end. The long
        // limit allows for starting the browser program and for its round trip to the server.
        QTRY_VERIFY_WITH_TIMEOUT(d->cmdSignIn->isEnabled(), 20000);
        // The label is waited for on its own, as the button alone does not prove that the text has
        // moved on from the browser message.
        QTRY_VERIFY(!d->lblSignedIn->text().contains(QStringLiteral("ブラウザ")));
        after = d->lblSignedIn->text();
        if (then == u"host") {
            d->txtServer->setFocus(Qt::TabFocusReason);
            // Replaces the selected 127.0.0.1. The name usually means the same machine, yet the
            // sign-in is tied to the host as written and no longer counts.
            QTest::keyClicks(d->txtServer, QStringLiteral("localhost"));
            edited = d->lblSignedIn->text();
        }
        QTest::mouseClick(then == u"cancel" ? d->cmdCancel : d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(before, QStringLiteral("サインインしていません"));
    QCOMPARE(waiting, QStringLiteral("ブラウザでサインインしてください…"));
    QVERIFY(waitingFits);
    QCOMPARE(after, QStringLiteral("サインイン済み"));
    // In the "host" row OK still succeeds: the account is accepted, just without the sign-in.
    QCOMPARE(*accepted, then != u"cancel");
    if (then == u"host")
        QCOMPARE(edited, QStringLiteral("設定を変えたため、サインインし直してください"));
    // Only "ok" hands the server's last refresh token over. After "cancel" and "host" the result
    // has to be empty.
    QCOMPARE(dialog.PendingSignIn(), then == u"ok" ? server.LastRefreshToken() : QString());
    // Nothing is stored before the caller commits the account.
    QVERIFY(file.GetValue(QStringLiteral("OAuthRefresh1"), QString()).isEmpty());
}

// Whether the account is signed in follows its mailbox: a sign-in handed in, or stored, for
// the account as it opened is said to be needed again once the port is another.
void tst_frmServer::signInStatusFollowsTheAccount_data()
{
    // `handedIn` is a token passed by the caller, `stored` puts one into the file instead.
    // `status` is the text expected for the account as opened, `edited` the one after the port has
    // changed.
    QTest::addColumn<QString>("handedIn");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("edited");
    const QString signedIn = QStringLiteral("サインイン済み");
    const QString none = QStringLiteral("サインインしていません");
    const QString again = QStringLiteral("設定を変えたため、サインインし直してください");
    QTest::newRow("a sign-in handed in")
        << QStringLiteral("handed-token") << false << signedIn << again;
    QTest::newRow("a sign-in stored") << QString() << true << signedIn << again;
    // Without a sign-in there is nothing to lose, so another port must not bring up the request to
    // sign in again.
    QTest::newRow("none") << QString() << false << none << none;
}

void tst_frmServer::signInStatusFollowsTheAccount()
{
    QFETCH(QString, handedIn);
    QFETCH(bool, stored);
    QFETCH(QString, status);
    QFETCH(QString, edited);
    QTemporaryDir dir;
    SettingsFile file;
    file.SetFilePath(dir.filePath(QStringLiteral("m.ini")));
    file.SetSection(SettingsValues::Section());
    SettingsValues values;
    values.Accounts.append(SettingsValues::Account());
    SettingsValues::Account& account = values.Accounts[0];
    account.Server = QStringLiteral("imap.example.jp");
    account.User = QStringLiteral("taro");
    account.Port = 993;
    account.Auth = SettingsValues::SignIn::OAuth;
    account.OAuthProvider = QStringLiteral("google");
    account.OAuthClientId = QStringLiteral("client");
    WriteSettingsValues(file, values);
    // Added after the account has been written, under number 1, which belongs to Accounts[0]. It
    // goes in scrambled, the form in which the file holds these tokens.
    if (stored)
        file.SetValue(QStringLiteral("OAuthRefresh1"),
                      PasswordScrambler::ScramblePassword(QStringLiteral("stored-token")));
    Keyring keyring;
    OAuthRefreshStore store(file, keyring, false);

    frmServer dialog;
    dialog.SetServer(account.Server);
    dialog.SetUser(account.User);
    dialog.SetPort(account.Port);
    dialog.SetSignIn(account);
    dialog.SetRefreshStore(&store);
    // Null in two of the rows, which stands for nothing handed in.
    dialog.SetPendingSignIn(handedIn);
    QString opened, changed, back;
    const auto accepted = Run(dialog, [&](frmServer* d) {
        QTRY_VERIFY(!d->lblSignedIn->text().contains(QStringLiteral("確認中")));
        opened = d->lblSignedIn->text();
        // setText() sends textChanged but not textEdited, so the status has to follow every change
        // of the text and not just typing.
        d->txtPort->setText(QStringLiteral("143"));
        changed = d->lblSignedIn->text();
        // Putting 993 back has to restore the first status without a new sign-in. The dialog must
        // therefore compare the account with the one it opened with; a flag saying "was edited"
        // would not do.
        d->txtPort->setText(QStringLiteral("993"));
        back = d->lblSignedIn->text();
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    QVERIFY2(accepted, "the dialog never came up");
    QCOMPARE(opened, status);
    QCOMPARE(changed, edited);
    QCOMPARE(back, status);
    // What was handed in goes back with the account it was made for.
    QCOMPARE(dialog.PendingSignIn(), handedIn);
}

QTEST_MAIN(tst_frmServer)
#include "tst_frmserver.moc"
