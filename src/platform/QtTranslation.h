#pragma once

class QCoreApplication;

// Installs Qt's own Japanese texts (its socket errors, standard buttons, edit menus) when the
// system has them; otherwise Qt keeps its English ones. False when none were found.
bool InstallQtJapanese(QCoreApplication& application);
