#include "app/InstanceCommands.h"

#include "platform/InstanceChannel.h"
#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "ui/frmMail.h"

#include <QtGlobal>

InstanceCommands::InstanceCommands(frmMail& mail)
{
    const auto handle = [&mail](const QString& command) -> InstanceChannel::Answer {
        if (mail.IsUnloaded())
            return {QStringLiteral("refused Mirobu は終了するところです"), {}};
        if (command == QLatin1String("check-now")) {
            // Answered first: the pass runs once the answer has gone.
            return {QStringLiteral("ok"), [&mail] {
                        if (!mail.IsUnloaded())
                            mail.CheckNow();
                    }};
        }
        if (command == QLatin1String("show"))
            return {QStringLiteral("ok"), [&mail] {
                        if (!mail.IsUnloaded())
                            mail.ShowList();
                    }};
        // As from the tray: during a pass the program quits once the accounts under way have
        // ended. Whoever quits from the command line is not at the desktop to answer a box: the
        // open ones go, as their escape button would close them.
        MessageDialogs::Instance().CloseAll();
        mail.Quit();
        return {QStringLiteral("ok"), {}};
    };
    m_channel = std::make_unique<InstanceChannel>(
        ProgramInfo::ProgramName(),
        QStringList{QStringLiteral("check-now"), QStringLiteral("show"), QStringLiteral("quit")},
        handle);
    // Without the channel the program still runs; only the command line cannot reach it.
    if (!m_channel->Listen())
        qWarning("mirobu: the command channel cannot be opened: %s",
                 qPrintable(m_channel->ErrorString()));
}

InstanceCommands::~InstanceCommands() = default;
