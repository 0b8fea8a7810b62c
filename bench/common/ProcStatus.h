#pragma once

#include <QtGlobal>

// Figures of this process from /proc/self/status.
namespace ProcStatus {

// A "kB" field such as VmRSS or VmHWM, in kilobytes; -1 when it cannot be read.
qint64 Kilobytes(const char* field);
// Starts the peak resident size (VmHWM) afresh from the current one; false when the kernel
// does not allow it.
bool ResetPeak();
int ThreadCount();
// Bytes of the C heap in use (allocated and not freed), from the allocator itself.
qint64 HeapInUse();

} // namespace ProcStatus
