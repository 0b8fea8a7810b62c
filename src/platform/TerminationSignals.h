#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGHUP and SIGINT (how a session ending or a service manager asks a desktop
// program to stop) into a signal on the event loop, so the program shuts down in order.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void Terminate();

private:
    QSocketNotifier* m_notifier = nullptr;
};
