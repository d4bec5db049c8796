// Entry point of the updater: log file, leftover removal, single-instance check, window and event loop.
#include "configuration.h"
#include "logfile.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "testhooks.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updateserverclient.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Paired with shutdownProtobufLibrary, which runs only after the event loop has returned.
    verifyProtobufLibraryVersion();
    // Registering the name lets UpdateVersions values travel through queued signal connections
    // between threads.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");

    // Never destroyed: pool threads may still log while the process ends.
    LogFile *logFile = new LogFile;
    // The LogFile already exists when the handler is installed, so messages printed while
    // QApplication is built can reach it.
    qInstallMessageHandler(messageHandler);

    QApplication app(argc, argv);
    const QString appDir = QCoreApplication::applicationDirPath();
    qDebug() << "Morvane updater started";
    TestHooks::limitFileSize();

    // This cleanup runs before the single-instance check, so a second updater started while one is
    // running also performs it.
    UpdateEngine::removeQt4Files(appDir);
    for (const QString &dir : {appDir, appDir + QStringLiteral("/old"), appDir + QStringLiteral("/imageformats"),
                               appDir + QStringLiteral("/accessible"), appDir + QStringLiteral("/sqldrivers")})
        UpdateEngine::removeOldFiles(dir);
    // QDir::rmdir removes only an empty directory, so "old" stays whenever removeOldFiles left
    // something inside it.
    QDir().rmdir(appDir + QStringLiteral("/old"));
    qDebug() << "Removing old files done";

    // Two updaters at once would each change the installation: never run unguarded.
    if (SingleInstanceChecker::serverPath().isEmpty()) {
        qCritical() << "No private folder for the single-instance guard, refusing to run";
        // Also written to stderr because the log may be disabled; geteuid fills the per-user
        // folder name in the message.
        std::fprintf(stderr,
                     "update: no private folder for the single-instance guard (%s/morvane_runtime_%u and "
                     "~/.morvane_update_run are another user's or open to others); refusing to run\n",
                     qPrintable(QDir::tempPath()), unsigned(::geteuid()));
        return 1;
    }
    // "#" is the message the running window answers by raising itself. Finding another instance is
    // not an error, so the exit code is 0.
    if (SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    // A failed load installs nothing and the source texts are shown.
    if (updateTranslator.load(appDir + QStringLiteral("/translations/update_") + locale))
        app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    if (qtTranslator.load(appDir + QStringLiteral("/translations/qt_") + locale))
        app.installTranslator(&qtTranslator);

    // Stays 1 when the command line cannot be parsed.
    int exitCode = 1;
    {
        Configuration config;
        MainWindow window(&config);
        if (config.parseCommandLineOptions()) {
            // Starts the update after two seconds, whether or not Configuration::ready has fired;
            // onStartUpdate ignores calls that come too early or a second time.
            QTimer::singleShot(2000, &window, SLOT(onStartUpdate()));
            window.updateHeader();
            window.show();
            window.delete_force_update_files();
            exitCode = app.exec();
            // Closed while the window and configuration still exist; both are destroyed at the end
            // of the block.
            logFile->close();
            shutdownProtobufLibrary();
        } else {
            qWarning() << "Failed to parse command line options, aborting";
            exitCode = 1;
        }
    }
    return exitCode;
}
