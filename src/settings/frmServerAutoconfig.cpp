#include "settings/frmServer.h"

#include "platform/PlainToolTip.h"
#include "platform/Twips.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

const QString Hint = QStringLiteral(
    "メールアドレスを入力して「自動設定」を押すと、サーバーの設定を探して入力します。");

} // namespace

void frmServer::PlaceAutoconfig()
{
    // The top row, above the account's own; LayOut gives the rows their tops.
    using Twips::Place;
    lblAddress =
        Place(new QLabel(QStringLiteral("メールアドレス"), this), "lblAddress", 0, 0, 1365, 390);
    lblAddress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    txtAddress = Place(new QLineEdit(this), "txtAddress", 1425, 0, 2490, 315);
    cmdAutoconfig = Place(new QPushButton(QStringLiteral("自動設定(&A)"), this), "cmdAutoconfig",
                          3990, 0, 1425, 330);
    // The provider's advice, or what a lookup found: it may quote a server, so plain text. It is
    // as tall as its text.
    lblAdvice = Place(new QLabel(Hint, this), "lblAdvice", 150, 0, 5265, 0);
    lblAdvice->setTextFormat(Qt::PlainText);
    lblAdvice->setWordWrap(true);
    lblAdvice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblAddress->setBuddy(txtAddress);

    setTabOrder(txtAddress, cmdAutoconfig);
    setTabOrder(cmdAutoconfig, txtUser);
    txtAddress->installEventFilter(this);
    connect(cmdAutoconfig, &QPushButton::clicked, this, &frmServer::cmdAutoconfig_Click);
    // Enter in the address box looks it up rather than pressing OK.
    connect(txtAddress, &QLineEdit::returnPressed, this, &frmServer::cmdAutoconfig_Click);
    // After the protocol's own handler, which moves only a usual port.
    connect(cboProtocol, &QComboBox::currentIndexChanged, this, &frmServer::FoundProtocolChange);
}

void frmServer::cmdAutoconfig_Click()
{
    if (m_lookup)
        return; // one lookup at a time
    QString why;
    const std::optional<MailAddress> address = ParseMailAddress(txtAddress->text(), &why);
    if (!address) {
        Refuse(txtAddress,
               why.isEmpty()
                   ? QStringLiteral("メールアドレスを入力して下さい (例: taro@example.jp)")
                   : why);
        return;
    }
    cmdAutoconfig->setEnabled(false);
    ShowAdvice(QStringLiteral("設定を探しています…"));
    m_lookup = std::make_unique<AccountLookup>();
    m_lookup->Options() = m_lookupSeams;
    connect(m_lookup.get(), &AccountLookup::Finished, this, &frmServer::AutoconfigFinished);
    m_lookup->Start(*address);
}

void frmServer::AutoconfigFinished()
{
    const std::optional<FoundAccount> found = m_lookup->Result();
    m_lookup.release()->deleteLater(); // its own signal is running
    cmdAutoconfig->setEnabled(true);
    if (!found) {
        ShowAdvice(QStringLiteral("このアドレスの設定は見つかりませんでした。プロバイダー"
                                  "の案内を見て、下の欄に入力して下さい。"));
        return;
    }
    FillFound(*found);
}

void frmServer::FillServer(const FoundServer& server)
{
    const QSignalBlocker quiet(cboProtocol); // the found server is filled in whole below
    cboProtocol->setCurrentIndex(server.protocol == SettingsValues::Imap ? 1 : 0);
    cboProtocol_Change();
    // The box lists SSL/TLS, STARTTLS and none, in that order.
    cboSecurity->setCurrentIndex(server.security == 1 ? 0 : server.security == 2 ? 1 : 2);
    txtPort->setText(QString::number(server.port));
    if (txtServer->text().trimmed().compare(server.host, Qt::CaseInsensitive) != 0) {
        // A pin is of the host it was taken from.
        m_shownPin.clear();
        ShowPin();
    }
    txtServer->setText(server.host);
}

void frmServer::FoundProtocolChange()
{
    // Another protocol of the provider the lookup found is another of its servers; a server
    // the user typed stays as typed.
    const auto shown = std::find_if(
        m_foundServers.cbegin(), m_foundServers.cend(),
        [this](const FoundServer& server) { return server.host == txtServer->text().trimmed(); });
    if (shown == m_foundServers.cend())
        return;
    for (const FoundServer& server : m_foundServers) {
        if (server.protocol == m_shownProtocol) {
            FillServer(server);
            return;
        }
    }
}

void frmServer::FillFound(const FoundAccount& found)
{
    m_foundServers = found.servers;
    FillServer(found.servers.first());
    // A user name the provider issues is the user's to type: the one in the box was for another
    // address, and the note says where to find the right one.
    txtUser->setText(found.user);
    if (found.user.isEmpty())
        txtUser->setFocus(Qt::OtherFocusReason);
    ShowSignIn(found.auth, found.oauthProvider);

    QStringList advice;
    if (!found.name.isEmpty())
        advice.append(found.name + QStringLiteral(": ") +
                      (found.auth == SettingsValues::SignIn::OAuth
                           ? QStringLiteral("OAuth 2.0 でサインイン")
                           : QStringLiteral("パスワードでサインイン")));
    if (!found.note.isEmpty())
        advice.append(found.note);
    ShowAdvice(advice.join(u'\n'));
    lblAdvice->setToolTip(PlainToolTip(lblAdvice->text())); // it may quote a server
}

void frmServer::ShowAdvice(const QString& text)
{
    lblAdvice->setText(text);
    lblAdvice->setVisible(!text.isEmpty());
    LayOut();
}
