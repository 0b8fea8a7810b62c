#include "settings/frmServer.h"

#include "decode/LineBreaks.h"
#include "mail/OAuthSignIn.h"
#include "platform/CertificateProbe.h"
#include "platform/MessageDialogs.h"
#include "platform/PlainToolTip.h"
#include "platform/ProgramInfo.h"
#include "platform/TextSelector.h"
#include "platform/Twips.h"
#include "settings/frmCertificate.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

QLabel* RightAlignedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

using Mode = ConnectionSecurity::Mode;

// The choices in the order the box lists them, most secure first.
constexpr Mode SecurityChoices[] = {Mode::SslTls, Mode::StartTls, Mode::None};

// The port a protocol usually has with a security mode: 995 and 110 for POP3, 993 and 143 for
// IMAP.
quint16 UsualPort(qint16 protocol, Mode mode)
{
    if (protocol != SettingsValues::Imap)
        return ConnectionSecurity::UsualPort(mode);
    return mode == Mode::SslTls ? 993 : 143;
}

} // namespace

using Twips::Place;

frmServer::frmServer(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmServer"));
    setWindowTitle(QStringLiteral("サーバー"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // Each control has its place across the dialog here; LayOut gives the rows their tops and
    // the dialog its height, from what is shown.

    Label2 =
        Place(RightAlignedLabel(QStringLiteral("ユーザー(&U)"), this), "Label2", 150, 0, 1215, 390);
    txtUser = Place(new QLineEdit(this), "txtUser", 1425, 0, 3990, 315);
    Label1 =
        Place(RightAlignedLabel(QStringLiteral("サーバー(&S)"), this), "Label1", 150, 0, 1215, 390);
    txtServer = Place(new QLineEdit(this), "txtServer", 1425, 0, 3990, 315);
    Label3 = Place(RightAlignedLabel(QStringLiteral("パスワード(&P)"), this), "Label3", 150, 0,
                   1215, 390);
    txtPassword = Place(new QLineEdit(this), "txtPassword", 1425, 0, 3990, 315);
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42")); // "*"
    lblProtocol = Place(RightAlignedLabel(QStringLiteral("受信プロトコル"), this), "lblProtocol", 0,
                        0, 1365, 390);
    cboProtocol = Place(new QComboBox(this), "cboProtocol", 1425, 0, 900, 315);
    cboProtocol->addItems({QStringLiteral("POP3"), QStringLiteral("IMAP")});
    lblFolder =
        Place(RightAlignedLabel(QStringLiteral("フォルダ"), this), "lblFolder", 2400, 0, 975, 390);
    txtFolder = Place(new QLineEdit(this), "txtFolder", 3450, 0, 1965, 315);
    Label4 =
        Place(RightAlignedLabel(QStringLiteral("ポート(&O)"), this), "Label4", 150, 0, 1215, 390);
    txtPort = Place(new QLineEdit(this), "txtPort", 1425, 0, 900, 315);
    // Digits only, at most five of them; the range is checked by OK.
    txtPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), txtPort));
    lblSecurity = Place(RightAlignedLabel(QStringLiteral("暗号化(&E)"), this), "lblSecurity", 2400,
                        0, 975, 390);
    cboSecurity = Place(new QComboBox(this), "cboSecurity", 3450, 0, 1965, 315);
    cboSecurity->addItems(
        {QStringLiteral("SSL/TLS"), QStringLiteral("STARTTLS"), QStringLiteral("なし")});
    cmdCertificate = Place(new QPushButton(QStringLiteral("証明書を確認(&C)"), this),
                           "cmdCertificate", 1425, 0, 1650, 330);
    lblPin = Place(new QLabel(this), "lblPin", 3150, 0, 2265, 330);
    lblPin->setTextFormat(Qt::PlainText); // shows a pin read from the settings file
    lblPlainWarning =
        Place(new QLabel(QStringLiteral("パスワードが暗号化されずにネットワークを流れます"), this),
              "lblPlainWarning", 150, 0, 5265, 390);
    lblPlainWarning->setWordWrap(true);
    lblPlainWarning->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold"));
    cmdOK = Place(new QPushButton(QStringLiteral("OK"), this), "cmdOK", 2775, 0, 1300, 330);
    cmdOK->setDefault(true);
    cmdCancel =
        Place(new QPushButton(QStringLiteral("キャンセル"), this), "cmdCancel", 4125, 0, 1300, 330);
    BuildSignIn();

    Label2->setBuddy(txtUser);
    Label1->setBuddy(txtServer);
    Label3->setBuddy(txtPassword);
    Label4->setBuddy(txtPort);
    lblSecurity->setBuddy(cboSecurity);
    lblProtocol->setBuddy(cboProtocol);
    lblFolder->setBuddy(txtFolder);
    setTabOrder(txtUser, txtServer);
    setTabOrder(txtServer, txtPassword);
    setTabOrder(txtPassword, txtPort);
    setTabOrder(txtPort, cboSecurity);
    setTabOrder(cboSecurity, cboProtocol);
    setTabOrder(cboProtocol, txtFolder);
    setTabOrder(txtFolder, cmdCertificate);
    setTabOrder(cmdCertificate, cboSignIn);
    setTabOrder(cboSignIn, cboProvider);
    setTabOrder(cboProvider, txtClientId);
    setTabOrder(txtClientId, txtAuthorize);
    setTabOrder(txtAuthorize, txtTokenUrl);
    setTabOrder(txtTokenUrl, txtScope);
    setTabOrder(txtScope, cmdSignIn);
    setTabOrder(cmdSignIn, cmdOK);
    setTabOrder(cmdOK, cmdCancel);

    for (QLineEdit* box : {txtServer, txtUser, txtPassword, txtPort, txtFolder})
        box->installEventFilter(this);
    connect(cmdOK, &QPushButton::clicked, this, &frmServer::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmServer::cmdCancel_Click);
    connect(cmdCertificate, &QPushButton::clicked, this, &frmServer::cmdCertificate_Click);
    connect(cboSecurity, &QComboBox::currentIndexChanged, this, &frmServer::cboSecurity_Change);
    connect(cboProtocol, &QComboBox::currentIndexChanged, this, &frmServer::cboProtocol_Change);
    PlaceAutoconfig();
    SetUpOnlineAccounts();
    LayOut();
}

