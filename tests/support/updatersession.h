// Declares UpdaterSession: how tests start the real update program in a throw-away folder and read its log.
#pragma once

#include <QProcessEnvironment>
#include <QString>

class QProcess;

// A session lives below one base folder: the installation in "install", and the updater's
// temporary, settings and home folders in "tmp", "config" and "home".
class UpdaterSession
{
public:
    // Offscreen, in the C locale, with the dialog pilot (a plugin in pilotPluginPath) printing
    // every box, which then stays open: a box shown means the update has failed.
    static QProcessEnvironment environment(const QString &base, const QString &pilotPluginPath);
    // Starts the first phase in the installation; the pilot prints to base + "/pilot.txt" and reads
    // its commands from the named file, or from nothing. Both phases inherit all of this.
    static bool startFirstPhase(QProcess &process, const QString &base, const QProcessEnvironment &environment,
                                const QString &commands = QString());
    // The updaters' log files of the session, then what the pilot printed.
    static QString log(const QString &base);
};
