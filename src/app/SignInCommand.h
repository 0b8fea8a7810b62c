#pragma once

#include <QString>

// Signs an account of the stored settings in with OAuth 2.0 from the command line: the address of
// the provider's page is printed and opened in the browser, and the refresh token the sign-in
// gets is stored where the program keeps it. It needs no display and leaves a running instance
// alone; only the account's refresh token is written.
namespace SignInCommand {

// Exit code 0 when the account was signed in, 1 when the sign-in failed or timed out, 2 when the
// settings cannot be read or the account cannot sign in with OAuth 2.0.
int Run(const QString& configFile, int account);

} // namespace SignInCommand
