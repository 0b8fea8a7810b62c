#pragma once

#include "settings/SettingsAccess.h"
#include "settings/SettingsValues.h"

#include <optional>
#include <utility>

// The stored settings read once, without any window, behind the accessors the mail check reads:
// what a check made from the command line uses. Nothing is written back to the store.
class StoredSettings : public SettingsAccess
{
public:
    explicit StoredSettings(SettingsValues values) : m_values(std::move(values)) {}

    // Reads the settings file at path (the program's own when empty) without creating or
    // changing it; nothing, with the reason in error, when the file cannot be read.
    static std::optional<StoredSettings> Read(const QString& path, QString* error);

    qint16 Interval() const override;
    qint16 ServerCount() const override;
    QString Server(int i) const override;
    QString User(int i) const override;
    QString Password(int i) const override;
    quint16 Port(int i) const override;
    bool Checked(int i) const override;
    bool ItemVisible(int i) const override;
    bool CheckPause() const override;
    // Changes the value held here only.
    void SetCheckPause(bool pause) override;
    bool BeepNotify() const override;
    qint16 Action() const override;

private:
    const SettingsValues::Account* AccountAt(int i) const;

    SettingsValues m_values;
};
