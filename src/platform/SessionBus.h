#pragma once

// The desktop's session bus, as every part of the program that speaks D-Bus finds it.
namespace SessionBus {

// Without a session bus address, the D-Bus libraries start a bus launcher of their own for the
// display, whose bus daemon outlives the program. Called at the very start, before anything may
// connect: where no address is given and the login session has no user bus, the address is set
// to one that no library can connect to, so that every connection fails at once and nothing is
// started.
void PreventAutolaunch();

} // namespace SessionBus
