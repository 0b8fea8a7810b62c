#include "app/modMain.h"
#include "platform/SessionBus.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    SessionBus::PreventAutolaunch();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mirobu"));
    QApplication::setApplicationVersion(QStringLiteral(MIROBU_VERSION));
    return modMain::Main(application);
}
