// Declares runTaskToEnd, which starts a task and waits, event-driven, until it has ended.
#pragma once

#include "testevents.h"

#include <QSignalSpy>
#include <QTest>

// Starts the task (any task class with finished and canceled signals and execute()) and waits
// until it finishes or is cancelled; the timeout only bounds a hang. True when it ended exactly
// once, counting what the events it left behind still deliver.
template <class Task> bool runTaskToEnd(Task *task, int timeoutMs = 30000)
{
    QSignalSpy finished(task, &Task::finished);
    QSignalSpy canceled(task, &Task::canceled);
    task->execute();
    if (!QTest::qWaitFor([&] { return finished.count() + canceled.count() > 0; }, timeoutMs))
        return false;
    TestEvents::drainPosted();
    return finished.count() + canceled.count() == 1;
}
