// Runs a whole two-phase update with the real program against releases made by mv3-release and served over HTTP.
#include "buildpaths.h"
#include "releasetoolrun.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "testprocesses.h"
#include "updatersession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// The build's compiled-in version server and update image address.

const QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                       QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

void writeProgram(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    writeTestFile(path, bytes);
    QFile::setPermissions(path, kExecutable);
}

// Relative path to content digest of every file below the given roots (later roots win).
QMap<QString, QByteArray> contents(const QStringList &roots)
{
    QMap<QString, QByteArray> map;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            map.insert(QDir(root).relativeFilePath(path),
                       QCryptographicHash::hash(readTestFile(path), QCryptographicHash::Sha512).toHex());
        }
    }
    return map;
}

// The updaters' log files of the session below base, then what the dialog pilot printed.
const auto sessionLog = UpdaterSession::log;

bool pilotShowedBox(const QString &base)
{
    return readTestFile(base + "/pilot.txt").contains("box\t");
}

} // namespace

class TestTwoPhaseUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void updatesInstallationToTheNewRelease();
    void faultEndsInOldOrNewRelease_data();
    void faultEndsInOldOrNewRelease();
    void restartQuestionIsAnsweredAfterTheSessionEnded();
    void closingEndsAHangingInstallCommand();
    void alphaChannelBesideTheUpdaterHoldsForBothPhases();
    void killedSecondPhaseIsContinued();

private:
    QString path(const QString &sub) const { return m_root.filePath(sub); }
    void makeRelease(int release);
    // Release 1 as installed below base + "/install"; the manifest is the publisher's and never shipped.
    void installReleaseOne(const QString &base);
    // The first phase, started in base + "/install" with its own temporary and settings folders.
    // Both phases read the dialog pilot's commands from the named file (a FIFO), or from nothing.
    void startUpdate(QProcess &phaseOne, const QString &base, const QStringList &extraEnvironment,
                     const QString &commands = QString());
    // Waits until the update ends with the started client or with an error box (either way nothing
    // changes the installation after that), then until no updater is left below base.
    void waitForClientOrBox(const QString &base, bool *boxShown);
    // Makes the input's file a FIFO and opens it, so commands reach the pilot as they are written.
    void makePilotInput(QFile &input);
    // Paths on the server of the second release's files whose names contain the text.
    QStringList servedPaths(const QString &part) const;

    QTemporaryDir m_root;
};

void TestTwoPhaseUpdate::makeRelease(int release)
{
    const QString client = path(QStringLiteral("rel%1/client").arg(release));
    const QString updater = path(QStringLiteral("rel%1/updater").arg(release));
    QVERIFY(QDir().mkpath(client + "/data") && QDir().mkpath(updater));
    // The updater is the real program, without its debug information when that can be had (it only
    // makes the releases slow to pack); the second release's carries a trailer the loader ignores.
    const QString stripped = path(QStringLiteral("update-stripped"));
    if (!QFile::exists(stripped) &&
        QProcess::execute(QStringLiteral("objcopy"), {"--strip-debug", BuildPaths::updateProgram(), stripped}) != 0)
        QVERIFY(QFile::copy(BuildPaths::updateProgram(), stripped));
    writeProgram(updater + "/update", readTestFile(stripped) + (release == 2 ? QByteArray("release 2 updater") : ""));
    // The client: a run script that says which release started, a library and data.
    const QString record = path(QStringLiteral("home/client-started"));
    writeProgram(client + "/mv3client_runscript.sh", "#!/bin/sh\necho release " + QByteArray::number(release) +
                                                         " >> '" + QFile::encodeName(record) + "'\n");
    writeProgram(client + "/lib/libmorvane.so.1", testPattern(40000, release));
    QByteArray levels = testPattern(200000, 7);
    if (release == 2)
        levels.replace(1000, 50, testPattern(50, 8));
    QVERIFY(writeTestFile(client + "/data/levels.dat", levels));
    QVERIFY(writeTestFile(client + (release == 1 ? "/data/retired.txt" : "/data/added.txt"), "x"));
    if (release == 2) {
        // A pre-install command that records its arguments, an optional post-install one that fails,
        // and a required post-install one; the fault tests make the required ones fail.
        const QString args = path(QStringLiteral("home/preinstall-args"));
        writeProgram(client + "/tools/migrate.sh",
                     "#!/bin/sh\n[ -z \"$MV3_TEST_FAIL_PREINSTALL\" ] || exit 1\nprintf '%s\\n' \"$@\" > '" +
                         QFile::encodeName(args) +
                         "'\n"
                         // Never ends, and leaves a grandchild; says who they are in the named file.
                         "[ -z \"$MV3_TEST_HANG_PREINSTALL\" ] || { sleep 100000 & echo $$ $! > "
                         "\"$MV3_TEST_HANG_PREINSTALL.part\"; mv \"$MV3_TEST_HANG_PREINSTALL.part\" "
                         "\"$MV3_TEST_HANG_PREINSTALL\"; wait; }\n");
        writeProgram(client + "/tools/tidy.sh", "#!/bin/sh\nexit 1\n");
        writeProgram(client + "/tools/check.sh", "#!/bin/sh\n[ -z \"$MV3_TEST_FAIL_POSTINSTALL\" ] || exit 1\n"
                                                 // 1010, as the system passes it on.
                                                 "[ -z \"$MV3_TEST_RESTART_POSTINSTALL\" ] || exit 242\n");
        QVERIFY(writeTestFile(client + "/mv3-release.manifest", "preinstall tools/migrate.sh required dir=__MV3_DIR__\n"
                                                                "postinstall tools/tidy.sh optional\n"
                                                                "postinstall tools/check.sh required\n"));
    }
}

