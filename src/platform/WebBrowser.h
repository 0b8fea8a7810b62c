#pragma once

#include <QUrl>

// Opens a web page in the user's browser without any window of our own, so that it works from
// the command line too: the commands in $BROWSER, tried in turn as the usual convention has it
// (colon-separated, "%s" standing for the address, else the address last), or else xdg-open,
// which asks the desktop. The address goes to the command as one argument; no shell sees it.
namespace WebBrowser {

// Whether a command was started; it is not waited for.
bool Open(const QUrl& url);

} // namespace WebBrowser
