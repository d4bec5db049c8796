// Declares helpers that find and end the processes a test started from its own folders.
#pragma once

#include <QList>
#include <QString>

// Processes whose program lies below dir: the updaters of one test run, a detached second phase
// included.
QList<qint64> processesRunningFrom(const QString &dir);
// Kills them all (SIGKILL), so that no updater outlives the test whose files it runs from.
void killProcessesRunningFrom(const QString &dir);
// Root only: runs a shell command as another user (nobody), as on a machine several people share;
// true when it exited with 0.
bool runAsOtherUser(const QString &command);
