#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace SessionBus {

// The address of the user's session bus: DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket in
// XDG_RUNTIME_DIR; empty when there is neither.
QString Address();

// A connection of the program's own to the session bus, or nothing when no session bus runs. The
// bus is reached by its address only, so no bus is ever launched for the program.
std::optional<QDBusConnection> Connect(const QString& connectionName);

// Without a session bus address, the D-Bus libraries (Qt's own use of the bus among them) start
// a bus launcher of their own for the display, whose bus daemon outlives the program. Called at
// the very start, before anything may connect: when there is no session bus (no Address()), the
// address is set to one that no library can connect to, so that every connection fails at once
// and nothing is started.
void PreventAutolaunch();

// The address PreventAutolaunch sets.
inline constexpr char NoBusAddress[] = "disabled:";

} // namespace SessionBus
