#pragma once

#include "settings/SettingsValues.h"

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The account dialog: host name, user name, password and port of one account. A fresh instance
// serves each use: the caller writes the properties, calls ShowEx and, when it returns true, reads
// them back, the texts trimmed.
class frmServer : public QDialog
{
    Q_OBJECT

public:
    explicit frmServer(QWidget* parent = nullptr);

    QString Server() const { return m_server; }
    void SetServer(const QString& server) { m_server = server; }
    QString User() const { return m_user; }
    void SetUser(const QString& user) { m_user = user; }
    QString Password() const { return m_password; }
    void SetPassword(const QString& password) { m_password = password; }
    quint16 Port() const { return m_port; }
    void SetPort(quint16 port) { m_port = port; }

    // Shows the dialog modally, centred over the owner; true only when OK closed it with
    // accepted entries.
    bool ShowEx(QWidget* owner);

    // Where ShowEx puts the dialog, in twips: the owner's place plus half the difference of the
    // outer sizes, rounded half to even and then halved toward zero.
    static qint32 CentredPosition(double ownerPosition, double ownerSize, double dialogSize);

    QLabel* Label2;
    QLineEdit* txtUser;
    QLabel* Label1;
    QLineEdit* txtServer;
    QLabel* Label3;
    QLineEdit* txtPassword;
    QLabel* Label4;
    QLineEdit* txtPort;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void Form_Load();
    bool Refuse(QLineEdit* box, const QString& message);

    QString m_server;
    QString m_user;
    QString m_password;
    quint16 m_port = SettingsValues::DefaultPort;
    bool m_cancelled = true;
};
