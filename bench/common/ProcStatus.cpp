/*
 * Reads this process's figures afresh on each call, from the kernel's status text or from the C
 * allocator, and keeps nothing in between.
 */
#include "common/ProcStatus.h"

#include <QByteArray>
#include <QFile>

#include <malloc.h>

namespace ProcStatus {
namespace {

QByteArray Field(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    // The colon makes the whole name match, not just the start of a longer one.
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    return {};
}

} // namespace

qint64 Kilobytes(const char* field)
{
    bool ok = false;
    // A value such as "1234 kB" is cut at the space and gives 1234; a missing field gives an empty
    // string, which fails to parse and becomes -1.
    const qint64 value = Field(field).split(' ').value(0).toLongLong(&ok);
    return ok ? value : -1;
}

bool ResetPeak()
{
    // Writing 5 to clear_refs resets the peak resident set size (Linux 4.0 and later).
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

int ThreadCount() { return Field("Threads").toInt(); }

qint64 HeapInUse()
{
    // Large blocks that the allocator maps on their own are counted apart from the arenas, so both
    // are added.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
}

} // namespace ProcStatus