void frmServer::LayOut()
{
    if (!cmdOnlineAccount)
        return;       // still being built
    ensurePolished(); // the texts are measured in the fonts they are shown in
    // In twips: a row of boxes every 525, a wrapped text as tall as its lines.
    constexpr int pitch = 525;
    constexpr int textGap = 210;
    int top = 225;
    const auto at = [this](QWidget* control, int y) {
        control->move(control->x(), Twips::ToPixelsY(y, this));
    };
    // A row is shown while any of its controls is; a hidden one takes no room.
    const auto row = [&](std::initializer_list<QWidget*> controls) {
        if (std::all_of(controls.begin(), controls.end(),
                        [](const QWidget* control) { return control->isHidden(); }))
            return;
        for (QWidget* control : controls)
            at(control, top);
        top += pitch;
    };
    const auto text = [&](QLabel* label, int atMostPixels) {
        if (label->isHidden())
            return;
        const int pixels = std::min(label->heightForWidth(label->width()), atMostPixels);
        const int height = int(std::ceil(Twips::FromPixelsY(pixels, this)));
        label->setGeometry(label->x(), Twips::ToPixelsY(top, this), label->width(),
                           Twips::ToPixelsY(height, this));
        top += height + textGap;
    };

    at(lblAddress, top);
    at(txtAddress, top);
    at(cmdAutoconfig, top - 7); // a button stands a little taller than a box
    top += lblAdvice->isHidden() ? pitch : 435;
    // The advice may quote what a lookup found: a long one is cut short, the tooltip has it all.
    text(lblAdvice, 8 * lblAdvice->fontMetrics().lineSpacing());
    row({Label2, txtUser});
    row({Label1, txtServer});
    row({Label3, txtPassword});
    row({Label4, txtPort, lblSecurity, cboSecurity});
    row({lblProtocol, cboProtocol, lblFolder, txtFolder});
    row({cmdCertificate, lblPin, lblPlainWarning}); // the warning stands for the other two
    row({lblSignIn, cboSignIn});
    row({lblProvider, cboProvider});
    row({lblClientId, txtClientId});
    row({lblAuthorize, txtAuthorize});
    row({lblTokenUrl, txtTokenUrl});
    row({lblScope, txtScope});
    // The sign-in's status beside its button may need a second line.
    if (!cmdSignIn->isHidden()) {
        const int status =
            std::max(330, int(std::ceil(Twips::FromPixelsY(
                              lblSignedIn->heightForWidth(lblSignedIn->width()), this))));
        at(cmdSignIn, top);
        lblSignedIn->setGeometry(lblSignedIn->x(), Twips::ToPixelsY(top, this),
                                 lblSignedIn->width(), Twips::ToPixelsY(status, this));
        top += std::max(pitch, status + textGap);
    }
    text(lblClientHelp, QWIDGETSIZE_MAX);

    top += 75;
    at(cmdOK, top);
    at(cmdCancel, top);
    top += 330;
    if (!cmdOnlineAccount->isHidden()) {
        top += 120;
        at(cmdOnlineAccount, top);
        top += 330;
    }
    const QSize size(Twips::ToPixelsX(5625, this), Twips::ToPixelsY(top + 195, this));
    if (size != this->size())
        setFixedSize(size);
}

