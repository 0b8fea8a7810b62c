/*
 * Opens the settings file in two ways. Read loads the values through a read-only store that lives
 * just for that call, while TokenStore hands its caller ownership of a store that is not set
 * read-only.
 */
#include "settings/StoredSettings.h"

#include "platform/ProgramInfo.h"
#include "settings/SettingsFile.h"

#include <QFileInfo>

#include <utility>

StoredSettings::StoredSettings(SettingsValues values) : ValuesAccess(std::move(values)) {}

StoredSettings::StoredSettings(StoredSettings&&) noexcept = default;

StoredSettings::~StoredSettings() = default;

std::unique_ptr<SettingsFile> StoredSettings::TokenStore(const QString& path)
{
    auto store = std::make_unique<SettingsFile>();
    store->SetAppName(ProgramInfo::ProgramName());
    store->SetSection(SettingsValues::Section());
    if (!path.isEmpty())
        store->SetFilePath(path);
    return store;
}

std::optional<StoredSettings> StoredSettings::Read(const QString& path, QString* error)
{
    SettingsFile store;
    // Comes before the path is set and the values are read, so no step below works on a writable
    // store.
    store.SetReadOnly(true);
    store.SetAppName(ProgramInfo::ProgramName());
    store.SetSection(SettingsValues::Section());
    if (!path.isEmpty())
        store.SetFilePath(path);
    // Asked of the store because path may be empty; the check and the messages below then concern
    // the file the store uses.
    const QFileInfo file(store.FilePath());
    // Defaults in place of a file that is there but was not read would pass for a file without
    // an enabled account.
    if (const QString why = store.NotRead(); !why.isEmpty()) {
        if (error)
            *error = QStringLiteral("設定ファイルを読めません(%1): %2").arg(why, file.filePath());
        return std::nullopt;
    }
    // A path that leads to a directory or to nothing ends here, with no values instead of
    // defaults.
    if (!file.isFile() || !file.isReadable()) {
        if (error)
            *error = QStringLiteral("設定ファイルを読めません: ") + file.filePath();
        return std::nullopt;
    }
    return StoredSettings(ReadSettingsValues(store));
}
