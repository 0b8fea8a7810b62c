#include "app/modMain.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mirobu"));
    QApplication::setApplicationVersion(QStringLiteral(MIROBU_VERSION));
    return modMain::Main(application);
}
