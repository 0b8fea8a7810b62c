#pragma once

#include "settings/SettingsKeys.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QSettings;
class QTemporaryDir;

// Keyed values that outlive the program. The values live in an INI file in the user's
// configuration folder, named after the program, in one section per reader, so no key written
// through one section is read through another. The file holds the scrambled passwords: it is
// readable and writable by its owner only.
//
// Numbers are stored as decimal text and Booleans as the numbers -1 (True) and 0 (False). A key
// that holds nothing usable for the type asked for reads as the default handed in.
//
// A save that fails is told once, through Tell. The file is written only where it is the user's
// own regular file, or a link to one; anything else at its path (a directory, a link that leads
// nowhere or to something else) is left as it is, and the values of the run are kept in memory
// only. A file far larger than any real settings file is not read: it is moved aside, with a
// message, and the program starts from the defaults.
class SettingsFile : public QObject
{
    Q_OBJECT

public:
    // No settings file of this program comes near this size; a larger one is not read.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    explicit SettingsFile(QObject* parent = nullptr);
    ~SettingsFile() override;

    void SetAppName(const QString& name);
    // Numbers are handed back as 32-bit integers whatever the default's width; the caller
    // narrows them.
    qint32 GetValue(const QString& key, qint32 defaultValue);
    bool GetValue(const QString& key, bool defaultValue);
    QString GetValue(const QString& key, const QString& defaultValue);
    QString GetValue(const QString& key, const char*) = delete; // say QString() or 0 explicitly

    void SetValue(const QString& key, qint32 value);
    void SetValue(const QString& key, bool value);
    void SetValue(const QString& key, const QString& value);
    void SetValue(const QString& key, const char*) = delete;

    void DeleteValue(const QString& key);

    QString FilePath() const;
    // Whether what was last stored did not reach the file: its save failed or was refused, or
    // the store is read-only. The file then still holds what it held before.
    bool Unsaved() const { return m_unsaved; }
    // How often this instance has written the file (a seam for tests of the batches).
    int WriteCount() const { return m_writes; }
    QString Section() const { return m_section; }

    // The section to read and write, and a file of the caller's in place of the one named after
    // the program.
    void SetSection(const QString& section) { m_section = section; }
    void SetFilePath(const QString& path);
    // A read-only store never creates, writes or changes the permissions of its file or folder;
    // what would be written is dropped.
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // Why the values of the file at the path were not read, when they were not though something
    // is there: no regular file (a named pipe, a directory), too large for a read-only store to
    // look at, or text in UTF-16 or UTF-32, which the INI reader takes for keys nobody wrote.
    // Empty when the file was read or is missing.
    QString NotRead();

    // A seam for tests: hears the name of every operation called, with its key where it has one
    // ("AttachForm", "GetValue ColumnWidht1", ...).
    void SetTracer(std::function<void(const QString&)> tracer) { m_tracer = std::move(tracer); }

    // Holds back writing the file until the batch ends, so that a save of many keys writes it
    // once. The file is replaced as a whole, so a program killed during a batch keeps what was
    // stored before it.
    class Batch
    {
    public:
        explicit Batch(SettingsFile& store) : m_store(store) { ++m_store.m_batchDepth; }
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        SettingsFile& m_store;
    };

protected:
    // Tells the user of a file that cannot be read or saved. Here the text goes to the program's
    // warnings; a store with a window shows it in a box.
    virtual void Tell(const QString& text);
    void Trace(const QString& operation, const QString& key = QString());
    // The store's own reads and writes (a window's place) are not traced.
    struct Untraced
    {
        explicit Untraced(SettingsFile& file) : file(file) { ++file.m_untraced; }
        ~Untraced() { --file.m_untraced; }
        SettingsFile& file;
    };

private:
    QSettings& Settings();
    QVariant Read(const QString& key);
    void Write(const QString& key, const QVariant& value);
    void Sync();
    std::optional<QString> SetAsideIfTooLarge(const QString& path);
    void ReportFailedSave(const QString& why);

    QString m_section = SettingsKeys::DefaultSection;
    QString m_appName;
    QString m_filePath; // empty: the file named after the program
    bool m_readOnly = false;
    std::unique_ptr<QSettings> m_settings;
    // Why the file at the path is not written this run; the values then live in a private copy.
    std::optional<QString> m_refusal;
    QString m_notRead;
    std::unique_ptr<QTemporaryDir> m_detached;
    std::function<void(const QString&)> m_tracer;
    int m_untraced = 0;
    int m_batchDepth = 0;
    int m_writes = 0;
    bool m_dirty = false;
    bool m_unsaved = false;
};