void TestTwoPhaseUpdate::initTestCase()
{
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    for (const char *sub : {"install", "tmp", "config", "home", "www/updater-images/client"})
        QVERIFY(QDir().mkpath(path(QLatin1String(sub))));
    makeRelease(1);
    makeRelease(2);
    QString pub = TestKeys::privateKey();
    pub.replace(QRegularExpression(QStringLiteral("\\.key$")), QStringLiteral(".pub"));
    const QStringList keys{QStringLiteral("--key"), TestKeys::privateKey(), QStringLiteral("--pub"), pub};
    const QString out = path(QStringLiteral("www/updater-images/client"));
    const ReleaseToolRun first =
        ReleaseToolRun::run(QStringList{"build", "--version", "1", "--client", path("rel1/client"), "--updater",
                                        path("rel1/updater"), "--out", out} +
                            keys);
    QVERIFY2(first.exitCode == 0, first.err.constData());
    const ReleaseToolRun second = ReleaseToolRun::run(
        QStringList{"build", "--version", "2", "--client", path("rel2/client"), "--updater", path("rel2/updater"),
                    "--previous", path("rel1/client") + ":" + path("rel1/updater"), "--out", out} +
        keys);
    QVERIFY2(second.exitCode == 0, second.err.constData());
    // With the key the answer gets its signed channel statement, which an updater built with
    // MV3_CHANNEL_STATEMENT requires.
    const ReleaseToolRun channels =
        ReleaseToolRun::run({"channels", "--stable", "2:3.0.2", "--key", TestKeys::privateKey(), "--out", path("www")});
    QVERIFY2(channels.exitCode == 0, channels.err.constData());
}

void TestTwoPhaseUpdate::cleanup()
{
    // A test that failed halfway must not leave an updater running from files about to go.
    killProcessesRunningFrom(m_root.path());
}

void TestTwoPhaseUpdate::installReleaseOne(const QString &base)
{
    const QString install = base + "/install";
    for (const char *sub : {"install", "tmp", "config", "home"})
        QVERIFY(QDir().mkpath(base + "/" + QLatin1String(sub)));
    for (const char *sub : {"rel1/client", "rel1/updater"}) {
        QDirIterator it(path(QLatin1String(sub)), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            const QString to = install + "/" + QDir(path(QLatin1String(sub))).relativeFilePath(from);
            QDir().mkpath(QFileInfo(to).path());
            QVERIFY(QFile::copy(from, to));
        }
    }
    QVERIFY(writeTestFile(base + "/tmp/mv3_update_log", QByteArray()));
}

