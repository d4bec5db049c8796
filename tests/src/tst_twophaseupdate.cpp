// Runs a whole two-phase update with the real program against releases made by mv3-release and served over HTTP.
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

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

bool runTool(const QStringList &arguments, QString *output)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(TestKeys::releaseTool(), arguments);
    const bool ok = tool.waitForFinished(300000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    *output = QString::fromLocal8Bit(tool.readAll());
    return ok;
}

} // namespace

class TestTwoPhaseUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void updatesInstallationToTheNewRelease();

private:
    QString path(const QString &sub) const { return m_root.filePath(sub); }
    void makeRelease(int release);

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
        QProcess::execute(QStringLiteral("objcopy"), {"--strip-debug", UPDATE_PROGRAM, stripped}) != 0)
        QVERIFY(QFile::copy(QStringLiteral(UPDATE_PROGRAM), stripped));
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
        // A pre-install command that records its arguments, and an optional post-install one that fails.
        const QString args = path(QStringLiteral("home/preinstall-args"));
        writeProgram(client + "/tools/migrate.sh",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(args) + "'\n");
        writeProgram(client + "/tools/tidy.sh", "#!/bin/sh\nexit 1\n");
        QVERIFY(writeTestFile(client + "/mv3-release.manifest", "preinstall tools/migrate.sh required dir=__MV3_DIR__\n"
                                                                "postinstall tools/tidy.sh optional\n"));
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
    QString output;
    QVERIFY2(runTool(QStringList{"build", "--version", "1", "--client", path("rel1/client"), "--updater",
                                 path("rel1/updater"), "--out", out} +
                         keys,
                     &output),
             qPrintable(output));
    QVERIFY2(runTool(QStringList{"build", "--version", "2", "--client", path("rel2/client"), "--updater",
                                 path("rel2/updater"), "--previous", path("rel1/client") + ":" + path("rel1/updater"),
                                 "--out", out} +
                         keys,
                     &output),
             qPrintable(output));
    // With the key the answer gets its signed channel statement, which an updater built with
    // MV3_CHANNEL_STATEMENT requires.
    QVERIFY2(
        runTool({"channels", "--stable", "2:3.0.2", "--key", TestKeys::privateKey(), "--out", path("www")}, &output),
        qPrintable(output));
}

void TestTwoPhaseUpdate::updatesInstallationToTheNewRelease()
{
    // Release 1 as installed; the manifest is the publisher's and never shipped.
    const QString install = path(QStringLiteral("install"));
    for (const char *sub : {"rel1/client", "rel1/updater"}) {
        QDirIterator it(path(QLatin1String(sub)), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            const QString to = install + "/" + QDir(path(QLatin1String(sub))).relativeFilePath(from);
            QDir().mkpath(QFileInfo(to).path());
            QVERIFY(QFile::copy(from, to));
        }
    }
    QVERIFY(writeTestFile(path("tmp/mv3_update_log"), QByteArray()));

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    // Both phases inherit the server's address through the test hooks.
    server.useAsUpdateServer();

    QProcess phaseOne;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("MV3_CONFIG_DIR"), path(QStringLiteral("config")) + "/");
    env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    // Any message box would be printed and left open: the update has failed then.
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("dialogpilot"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(DIALOG_PILOT_PLUGIN_PATH));
    phaseOne.setProcessEnvironment(env);
    phaseOne.setWorkingDirectory(install);
    phaseOne.setStandardOutputFile(path(QStringLiteral("pilot.txt")));
    phaseOne.setStandardInputFile(QProcess::nullDevice());
    phaseOne.start(install + "/update", QStringList());
    QVERIFY(phaseOne.waitForStarted(10000));
    const auto log = [this]() {
        QString all;
        for (const QString &name : QDir(path("tmp/morvane_update_log")).entryList(QDir::Files, QDir::Name))
            all += QString::fromLocal8Bit(readTestFile(path("tmp/morvane_update_log/") + name));
        return all + QString::fromUtf8(readTestFile(path("pilot.txt")));
    };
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

QTEST_GUILESS_MAIN(TestTwoPhaseUpdate)
#include "tst_twophaseupdate.moc"