qint32 frmServer::CentredPosition(double ownerPosition, double ownerSize, double dialogSize)
{
    const double difference = std::nearbyint(ownerSize - dialogSize); // half to even
    return qint32(std::lround(ownerPosition)) + qint32(difference) / 2;
}

bool frmServer::ShowEx(QWidget* owner)
{
    Form_Load();
    if (owner) {
        const QRect outer = owner->frameGeometry();
        QSize own = frameGeometry().size();
        // Before it is first shown the dialog has no frame yet; it will get one like its
        // owner's.
        if (own == size())
            own += outer.size() - owner->size();
        const qint32 left = CentredPosition(Twips::FromPixelsX(outer.x(), owner),
                                            Twips::FromPixelsX(outer.width(), owner),
                                            Twips::FromPixelsX(own.width(), this));
        const qint32 top = CentredPosition(Twips::FromPixelsY(outer.y(), owner),
                                           Twips::FromPixelsY(outer.height(), owner),
                                           Twips::FromPixelsY(own.height(), this));
        move(Twips::ToPixelsX(left, this), Twips::ToPixelsY(top, this));
    }
    m_cancelled = true;
    exec();
    if (m_cancelled) {
        // A sign-in made meanwhile goes with the edits: it was never stored.
        m_signedIn.reset();
        m_pendingSignIn.clear();
    }
    return !m_cancelled;
}

void frmServer::Form_Load()
{
    txtServer->setText(m_server);
    txtUser->setText(m_user);
    txtPassword->setText(m_password);
    txtPort->setText(QString::number(m_port));
    txtFolder->setText(m_folder);
    m_shownSecurity = m_security;
    m_shownPin = m_certPin;
    m_shownProtocol = m_protocol;
    // The address is not stored: a user name that is one stands for it.
    txtAddress->setText(ParseMailAddress(m_user) ? m_user : QString());
    {
        const QSignalBlocker quiet(cboSecurity); // loading moves no port
        cboSecurity->setCurrentIndex(
            int(std::find(std::begin(SecurityChoices), std::end(SecurityChoices), m_shownSecurity) -
                std::begin(SecurityChoices)));
    }
    {
        const QSignalBlocker quiet(cboProtocol);
        cboProtocol->setCurrentIndex(m_shownProtocol == SettingsValues::Imap ? 1 : 0);
    }
    cboProtocol_Change();
    cboSecurity_Change();
    ShowPin();
    LoadSignIn();
    LookUpOnlineAccounts();
}

Mode frmServer::ShownSecurity() const
{
    const int index = cboSecurity->currentIndex();
    return index >= 0 && index < int(std::size(SecurityChoices)) ? SecurityChoices[index]
                                                                 : Mode::SslTls;
}

void frmServer::cboSecurity_Change()
{
    const Mode before = m_shownSecurity;
    const Mode now = ShownSecurity();
    m_shownSecurity = now;
    // The usual port follows the mode; a port of the user's own choosing stays.
    const quint16 was = UsualPort(m_shownProtocol, before);
    if (txtPort->text() == QString::number(was))
        txtPort->setText(QString::number(UsualPort(m_shownProtocol, now)));
    const bool plain = now == Mode::None;
    lblPlainWarning->setVisible(plain);
    cmdCertificate->setVisible(!plain);
    lblPin->setVisible(!plain);
}

qint16 frmServer::ShownProtocol() const
{
    return cboProtocol->currentIndex() == 1 ? SettingsValues::Imap : SettingsValues::Pop3;
}

void frmServer::cboProtocol_Change()
{
    const qint16 before = m_shownProtocol;
    const qint16 now = ShownProtocol();
    m_shownProtocol = now;
    // As with the security mode, only the usual port follows the protocol.
    if (txtPort->text() == QString::number(UsualPort(before, m_shownSecurity)))
        txtPort->setText(QString::number(UsualPort(now, m_shownSecurity)));
    // POP3 has one mailbox: a folder means nothing to it.
    lblFolder->setEnabled(now == SettingsValues::Imap);
    txtFolder->setEnabled(now == SettingsValues::Imap);
}

void frmServer::ShowPin()
{
    const std::optional<QByteArray> digest = ConnectionSecurity::ParsePin(m_shownPin);
    if (m_shownPin.isEmpty()) {
        lblPin->setText(QStringLiteral("証明書の固定なし"));
        lblPin->setToolTip({});
        return;
    }
    // The first pairs tell one certificate from another; the whole digest is in the tooltip and
    // in the certificate's window.
    const QString shown = digest ? ConnectionSecurity::ShownFingerprint(*digest) : m_shownPin;
    lblPin->setText(QStringLiteral("固定: ") + shown.left(11) + QStringLiteral("…"));
    lblPin->setToolTip(PlainToolTip(QStringLiteral("SHA-256 ") + shown)); // may be the file's text
}