void TestTwoPhaseUpdate::startUpdate(QProcess &phaseOne, const QString &base, const QStringList &extraEnvironment,
                                     const QString &commands)
{
    QProcessEnvironment env = UpdaterSession::environment(base, BuildPaths::dialogPilotPluginPath());
    for (const QString &setting : extraEnvironment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    QVERIFY(UpdaterSession::startFirstPhase(phaseOne, base, env, commands));
}

void TestTwoPhaseUpdate::makePilotInput(QFile &input)
{
    QCOMPARE(::mkfifo(QFile::encodeName(input.fileName()).constData(), 0600), 0);
    QVERIFY(input.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
}

void TestTwoPhaseUpdate::waitForClientOrBox(const QString &base, bool *boxShown)
{
    QTRY_VERIFY2_WITH_TIMEOUT(readTestFile(path("home/client-started")) == "release 2\n" || pilotShowedBox(base),
                              qPrintable(sessionLog(base)), 90000);
    *boxShown = pilotShowedBox(base);
    if (*boxShown)
        killProcessesRunningFrom(base);
    QTRY_VERIFY_WITH_TIMEOUT(processesRunningFrom(base).isEmpty(), 30000);
}

void TestTwoPhaseUpdate::updatesInstallationToTheNewRelease()
{
    const QString install = path(QStringLiteral("install"));
    installReleaseOne(m_root.path());

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    // Both phases inherit the server's address through the test hooks.
    server.useAsUpdateServer();

    QProcess phaseOne;
    startUpdate(phaseOne, m_root.path(), {});
    const auto log = [this]() { return sessionLog(m_root.path()); };
    QTRY_VERIFY2_WITH_TIMEOUT(phaseOne.state() == QProcess::NotRunning, qPrintable(log()), 60000);
    QCOMPARE(phaseOne.exitCode(), 0);
    // The second phase runs detached; it ends by starting the new release's run script.
    QTRY_VERIFY2_WITH_TIMEOUT(readTestFile(path("home/client-started")) == "release 2\n", qPrintable(log()), 60000);
    // The session directory is the last thing the second phase removes.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(path("tmp")).entryList({"morvane_temp_*"}, QDir::Dirs).isEmpty(), 20000);

    const QString all = log();
    QVERIFY2(!all.contains(QStringLiteral("box\t")), qPrintable(all));
    QVERIFY(all.contains(QStringLiteral("onStartNewUpdater")));
    QVERIFY(all.contains(QStringLiteral("CLIENTUPDATE true")));
    // The optional post-install command failed, and the update went on.
    QVERIFY(all.contains(QStringLiteral("Process exit code: 1")));
    // Byte for byte the second release, the updater included; the retired file is gone.
    QMap<QString, QByteArray> expected = contents({path("rel2/client"), path("rel2/updater")});
    expected.remove(QStringLiteral("mv3-release.manifest"));
    QCOMPARE(contents({install}), expected);
    QCOMPARE(QString::fromUtf8(readTestFile(path("home/preinstall-args"))), "--dir=" + install + "\n");
    for (const char *program : {"update", "mv3client_runscript.sh", "lib/libmorvane.so.1"})
        QVERIFY2(QFileInfo(install + "/" + program).isExecutable(), program);
    // Built to require channel statements, the updater remembers what it installed and the newest
    // statement it accepted, in the player's settings folder; otherwise it writes nothing there.
    const QString history = path(QStringLiteral("config/update_history.ini"));
    QCOMPARE(QFileInfo::exists(history), bool(MV3_CHANNEL_STATEMENT));
    if (MV3_CHANNEL_STATEMENT) {
        QSettings settings(history, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("installed/stable")).toInt(), 2);
        QCOMPARE(settings.value(QStringLiteral("channel/last")).toString(), QStringLiteral("stable"));
        QVERIFY(settings.value(QStringLiteral("statement/newest")).toLongLong() > 0);
    }
}

QStringList TestTwoPhaseUpdate::servedPaths(const QString &part) const
{
    QStringList paths;
    const QDir version(path(QStringLiteral("www/updater-images/client/2")));
    QDirIterator it(version.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = version.relativeFilePath(it.next());
        if (relative.contains(part))
            paths << "/updater-images/client/2/" + relative;
    }
    return paths;
}

void TestTwoPhaseUpdate::faultEndsInOldOrNewRelease_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("served");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("endsNew");
    QTest::addColumn<QString>("text");

    const QString clientIni = QStringLiteral("mv3_client_linux_amd64.ini.sig");
    QTest::newRow("server down") << "down" << QString() << QStringList() << false
                                 << "Failed to query latest client\\nversion from update server.";
    QTest::newRow("404 for one payload") << "404"
                                         << "levels" << QStringList() << false << "Unable to download";
    // Without ranges every attempt starts the file again and gets no further than the first.
    QTest::newRow("connection dropped mid-file, every time, no ranges")
        << "drop, no ranges"
        << "levels" << QStringList() << false << "Unable to download";
    QTest::newRow("connection dropped mid-file, once") << "drop once"
                                                       << "levels" << QStringList() << true << "Downloading";
    // The transfer stalls until the program's own time-out, shortened for the test, restarts it.
    QTest::newRow("stalled transfer, once") << "stall once"
                                            << "levels" << QStringList{"MV3_TEST_STALL_TICKS=2"} << true << "timed out";
    QTest::newRow("tampered payload") << "tamper"
                                      << "levels" << QStringList() << false << "Signature check failed";
    QTest::newRow("wrong product ini signature")
        << "tamper" << clientIni << QStringList() << false << "Could not verify the product ini file. Aborting";
    // No file of the second phase may grow beyond 100 kB: the 200 kB data file cannot be written.
    QTest::newRow("full disk in the installation")
        << "none" << QString() << QStringList{"MV3_TEST_CLIENT_FSIZE=100000"} << false << "rolling back file updates";
    QTest::newRow("required pre-install command fails")
        << "none" << QString() << QStringList{"MV3_TEST_FAIL_PREINSTALL=1"} << false
        << "Failed to complete tools/migrate.sh, exit code: 1";
    QTest::newRow("required post-install command fails")
        << "none" << QString() << QStringList{"MV3_TEST_FAIL_POSTINSTALL=1"} << true
        << "The files of version 2 are installed, but a post-install command failed; the installation was not "
           "rolled back";
}

