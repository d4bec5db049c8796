// Declares SessionFolder: an update's private folder in the temporary path, its lock, and the sweep of abandoned ones.
#pragma once

#include <QString>
#include <QStringList>

// A session folder holds a lock file while an updater works in it: every holder takes a shared
// lock, and only a sweep takes the exclusive one, so a folder is removed only when nobody holds it.
// The lock file also names the update.ini whose record the folder was made for.
class SessionFolder
{
public:
    // Makes base + "morvane_temp_" + a random number (one mkdir, 0700: nobody can take the name
    // first or change it), writes the lock file and holds it. Empty on failure; a folder that was
    // made but could not be filled is removed again.
    static QString create(const QString &base, const QString &recordPath);
    // Holds the lock of dir for the rest of the process, in place of any earlier hold.
    static bool hold(const QString &dir);
    // The next program this process starts inherits the hold, so a session handed to the next
    // phase is never unheld in between.
    static void passHoldToNextProgram();
    // A "morvane_temp_" + number folder of this user directly in the temporary path, not a link.
    static bool isOurs(const QString &dir);
    // Removes the folders of the temporary path that are ours, private, not in keep, not named by
    // the player's record or the record they were made for, and held by nobody; returns their paths.
    static QStringList sweep(const QStringList &keep);

    static const char s_lockName[];
};
