// Defines UpdaterSession on QProcess and the session's folders.
#include "updatersession.h"

#include "testfiles.h"

#include <QDir>
#include <QProcess>

QProcessEnvironment UpdaterSession::environment(const QString &base, const QString &pilotPluginPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These variables keep the updater's settings, home and temporary files under base, so a run
    // leaves nothing outside it.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("MV3_CONFIG_DIR"), base + "/config/");
    env.insert(QStringLiteral("HOME"), base + "/home");
    env.insert(QStringLiteral("TMPDIR"), base + "/tmp");
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    // The generic plugin named here is loaded from the folder given in QT_PLUGIN_PATH.
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("dialogpilot"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), pilotPluginPath);
    return env;
}

bool UpdaterSession::startFirstPhase(QProcess &process, const QString &base, const QProcessEnvironment &environment,
                                     const QString &commands)
{
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(base + "/install");
    process.setStandardOutputFile(base + "/pilot.txt");
    // With no commands file, the pilot's standard input is the null device and so reads end of
    // file at once.
    process.setStandardInputFile(commands.isEmpty() ? QProcess::nullDevice() : commands);
    process.start(base + "/install/update", QStringList());
    // False when the program in install has not started within 10 seconds.
    return process.waitForStarted(10000);
}

QString UpdaterSession::log(const QString &base)
{
    QString all;
    // Sorting by name makes the order of several log files the same on each call; the pilot's
    // output always comes last.
    for (const QString &name : QDir(base + "/tmp/morvane_update_log").entryList(QDir::Files, QDir::Name))
        all += QString::fromLocal8Bit(readTestFile(base + "/tmp/morvane_update_log/" + name));
    return all + QString::fromUtf8(readTestFile(base + "/pilot.txt"));
}