void TestTwoPhaseUpdate::faultEndsInOldOrNewRelease()
{
    QFETCH(QString, fault);
    QFETCH(QString, served);
    QFETCH(QStringList, environment);
    QFETCH(bool, endsNew);
    QFETCH(QString, text);

    const QString base = path("faults/" + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    installReleaseOne(base);
    const QString install = base + "/install";
    QFile::remove(path("home/client-started"));

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    server.useAsUpdateServer();
    const QStringList paths = served.isEmpty() ? QStringList() : servedPaths(served);
    QVERIFY2(served.isEmpty() || !paths.isEmpty(), qPrintable(served));
    for (const QString &at : paths) {
        TestHttpServer::Fault injected;
        if (fault == QLatin1String("404")) {
            injected.status = 404;
        } else if (fault.startsWith(QLatin1String("drop"))) {
            injected.closeAfterBytes = 100;
            injected.rangeAs200 = fault.endsWith(QLatin1String("no ranges"));
        } else if (fault.startsWith(QLatin1String("stall"))) {
            injected.stallAfterBytes = 100;
        } else if (fault == QLatin1String("tamper")) {
            QByteArray bytes = readTestFile(path("www") + at);
            bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x20);
            server.setBody(at, bytes);
            continue;
        }
        injected.times = fault.endsWith(QLatin1String("once")) ? 1 : -1;
        server.setFault(at, injected);
    }
    if (fault == QLatin1String("down"))
        server.stop();

    QProcess phaseOne;
    startUpdate(phaseOne, base, environment);
    bool boxShown = false;
    waitForClientOrBox(base, &boxShown);
    QTRY_VERIFY_WITH_TIMEOUT(phaseOne.state() == QProcess::NotRunning, 10000);

    const QString all = sessionLog(base);
    // The whole log says what happened instead; QVERIFY2 would cut it short.
    if (!all.contains(text))
        qInfo().noquote() << all;
    QVERIFY(all.contains(text));
    QMap<QString, QByteArray> expected = contents(endsNew ? QStringList{path("rel2/client"), path("rel2/updater")}
                                                          : QStringList{path("rel1/client"), path("rel1/updater")});
    expected.remove(QStringLiteral("mv3-release.manifest"));
    QMap<QString, QByteArray> installed = contents({install});
    // An update that failed, in either phase, keeps its session record for the next attempt.
    if (boxShown)
        installed.remove(QStringLiteral("update.ini"));
    QCOMPARE(installed, expected);
    // A failure is shown; a success starts the new client and no box.
    QCOMPARE(boxShown, !endsNew || fault == QLatin1String("none"));
}

