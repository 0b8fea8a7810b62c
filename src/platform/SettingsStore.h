#pragma once

#include "settings/SettingsFile.h"

#include <QPointer>

class QWidget;

// The settings file as a form keeps it: one instance per form, in the section named after the
// form, with the form's place and size kept beside its values, and the file's problems told in
// a message box over the form.
//
// What the attached form gets: with the first flag its place is restored at once and remembered
// whenever it hides, with the second flag its size likewise (never lower than the twips value),
// and SetShown keeps whether it was last shown. A restored place and size are kept within the
// screen's available area, whatever the file says.
class SettingsStore : public SettingsFile
{
    Q_OBJECT

public:
    explicit SettingsStore(QObject* parent = nullptr);
    ~SettingsStore() override;

    void AttachForm(QWidget* form);
    void SetFirstFlag(bool rememberPlace);
    void SetSecondFlag(bool rememberSize);
    void SetTwipsValue(qint32 twips);
    void SetShown(bool shown);

protected:
    void Tell(const QString& text) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RememberGeometry();
    void RestorePlace();
    void RestoreSize();
    void KeepOnScreen();

    QPointer<QWidget> m_form;
    bool m_rememberPlace = false;
    bool m_rememberSize = false;
    qint32 m_minimumHeightTwips = 0;
};
