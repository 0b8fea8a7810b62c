#pragma once

#include <QString>

#include <functional>

class HeaderCache;

// The header cache's memory from one run to the next, in the state file: read at the start, so
// that mail told before is neither fetched nor told again, and written after each pass that
// changed what is kept. A read-only memory (the command line's one-shot check) reads and never
// writes.
class MailMemory
{
public:
    MailMemory(QString path, bool readOnly);

    // Fills the cache from the file. A file that cannot be read is set aside (unless read-only)
    // and the cache starts empty; the text returned says so, for the log, and is empty when all
    // went well or there was no file yet.
    QString Load(HeaderCache& cache);
    // The same, with the file read on a thread of its own while the program goes on: the cache
    // takes what was read at its first look at a mailbox, which waits for the read if it has
    // not ended by then. `noted` hears the text Load() would return, when there is one.
    void LoadLater(HeaderCache& cache, std::function<void(const QString&)> noted);
    // Writes the file when the cache changed since it was read or last written. The text
    // returned is a failure for the log, told once until a write succeeds again.
    QString Save(HeaderCache& cache);

    const QString& Path() const { return m_path; }

private:
    struct Read;
    static Read ReadFile(const QString& path, bool remembering);
    QString Apply(HeaderCache& cache, Read&& read);

    QString m_path;
    bool m_readOnly;
    bool m_failureTold = false;
    bool m_unsaved = false; // a write failed: the next pass tries again
};
