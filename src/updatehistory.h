// Declares UpdateHistory: what the updater remembers between runs, in the user's settings folder.
#pragma once

#include <QString>

// Kept in Configuration::configDir() + "update_history.ini", outside anything a release installs,
// so that a release (or whoever serves one) cannot make the updater forget it:
//   [installed] <channel>=<highest version installed on it>
//   [channel]   last=<channel of the latest installation>
//   [statement] newest=<made time of the newest channel statement accepted>
class UpdateHistory
{
public:
    static QString path();

    // 0 when nothing was installed from the channel.
    static quint32 highestInstalled(const QString &channel);
    // Empty when nothing was installed yet.
    static QString lastChannel();
    // Keeps the higher of the recorded and the given version; the channel becomes the last one.
    static bool recordInstalled(const QString &channel, quint32 version);

    // 0 when no statement was accepted yet.
    static qint64 newestStatement();
    // Keeps the newer of the recorded and the given time.
    static bool recordStatement(qint64 made);

    // Whether a server's version for the channel may be taken: not below the highest installed on
    // it, unless the latest installation was from another channel (a switch is the way down).
    static bool mayInstall(const QString &channel, quint32 version, quint32 *highest);
};
