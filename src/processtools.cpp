// Defines ProcessTools, which starts the client or the new updater detached at the end of an update.
#include "processtools.h"

#include "configuration.h"
#include "sessionfolder.h"
#include "testhooks.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

void ProcessTools::startMv3Client(const QString &dir)
{
    qDebug() << "startMv3Client";
    startMv3Client_linux(dir);
}

bool ProcessTools::startClientUpdater(const QString &dir, const QStringList &args, QString *errorMessage)
{
    qDebug() << "startClientUpdater" << dir << args;
    return startNewUpdater_linux(dir, args, errorMessage);
}

void ProcessTools::startMv3Client_linux(const QString &dir)
{
    const QString program = dir + QStringLiteral("/mv3client_runscript.sh");
    qDebug() << "starting" << program;
    // Detached so the client outlives the updater; a failed start is not ours to report.
    TestHooks::step("start client");
    QProcess::startDetached(program, QStringList(), dir);
}

bool ProcessTools::startNewUpdater_linux(const QString &dir, const QStringList &args, QString *errorMessage)
{
    const QString program = dir + QStringLiteral("/update");
    qDebug() << "startNewUpdater_linux" << program;
    QString error;
    // Another user who could change the directory could choose the program we start.
    if (!Configuration::isPrivateDirectory(dir))
        error = QStringLiteral("Refusing to start %1 from a directory that is not private").arg(program);
    else if (!QFileInfo(program).isFile() || QFileInfo(program).isSymLink())
        error = QStringLiteral("Failed to find %1").arg(program);
    if (!error.isEmpty()) {
        qDebug() << "Failed to find" << program;
        if (errorMessage)
            *errorMessage = error;
        return false;
    }
    qDebug() << "starting" << program;
    TestHooks::step("start new updater");
    SessionFolder::passHoldToNextProgram();
    QProcess::startDetached(program, args, dir);
    return true;
}