void TestTwoPhaseUpdate::restartQuestionIsAnsweredAfterTheSessionEnded()
{
    const QString base = path(QStringLiteral("restart"));
    installReleaseOne(base);
    QFile::remove(path("home/client-started"));
    // The second phase inherits the first one's input, so its boxes can be answered too.
    const QString commands = base + "/commands";
    QFile pilotInput(commands);
    makePilotInput(pilotInput);

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    server.useAsUpdateServer();
    QProcess phaseOne;
    startUpdate(phaseOne, base, {QStringLiteral("MV3_TEST_RESTART_POSTINSTALL=1")}, commands);
    const auto log = [&base]() { return sessionLog(base); };
    // The last post-install command asks for a restart; the second phase waits for the answer.
    QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("box\tConfirm reboot\t")), qPrintable(log()), 90000);
    QVERIFY(!processesRunningFrom(base).isEmpty());
    // Answered once the session has ended: an answer while a command still runs would end it.
    QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("Details: Temporary files removed.")), qPrintable(log()),
                              90000);
    QVERIFY(pilotInput.write("press Yes\n") > 0);
    QTRY_VERIFY2_WITH_TIMEOUT(processesRunningFrom(base).isEmpty(), qPrintable(log()), 30000);

    const QString all = log();
    // The session ended as usual and then the program quit, without starting the old or new
    // client and without another box.
    QVERIFY2(all.contains(QStringLiteral("tools/check.sh completed sucessfully, reboot required")), qPrintable(all));
    QVERIFY2(all.contains(QStringLiteral("Update successfully finished")), qPrintable(all));
    QCOMPARE(all.count(QStringLiteral("box\t")), 1);
    QVERIFY(!QFile::exists(path("home/client-started")));
    QVERIFY(QFile::exists(base + "/tmp/mv3_force_update"));
    QVERIFY(QDir(base + "/tmp").entryList({"morvane_temp_*"}, QDir::Dirs).isEmpty());
    QMap<QString, QByteArray> expected = contents({path("rel2/client"), path("rel2/updater")});
    expected.remove(QStringLiteral("mv3-release.manifest"));
    QCOMPARE(contents({base + "/install"}), expected);
}

void TestTwoPhaseUpdate::closingEndsAHangingInstallCommand()
{
    const QString base = path(QStringLiteral("hang"));
    installReleaseOne(base);
    QFile::remove(path("home/client-started"));
    const QString pids = base + "/home/hanging";
    const QString commands = base + "/commands";
    QFile pilotInput(commands);
    makePilotInput(pilotInput);

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    server.useAsUpdateServer();
    QProcess phaseOne;
    startUpdate(phaseOne, base, {"MV3_TEST_HANG_PREINSTALL=" + pids}, commands);
    const auto log = [&base]() { return sessionLog(base); };
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(pids), qPrintable(log()), 90000);
    QList<qint64> group;
    for (const QByteArray &pid : readTestFile(pids).simplified().split(' '))
        group << pid.toLongLong();
    QCOMPARE(group.size(), 2);
    // Whatever fails below, nothing of the test stays running.
    const auto killGroup = qScopeGuard([&group] {
        for (qint64 pid : group)
            ::kill(pid_t(pid), SIGKILL);
    });

    // The player gives up on the update.
    QVERIFY(pilotInput.write("close\n") > 0);
    QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("box\tQuestion\t")), qPrintable(log()), 30000);
    QVERIFY(pilotInput.write("press Yes\n") > 0);
    QTRY_VERIFY2_WITH_TIMEOUT(processesRunningFrom(base).isEmpty(), qPrintable(log()), 30000);
    // The command and what it started are gone with it.
    const auto running = [](qint64 pid) {
        const QByteArray stat = readTestFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const int end = stat.lastIndexOf(')');
        return end >= 0 && stat.mid(end + 2, 1) != "Z";
    };
    QTRY_VERIFY_WITH_TIMEOUT(!running(group.at(0)) && !running(group.at(1)), 30000);

    const QString all = log();
    QVERIFY2(all.contains(QStringLiteral("Details: Cancelled tools/migrate.sh")), qPrintable(all));
    QVERIFY(!QFile::exists(path("home/client-started")));
    // Stopped before anything was installed.
    QMap<QString, QByteArray> installed = contents({base + "/install"});
    installed.remove(QStringLiteral("update.ini"));
    QCOMPARE(installed, contents({path("rel1/client"), path("rel1/updater")}));
}

