/*
 * Builds a dialog around the first certificate of a report and lets the user change which
 * certificate is pinned. The constructor fills the labels, wires the buttons and then calls
 * ShowPinState, which compares m_pin with m_fingerprint to set the pin text and enable the
 * buttons. Pinning or unpinning changes m_pin and accepts the dialog, while closing rejects it
 * with m_pin untouched. The caller takes the pin over after an accepted result, and nothing is
 * stored here.
 */
#include "settings/frmCertificate.h"

#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace {

// The parts of a name a person reads: common name, organisation and its unit, country.
QString NameText(const QSslCertificate& certificate, bool issuer)
{
    // Collects prefixed parts in a fixed order, for example "CN=mail, O=Example, C=JP".
    QStringList parts;
    for (const auto& [attribute, prefix] :
         {std::pair{QSslCertificate::CommonName, "CN="},
          std::pair{QSslCertificate::Organization, "O="},
          std::pair{QSslCertificate::OrganizationalUnitName, "OU="},
          std::pair{QSslCertificate::CountryName, "C="}}) {
        // An attribute may occur several times in a name, so each value gets its own prefix; an
        // absent one adds nothing.
        const QStringList values =
            issuer ? certificate.issuerInfo(attribute) : certificate.subjectInfo(attribute);
        for (const QString& value : values)
            parts << QLatin1String(prefix) + value;
    }
    return parts.join(QStringLiteral(", "));
}

QString DateText(const QDateTime& when)
{
    // Converted first, so that the UTC suffix holds whatever time zone the date came in.
    return when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral(" UTC");
}

QLabel* ValueLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    // The names come from the server's certificate: markup in them stays text.
    label->setTextFormat(Qt::PlainText);
    // Lets the user copy a value, such as the fingerprint, to compare it elsewhere.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

} // namespace

frmCertificate::frmCertificate(const CertificateReport& report, const QString& pin, QWidget* parent)
    : QDialog(parent), m_pin(pin)
{
    setObjectName(QStringLiteral("frmCertificate"));
    setWindowTitle(QStringLiteral("証明書"));
    // CustomizeWindowHint drops the default title bar hints, leaving those named here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // For an empty chain, value() gives a null certificate where at() would be out of range.
    const QSslCertificate certificate = report.chain.value(0);
    // Kept in the text form of a stored pin, since cmdPin copies it into m_pin and ShowPinState
    // compares against it.
    m_fingerprint = ConnectionSecurity::PinText(ConnectionSecurity::Fingerprint(certificate));

    auto* form = new QFormLayout;
    lblSubject = ValueLabel(this);
    lblSubject->setText(NameText(certificate, false));
    lblIssuer = ValueLabel(this);
    lblIssuer->setText(NameText(certificate, true));
    lblValidity = ValueLabel(this);
    lblValidity->setWordWrap(false);
    lblValidity->setText(DateText(certificate.effectiveDate()) + QStringLiteral(" から ") +
                         DateText(certificate.expiryDate()) + QStringLiteral(" まで"));
    lblFingerprint = ValueLabel(this);
    // Sixteen pairs of digits with fifteen separators take 47 characters. The separator at index
    // 47 is dropped for the line break, and the second line starts with the seventeenth pair at
    // index 48.
    const QString shown =
        ConnectionSecurity::ShownFingerprint(ConnectionSecurity::Fingerprint(certificate));
    // Two lines of sixteen pairs read more easily than one of thirty-two.
    lblFingerprint->setText(shown.left(47) + u'\n' + shown.mid(48));
    // Equal character widths keep the pairs of both lines in columns.
    lblFingerprint->setFont(QFont(QStringLiteral("monospace")));
    lblFingerprint->setWordWrap(false);
    lblVerification = ValueLabel(this);
    lblVerification->setText(ConnectionSecurity::DescribeVerification(report.errors));
    lblPinned = ValueLabel(this);
    form->addRow(QStringLiteral("発行先:"), lblSubject);
    form->addRow(QStringLiteral("発行者:"), lblIssuer);
    form->addRow(QStringLiteral("有効期間:"), lblValidity);
    form->addRow(QStringLiteral("SHA-256:"), lblFingerprint);
    form->addRow(QStringLiteral("検証:"), lblVerification);
    form->addRow(QStringLiteral("固定:"), lblPinned);

    cmdPin = new QPushButton(QStringLiteral("この証明書を固定(&P)"), this);
    cmdPin->setObjectName(QStringLiteral("cmdPin"));
    cmdUnpin = new QPushButton(QStringLiteral("固定を解除(&R)"), this);
    cmdUnpin->setObjectName(QStringLiteral("cmdUnpin"));
    cmdClose = new QPushButton(QStringLiteral("閉じる"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    // Unless another button has the focus, Enter closes the dialog and leaves the pin alone.
    cmdClose->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdPin);
    buttons->addWidget(cmdUnpin);
    buttons->addStretch();
    buttons->addWidget(cmdClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(cmdPin, &QPushButton::clicked, this, [this] {
        m_pin = m_fingerprint;
        accept();
    });
    // An empty pin means none, and accepting tells the caller to take that over too.
    connect(cmdUnpin, &QPushButton::clicked, this, [this] {
        m_pin.clear();
        accept();
    });
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::reject);
    // Needs lblPinned and both pin buttons to exist, and must precede the width below because its
    // text counts towards the size hint.
    ShowPinState();
    setFixedWidth(sizeHint().width());
}

void frmCertificate::ShowPinState()
{
    // Parsing the pin and writing it out again compares both sides in one form. A pin that does
    // not parse matches no certificate and, not being empty, is reported below as another
    // certificate's.
    const std::optional<QByteArray> pinned = ConnectionSecurity::ParsePin(m_pin);
    const bool thisOne = pinned && ConnectionSecurity::PinText(*pinned) == m_fingerprint;
    if (m_pin.isEmpty())
        lblPinned->setText(QStringLiteral("固定していません"));
    else if (thisOne)
        lblPinned->setText(QStringLiteral("この証明書を固定しています"));
    else
        lblPinned->setText(
            QStringLiteral("別の証明書を固定しています。この証明書は受け入れられません"));
    // Pinning is offered when it would change something: an empty fingerprint would amount to no
    // pin.
    cmdPin->setEnabled(!m_fingerprint.isEmpty() && !thisOne);
    // Goes by the text and not by the parsed digest, so a pin that does not parse can still be
    // removed.
    cmdUnpin->setEnabled(!m_pin.isEmpty());
}
