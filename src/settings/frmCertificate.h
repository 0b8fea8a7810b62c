#pragma once

#include "platform/CertificateProbe.h"

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// Shows the certificate a server presented, how its verification went and whether it is the
// account's pinned one, and lets the user pin it or remove the pin. Accepted when the pin was
// changed; Pin() is then the new one (empty for none).
class frmCertificate : public QDialog
{
    Q_OBJECT

public:
    frmCertificate(const CertificateReport& report, const QString& pin, QWidget* parent = nullptr);

    QString Pin() const { return m_pin; }

    QLabel* lblSubject;
    QLabel* lblIssuer;
    QLabel* lblValidity;
    QLabel* lblFingerprint;
    QLabel* lblVerification;
    QLabel* lblPinned;
    QPushButton* cmdPin;
    QPushButton* cmdUnpin;
    QPushButton* cmdClose;

private:
    void ShowPinState();

    QString m_fingerprint; // as stored
    QString m_pin;
};
