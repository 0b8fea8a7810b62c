#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// Starts the user's mail program, detached: a command of the settings, split into arguments as
// a shell would split it but run without one, or, for an empty command, the desktop's mail
// client (the application that handles mailto: links). That one is started from its desktop
// entry's Exec line with no address in it: the user wants the program, not a new message.
//
// Open() never blocks: the desktop's client is asked of xdg-mime, whose answer comes later.
// Each call ends with Started() or Failed().
class MailClient : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    void Open(const QString& command);

    // The program and arguments of a desktop entry's Exec value, with the field codes for files
    // and addresses left out; %c is the entry's name, %k its file, %i its icon.
    static QStringList ExecArguments(const QString& exec, const QString& name, const QString& icon,
                                     const QString& file);
    // The desktop entry file of the id ("mail.desktop"), where the desktop's data folders hold
    // it; empty when none does.
    static QString FindDesktopEntry(const QString& id);

Q_SIGNALS:
    void Started();
    // Why nothing was started, as the user reads it.
    void Failed(const QString& why);

private:
    void StartDefault();
    void StartEntry(const QString& id);
    void Start(QStringList arguments);
};
