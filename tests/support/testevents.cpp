// Defines TestEvents.
#include "testevents.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

void TestEvents::drainPosted()
{
    // A few rounds: a delivered event may post the next one (a queued call that starts a zero timer).
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void TestEvents::passTimersOf(int intervalMs)
{
    // A coarse timer may fall due up to 5% late; twice the interval and a precise timer started
    // after it stay behind it in the queue.
    QEventLoop loop;
    QTimer sentinel;
    sentinel.setTimerType(Qt::PreciseTimer);
    sentinel.setSingleShot(true);
    QObject::connect(&sentinel, &QTimer::timeout, &loop, &QEventLoop::quit);
    sentinel.start(2 * intervalMs + 1);
    loop.exec();
    drainPosted();
}
