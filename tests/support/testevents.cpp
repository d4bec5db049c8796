// Defines TestEvents.
#include "testevents.h"

#include <QCoreApplication>
#include <QEventLoop>

void TestEvents::drainPosted()
{
    // A few rounds: a delivered event may post the next one (a queued call that starts a zero timer).
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}