void frmServer::cmdCertificate_Click()
{
    const QString server = txtServer->text().trimmed();
    if (server.isEmpty()) {
        Refuse(txtServer, QStringLiteral("サーバー名を入力して下さい"));
        return;
    }
    const quint16 port = EnteredPort();
    if (port == 0)
        return;
    cmdCertificate->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const CertificateReport report = CertificateProbe::Probe(
        server, port, m_shownSecurity, m_probeTimeoutMs,
        m_shownProtocol == SettingsValues::Imap ? CertificateProbe::Protocol::Imap
                                                : CertificateProbe::Protocol::Pop3);
    QApplication::restoreOverrideCursor();
    cmdCertificate->setEnabled(true);
    if (report.chain.isEmpty()) {
        MessageDialogs::Instance().ShowMessage(
            this, QStringLiteral("証明書を取得できませんでした: ") + report.failure,
            MessageDialogs::Warning, ProgramInfo::ProgramName());
        return;
    }
    frmCertificate view(report, m_shownPin, this);
    if (view.exec() == QDialog::Accepted) {
        m_shownPin = view.Pin();
        ShowPin();
    }
}

void frmServer::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The user name is the top row; the dialog opens there.
    txtUser->setFocus(Qt::TabFocusReason);
}

quint16 frmServer::EnteredPort()
{
    bool number = false;
    const uint port = txtPort->text().toUInt(&number);
    if (!number || port < 1 || port > 65535) {
        Refuse(txtPort, QStringLiteral("ポート番号は1から65535の数字で入力して下さい"));
        return 0;
    }
    return quint16(port);
}

bool frmServer::Refuse(QLineEdit* box, const QString& message)
{
    MessageDialogs::Instance().ShowMessage(this, message, MessageDialogs::Warning,
                                           ProgramInfo::ProgramName());
    box->setFocus(Qt::OtherFocusReason);
    TextSelector::Instance().SelectAll(box);
    return false;
}

void frmServer::cmdOK_Click()
{
    // Trimming removes every kind of white space, the full-width space an input method leaves
    // behind included.
    const QString server = txtServer->text().trimmed();
    const QString user = txtUser->text().trimmed();
    const QString password = txtPassword->text().trimmed();
    if (server.isEmpty()) {
        Refuse(txtServer, QStringLiteral("サーバー名を入力して下さい"));
        return;
    }
    if (user.isEmpty()) {
        Refuse(txtUser, QStringLiteral("ユーザー名を入力して下さい"));
        return;
    }
    // Only a password sign-in needs a password.
    const bool withPassword = ShownSignIn() == SettingsValues::SignIn::Password;
    if (password.isEmpty() && withPassword) {
        Refuse(txtPassword, QStringLiteral("パスワードを入力して下さい"));
        return;
    }
    // A line break inside an entry would end its command early and send the rest as a command
    // of its own; the ones around an entry are trimmed away above.
    if (LineBreaks::HasBreakOrNul(server)) {
        Refuse(txtServer, QStringLiteral("サーバー名に改行やNUL文字は使えません"));
        return;
    }
    if (LineBreaks::HasBreakOrNul(user)) {
        Refuse(txtUser, QStringLiteral("ユーザー名に改行やNUL文字は使えません"));
        return;
    }
    if (LineBreaks::HasBreakOrNul(password)) {
        Refuse(txtPassword, QStringLiteral("パスワードに改行やNUL文字は使えません"));
        return;
    }
    const QString folder = txtFolder->text().trimmed();
    if (LineBreaks::HasBreakOrNul(folder)) {
        Refuse(txtFolder, QStringLiteral("フォルダ名に改行やNUL文字は使えません"));
        return;
    }
    const quint16 port = EnteredPort();
    if (port == 0)
        return;
    if (!SignInAccepted())
        return;
    m_server = server;
    m_user = user;
    // A password not used stays as it was: going back to it finds it there.
    if (withPassword)
        m_password = password;
    m_port = port;
    m_security = m_shownSecurity;
    m_certPin = m_shownPin;
    m_protocol = m_shownProtocol;
    m_folder = ToFolder(folder);
    m_cancelled = false;
    accept();
}

void frmServer::cmdCancel_Click()
{
    m_cancelled = true;
    QDialog::reject();
}

void frmServer::reject()
{
    // Escape and the close box are Cancel.
    cmdCancel_Click();
}

bool frmServer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn)
        TextSelector::Instance().SelectAll(qobject_cast<QLineEdit*>(watched));
    return QDialog::eventFilter(watched, event);
}
