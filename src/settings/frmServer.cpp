#include "settings/frmServer.h"

#include "platform/Cp932Codec.h"
#include "platform/LineBreaks.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/TextSelector.h"
#include "platform/Twips.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <cmath>

namespace {

QLabel* RightAlignedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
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
    // One row taller than the three rows of texts: the port has the row below the password.
    setFixedSize(Twips::ToPixels(QSize(5625, 2925), this));

    Label2 = Place(RightAlignedLabel(QStringLiteral("ユーザー(&U)"), this), "Label2", 150, 225,
                   1215, 390);
    txtUser = Place(new QLineEdit(this), "txtUser", 1425, 225, 3990, 315);
    Label1 = Place(RightAlignedLabel(QStringLiteral("サーバー(&S)"), this), "Label1", 150, 750,
                   1215, 390);
    txtServer = Place(new QLineEdit(this), "txtServer", 1425, 750, 3990, 315);
    Label3 = Place(RightAlignedLabel(QStringLiteral("パスワード(&P)"), this), "Label3", 150, 1275,
                   1215, 390);
    txtPassword = Place(new QLineEdit(this), "txtPassword", 1425, 1275, 3990, 315);
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42")); // "*"
    Label4 = Place(RightAlignedLabel(QStringLiteral("ポート(&O)"), this), "Label4", 150, 1800, 1215,
                   390);
    txtPort = Place(new QLineEdit(this), "txtPort", 1425, 1800, 900, 315);
    // Digits only, at most five of them; the range is checked by OK.
    txtPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), txtPort));
    cmdOK = Place(new QPushButton(QStringLiteral("OK"), this), "cmdOK", 2775, 2400, 1300, 330);
    cmdOK->setDefault(true);
    cmdCancel = Place(new QPushButton(QStringLiteral("キャンセル"), this), "cmdCancel", 4125, 2400,
                      1300, 330);

    Label2->setBuddy(txtUser);
    Label1->setBuddy(txtServer);
    Label3->setBuddy(txtPassword);
    Label4->setBuddy(txtPort);
    setTabOrder(txtUser, txtServer);
    setTabOrder(txtServer, txtPassword);
    setTabOrder(txtPassword, txtPort);
    setTabOrder(txtPort, cmdOK);
    setTabOrder(cmdOK, cmdCancel);

    for (QLineEdit* box : {txtServer, txtUser, txtPassword, txtPort})
        box->installEventFilter(this);
    connect(cmdOK, &QPushButton::clicked, this, &frmServer::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmServer::cmdCancel_Click);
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
    return !m_cancelled;
}

void frmServer::Form_Load()
{
    txtServer->setText(m_server);
    txtUser->setText(m_user);
    txtPassword->setText(m_password);
    txtPort->setText(QString::number(m_port));
}

void frmServer::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The user name is the top row; the dialog opens there.
    txtUser->setFocus(Qt::TabFocusReason);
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
    if (password.isEmpty()) {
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
    // User name and password go to the server in code page 932; a character it cannot hold
    // would arrive as something else and the login could never succeed.
    if (!Cp932::CanEncode(user)) {
        Refuse(txtUser, QStringLiteral("ユーザー名に使えない文字が含まれています"));
        return;
    }
    if (!Cp932::CanEncode(password)) {
        Refuse(txtPassword, QStringLiteral("パスワードに使えない文字が含まれています"));
        return;
    }
    bool number = false;
    const uint port = txtPort->text().toUInt(&number);
    if (!number || port < 1 || port > 65535) {
        Refuse(txtPort, QStringLiteral("ポート番号は1から65535の数字で入力して下さい"));
        return;
    }
    m_server = server;
    m_user = user;
    m_password = password;
    m_port = quint16(port);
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