void TestTwoPhaseUpdate::alphaChannelBesideTheUpdaterHoldsForBothPhases()
{
    const QString base = path(QStringLiteral("alpha"));
    installReleaseOne(base);
    QFile::remove(path("home/client-started"));
    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    server.useAsUpdateServer();
    // The alpha images are the only ones served; the stable address leads nowhere. The second
    // phase runs from the temporary directory, away from this file.
    const QString install = base + "/install";
    QVERIFY(writeTestFile(install + "/update.ini",
                          "[Channel]\nalpha=" + server.updateImageUrl().toUtf8() + "\nalphaRevno=2\n"));
    QProcess phaseOne;
    startUpdate(phaseOne, base, {"MV3_TEST_UPDATE_IMAGE_URL=" + server.baseUrl() + "/nowhere/"});
    bool boxShown = false;
    waitForClientOrBox(base, &boxShown);
    QVERIFY2(!boxShown, qPrintable(sessionLog(base)));
    // The copied settings do not keep the session directory alive.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(base + "/tmp").entryList({"morvane_temp_*"}, QDir::Dirs).isEmpty(), 20000);

    QMap<QString, QByteArray> installed = contents({install});
    QSettings settings(install + "/update.ini", QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("Channel/alpha")).toString(), server.updateImageUrl());
    QVERIFY(!settings.contains(QStringLiteral("current/version")));
    installed.remove(QStringLiteral("update.ini"));
    QMap<QString, QByteArray> expected = contents({path("rel2/client"), path("rel2/updater")});
    expected.remove(QStringLiteral("mv3-release.manifest"));
    QCOMPARE(installed, expected);
}

void TestTwoPhaseUpdate::killedSecondPhaseIsContinued()
{
    const QString base = path(QStringLiteral("killed"));
    installReleaseOne(base);
    QFile::remove(path("home/client-started"));
    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    server.useAsUpdateServer();

    QProcess first;
    startUpdate(first, base, {QStringLiteral("MV3_TEST_KILL_AT=2:1")});
    QTRY_VERIFY2_WITH_TIMEOUT(sessionLog(base).contains(QStringLiteral("Test kill at step 2 1")),
                              qPrintable(sessionLog(base)), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(processesRunningFrom(base).isEmpty(), 30000);
    const QStringList sessions = QDir(base + "/tmp").entryList({"morvane_temp_*"}, QDir::Dirs);
    QCOMPARE(sessions.size(), 1);

    // The player starts the updater again: it continues the killed session's folder.
    QProcess second;
    startUpdate(second, base, {});
    bool boxShown = false;
    waitForClientOrBox(base, &boxShown);
    const QString all = sessionLog(base);
    QVERIFY2(!boxShown, qPrintable(all));
    // Both runs, all four phases, worked in the one session folder.
    QSet<QString> folders;
    QRegularExpressionMatchIterator named = QRegularExpression(QStringLiteral("morvane_temp_\\d+")).globalMatch(all);
    while (named.hasNext())
        folders.insert(named.next().captured());
    QCOMPARE(folders, QSet<QString>{sessions.first()});
    QVERIFY2(!all.contains(QStringLiteral("Cleanup previous session")), qPrintable(all));
    QTRY_VERIFY_WITH_TIMEOUT(QDir(base + "/tmp").entryList({"morvane_temp_*"}, QDir::Dirs).isEmpty(), 20000);
    QMap<QString, QByteArray> expected = contents({path("rel2/client"), path("rel2/updater")});
    expected.remove(QStringLiteral("mv3-release.manifest"));
    QCOMPARE(contents({base + "/install"}), expected);
}

QTEST_GUILESS_MAIN(TestTwoPhaseUpdate)
#include "tst_twophaseupdate.moc"
