// Runs the real update program in a throw-away installation and checks exit codes, log, update.ini and notices.
#include "buildpaths.h"
#include "UpdateMessage.pb.h"
#include "channelstatement.h"
#include "container.h"
#include "sha512.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "testprocesses.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

// The version query path on the test server. requestCount on it tells how often a run asked for
// versions, and the signed statement is served at the same path with .statement appended.
const char versionPath[] = "/mv3-client-2";

// One channel of the server's answer: its name, numeric version and display string, each copied
// into a protobuf channel.
struct ChannelAnswer {
    const char *name;
    int number;
    const char *text;
};

// Builds a Versions message with license agreement 7 and one channel per entry. An empty list
// gives a message with no channels, which the "no channels at all" row uses.
QByteArray versionsMessage(std::initializer_list<ChannelAnswer> channels)
{
    com::morvane::update::Versions versions;
    versions.set_licenseagreementid(7);
    for (const ChannelAnswer &answer : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(answer.name);
        channel->set_version_number(answer.number);
        channel->set_version_string(answer.text);
    }
    const std::string bytes = versions.SerializeAsString();
    // The bytes are copied with an explicit size, so zero bytes inside the serialized message
    // survive.
    return QByteArray(bytes.data(), int(bytes.size()));
}

// The channel statement for an answer, signed with the build's test key: an updater built to
// require statements finds one beside every answer these tests serve.
QByteArray signedStatement(const QByteArray &answer)
{
    // The statement is valid from now for seven days: 7 × 86400 = 604800 seconds.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray signedPart = ChannelStatement::signedPart(answer, now, now + 7 * 86400);
    // TestKeys::sign takes a path, and the signature is read back from that path plus .sig. Any
    // failure returns an empty array, which serveVersions turns into a test failure.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("statement"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(signedPart) != signedPart.size())
        return QByteArray();
    file.close();
    QFile signature(path + QStringLiteral(".sig"));
    if (!TestKeys::sign(path) || !signature.open(QIODevice::ReadOnly))
        return QByteArray();
    return ChannelStatement::compose(signedPart, {signature.readAll()});
}

// A failed open returns only from this helper and records the failure. Permissions are set after
// close, and an empty set keeps the default ones.
void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions = {})
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
    file.close();
    if (permissions)
        file.setPermissions(permissions);
}

// A script that records its arguments and working directory, standing in for the next program.
QByteArray recorderScript(const QString &recordPath)
{
    // The output is redirected with >, so a later run replaces the record. The path is quoted with
    // single quotes inside the script, so it must not contain one. The first line written is the
    // working directory, then one argument per line.
    return "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + recordPath.toUtf8() + "'\n";
}

// With these permissions the owner can rewrite the file and everyone can read and run it, as the
// copied program and recorder scripts need.
const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// One installation with its own configuration, home and temporary directories.
class Installation
{
public:
    // Lays out install, config, home and tmp under one temporary root. It copies the built update
    // program into install and turns logging on. UpdateRun later points the child's configuration,
    // home and temporary directories at these.
    Installation()
    {
        for (const char *sub : {"install", "config", "home", "tmp"})
            QDir(m_root.path()).mkpath(QLatin1String(sub));
        QFile::copy(BuildPaths::updateProgram(), program());
        QFile(program()).setPermissions(executable);
        // Logging is on by default so cases can read the log. logLinesFollowFormatAndNeedMarker
        // turns it off to show the marker is needed.
        enableLog(true);
        // The client's run script: started once the second phase has ended.
        writeFile(installDir() + QStringLiteral("/mv3client_runscript.sh"), recorderScript(clientStarted()),
                  executable);
    }

    // A test that fails or ends early must not leave an updater running from files about to go.
    ~Installation() { killProcessesRunningFrom(root()); }
    // An Installation owns its directory tree and the processes run from it, so it is not copied.
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    QString root() const { return m_root.path(); }
    QString path(const char *sub) const { return root() + QLatin1Char('/') + QLatin1String(sub); }
    QString installDir() const { return path("install"); }
    QString tmpDir() const { return path("tmp"); }
    QString program() const { return installDir() + QStringLiteral("/update"); }
    // The record file sits beside the program in install.
    QString updateIni() const { return installDir() + QStringLiteral("/update.ini"); }
    // The run script writes this file when the client would start. endBothPhases waits until it is
    // non-empty.
    QString clientStarted() const { return path("home") + QStringLiteral("/client-started"); }

    // logLinesFollowFormatAndNeedMarker shows that no log directory appears without this marker
    // file in the updater's temporary directory. An empty file is enough.
    void enableLog(bool on)
    {
        const QString marker = tmpDir() + QStringLiteral("/mv3_update_log");
        if (on)
            writeFile(marker, QByteArray());
        else
            QFile::remove(marker);
    }

    // Log names carry a date and time, for example update__2000-01-01__12_00_00.log, so sorting by
    // name puts them in time order.
    QStringList logFiles() const
    {
        return QDir(tmpDir() + QStringLiteral("/morvane_update_log")).entryList(QDir::Files, QDir::Name);
    }

    // Concatenates every log file in name order, so first-phase lines come before second-phase
    // ones. Files that cannot be opened are skipped.
    QString log() const
    {
        QString all;
        for (const QString &name : logFiles()) {
            QFile file(tmpDir() + QStringLiteral("/morvane_update_log/") + name);
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromLocal8Bit(file.readAll());
        }
        return all;
    }

private:
    // The destructor body kills the processes first, and only then is this member destroyed and
    // the tree removed.
    QTemporaryDir m_root;
};

// The update program as a child process, with the dialog pilot plugin answering its boxes.
class UpdateRun
{
public:
    // Runs on the offscreen platform, so no display is needed. It uses the C locale, so messages
    // are untranslated, and loads the dialogpilot generic plugin from the build's plugin path.
    // program defaults to the installed copy, and the working directory is always install.
    explicit UpdateRun(const Installation &installation, const QString &program = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("MV3_CONFIG_DIR"), installation.path("config"));
        env.insert(QStringLiteral("HOME"), installation.path("home"));
        env.insert(QStringLiteral("TMPDIR"), installation.tmpDir());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("dialogpilot"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), BuildPaths::dialogPilotPluginPath());
        m_process.setProcessEnvironment(env);
        m_process.setProgram(program.isEmpty() ? installation.program() : program);
        m_process.setWorkingDirectory(installation.installDir());
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Standard output, where the pilot prints its lines, is gathered as it arrives. Standard
        // error stays in the process buffer for cases that read it directly.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this]() { m_output += m_process.readAllStandardOutput(); });
    }

    // A child that is still running is killed and waited for up to five seconds, so it does not
    // outlive its case.
    ~UpdateRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Call this before start; the new environment only applies to the next start.
    void setEnvironment(const QString &name, const QString &value)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert(name, value);
        m_process.setProcessEnvironment(env);
    }

    void start(const QStringList &arguments)
    {
        m_process.setArguments(arguments);
        m_process.start();
    }

    bool waitStarted() { return m_process.waitForStarted(10000); }

    // Lines the dialog pilot printed so far.
    QStringList lines() const { return QString::fromUtf8(m_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    // Matches a whole line exactly, so a partial text never matches.
    bool hasLine(const QString &line) const { return lines().contains(line); }

    // Sends one line to the child's standard input. The pilot answers commands such as "ping x"
    // with "pong\tx".
    void command(const QByteArray &text) { m_process.write(text + '\n'); }

    bool finished() const { return m_process.state() == QProcess::NotRunning; }
    // A crash or kill gives -1, so it never equals an expected 0, 1 or 2.
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }

    // Public so that cases can change the environment after construction or read standard error
    // themselves.
    QProcess m_process;

private:
    QByteArray m_output;
};

// Signs the product ini and serves it, packed and with its signature, for each version.
bool publishProductIni(const QString &root, const char *name, const QByteArray &ini,
                       std::initializer_list<int> versions)
{
    // The plain ini gets its own temporary directory, so its signature lands beside it as
    // name.sig. The ini is signed once and then published for each version under
    // updater-images/client/<version>/, packed as <name>._lzma2_.
    QTemporaryDir plainDir;
    const QString plain = plainDir.filePath(QLatin1String(name));
    QFile file(plain);
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
        return false;
    file.close();
    if (!TestKeys::sign(plain))
        return false;
    for (int version : versions) {
        const QString dir = root + QStringLiteral("/updater-images/client/%1/").arg(version);
        const QString served = dir + QLatin1String(name);
        // QFile::copy does not overwrite an existing file, so a signature from an earlier publish
        // is removed first.
        QFile::remove(served + ".sig");
        // Creating the directory, copying the signature or packing can each fail; any failure
        // returns false, which callers check with QVERIFY.
        if (!QDir().mkpath(dir) || !QFile::copy(plain + ".sig", served + ".sig") ||
            !mvpatch::PackContainerFile(QFile::encodeName(plain).toStdString(),
                                        QFile::encodeName(served + "._lzma2_").toStdString(), false))
            return false;
    }
    return true;
}

QString boxLine(const QString &title, QString text)
{
    // This is the line the pilot prints for a message box. Newlines in the text become a backslash
    // and n, so the title "Error" with text "a", newline, "b" gives box, tab, Error, tab, a\nb.
    return QStringLiteral("box\t") + title + QLatin1Char('\t') + text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
}

} // namespace

// Each case gets a new test server serving the product inis published once in initTestCase. Each
// Installation and UpdateRun cleans up its own directories and processes when it leaves scope.
class tst_UpdateProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandLineForms_data();
    void commandLineForms();
    void invalidCommandLineVersionShowsBoxAndExitsOne();
    void translationsBesideProgramAreUsed();
    void versionServerFailure_data();
    void versionServerFailure();
    void serverAnswerRejected_data();
    void serverAnswerRejected();
    void invalidProxyIsFatalWithExitTwo();
    void unwritableInstallationReportsWritePermission_data();
    void unwritableInstallationReportsWritePermission();
    void continuedSessionStartsOnlyTheCheckedUpdater();
    void secondPhaseRemovesSessionAndStartsClientRunScript();
    void lateVersionAnswerStartsUpdateOnReady();
    void secondInstanceExitsAndFirstComesToFront();
    void unguardedRunIsRefused();
    void staleSocketFileDoesNotBlock();
    void leftoversRemovedAtStart();
    void logLinesFollowFormatAndNeedMarker();
    void newUpdaterThatCannotBeStartedIsFatal_data();
    void newUpdaterThatCannotBeStartedIsFatal();

private:
    // Waits for the program to end by itself; answers nothing.
    void waitForExit(UpdateRun &run, int timeoutMs = 20000);
    void waitForBox(UpdateRun &run, const QString &title, const QString &text, int timeoutMs = 20000);
    // The first phase ends by itself and starts the new updater, which updates the client and
    // starts its run script; that start is the end of the whole update.
    void endBothPhases(UpdateRun &run, const Installation &installation);
    // The version answer and its signed channel statement.
    void serveVersions(const QByteArray &answer);

    // versionServerFailure resets this early to leave the updater with no server to reach.
    std::unique_ptr<TestHttpServer> m_server;
    // Signed product inis of both phases whose one file, the updater, is installed already.
    QTemporaryDir m_served;
    // That file's line in a product ini.
    QByteArray m_updaterLine;
};

// Without a private key nothing can be signed, so the whole class is skipped.
void tst_UpdateProgram::initTestCase()
{
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    QFile program(BuildPaths::updateProgram());
    QVERIFY(program.open(QIODevice::ReadOnly));
    const QByteArray bytes = program.readAll();
    // The line is update=<sha512 hex>::<size> of the built program. The published inis describe a
    // file that is already installed, so the plan downloads nothing.
    m_updaterLine = "update=" + Sha512::hashHex(bytes).toUtf8() + "::" + QByteArray::number(bytes.size()) + "\n";
    // Both product inis are published for every version a case uses: 3, 41, 55, 77 and 123.
    for (const char *name : {"update_linux_amd64.ini", "mv3_client_linux_amd64.ini"})
        QVERIFY(publishProductIni(m_served.path(), name, "[bin]\n" + m_updaterLine, {3, 41, 55, 77, 123}));
}

void tst_UpdateProgram::init()
{
    // A new server for each case, so its faults and request counts from the previous case are
    // gone.
    m_server.reset(new TestHttpServer);
    QVERIFY(m_server->start());
    m_server->useAsUpdateServer();
    m_server->setRoot(m_served.path());
}

void tst_UpdateProgram::cleanup()
{
    m_server.reset();
}

// The answer is served at versionPath, and its signed statement at versionPath plus .statement. An
// empty statement means signing failed.
void tst_UpdateProgram::serveVersions(const QByteArray &answer)
{
    m_server->setBody(QLatin1String(versionPath), answer);
    const QByteArray statement = signedStatement(answer);
    QVERIFY(!statement.isEmpty());
    m_server->setBody(QLatin1String(versionPath) + QStringLiteral(".statement"), statement);
}

void tst_UpdateProgram::waitForExit(UpdateRun &run, int timeoutMs)
{
    // QTRY polls while processing events, which also lets readyReadStandardOutput collect the
    // pilot's output.
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), timeoutMs);
}

void tst_UpdateProgram::waitForBox(UpdateRun &run, const QString &title, const QString &text, int timeoutMs)
{
    const QString expected = boxLine(title, text);
    // On timeout the message shows every pilot line so far, joined by |.
    QTRY_VERIFY2_WITH_TIMEOUT(run.hasLine(expected), qPrintable(run.lines().join(QLatin1Char('|'))), timeoutMs);
}

// The waits come in order. First the first phase exits. Then the run script writes its record,
// within 60 s. Finally no process runs from the installation, within 30 s. A failure prints the
// log.
void tst_UpdateProgram::endBothPhases(UpdateRun &run, const Installation &installation)
{
    waitForExit(run);
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(installation.clientStarted()).size() > 0, qPrintable(installation.log()),
                              60000);
    // The detached second phase ends after starting the client.
    QTRY_VERIFY2_WITH_TIMEOUT(processesRunningFrom(installation.root()).isEmpty(), qPrintable(installation.log()),
                              30000);
}

// expectedQueries is how often the version path is asked; forms that give type and version skip
// the query. Queried forms take version 41, the served stable channel. formLine is the log text
// showing which form was parsed.
void tst_UpdateProgram::commandLineForms_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expectedQueries");
    QTest::addColumn<QString>("expectedType");
    QTest::addColumn<int>("expectedVersion");
    QTest::addColumn<QString>("formLine");

    QTest::newRow("no arguments") << QStringList() << 1 << "update_linux_amd64" << 41 << "Empty cmdline params";
    QTest::newRow("--nouser alone") << QStringList{"--nouser"} << 1 << "update_linux_amd64" << 41
                                    << "CLIENTUPDATE false";
    QTest::newRow("--nouser with type and version") << QStringList{"--nouser", "update_linux_amd64", "77", "#"} << 0
                                                    << "update_linux_amd64" << 77 << "CLIENTUPDATE false";
    QTest::newRow("type and version") << QStringList{"update_linux_amd64", "55"} << 0 << "update_linux_amd64" << 55
                                      << "parseCommandLineOptions";
    // Three unknown arguments are treated like no arguments: one query and version 41.
    QTest::newRow("other form") << QStringList{"a", "b", "c"} << 1 << "update_linux_amd64" << 41
                                << "Empty cmdline params";
}

// Every first-phase form ends the same way: record written, product ini fetched and compiled,
// the new updater built and started for the second phase, which starts the client.
void tst_UpdateProgram::commandLineForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expectedQueries);
    QFETCH(QString, expectedType);
    QFETCH(int, expectedVersion);
    QFETCH(QString, formLine);

    // Beta 42 is served as well, but no channel setting selects it, so the queried forms expect
    // stable 41.
    serveVersions(versionsMessage({{"stable", 41, "4.1"}, {"beta", 42, "4.2b"}}));
    Installation installation;
    UpdateRun run(installation);
    run.start(arguments);
    endBothPhases(run, installation);
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(m_server->requestCount(QLatin1String(versionPath)), expectedQueries);

    const QString log = installation.log();
    QVERIFY2(log.contains(formLine), qPrintable(log));
    // Once per phase.
    QCOMPARE(log.count(QStringLiteral("Update engine initialized")), 2);
    // The record holds the version the form gave: 77 or 55 from the command line, 41 from the
    // server.
    QVERIFY(log.contains(QStringLiteral("modify \"%1\" %2").arg(installation.updateIni()).arg(expectedVersion)));
    QVERIFY(log.contains(QStringLiteral("\"%1\"").arg(expectedType)));
    // The product ini lists only the update program with the hash of the installed one, so nothing
    // is downloaded or replaced.
    QVERIFY(log.contains(QStringLiteral("Plan: 0 downloads, 0 replacements,")));
    QVERIFY(log.contains(QStringLiteral("onStartNewUpdater")));
    QVERIFY(log.contains(QStringLiteral("CLIENTUPDATE true")));
    // The first phase took its record away; the second removed the session with its own.
    QVERIFY(!QFile::exists(installation.updateIni()));
    // The second phase runs detached from the test, so its removal of the session directory is
    // polled for.
    QTRY_VERIFY_WITH_TIMEOUT(
        QDir(installation.tmpDir()).entryList({QStringLiteral("morvane_temp_*")}, QDir::AllEntries).isEmpty(), 30000);
}

// The version argument is parsed before any request. The error box has to be answered before the
// program exits with 1.
void tst_UpdateProgram::invalidCommandLineVersionShowsBoxAndExitsOne()
{
    Installation installation;
    UpdateRun run(installation);
    run.start({QStringLiteral("client_linux_amd64"), QStringLiteral("abc")});
    waitForBox(run, QStringLiteral("Error"), QStringLiteral("Invalid version nr (abc)"));
    run.command("press Ok");
    waitForExit(run);
    QCOMPARE(run.exitCode(), 1);
    QVERIFY(installation.log().contains(QStringLiteral("Failed to parse command line options, aborting")));
    QVERIFY(installation.log().contains(QStringLiteral("Fatal configuration error: \"Invalid version nr (abc)\"")));
    // No request of any kind reached the server.
    QCOMPARE(m_server->totalRequestCount(), 0);
    // The window was never shown.
    QVERIFY(!run.hasLine(QStringLiteral("activated\tMainWindow")));
}

// A German catalogue beside the installed program makes the same error appear in German.
void tst_UpdateProgram::translationsBesideProgramAreUsed()
{
    Installation installation;
    const QString translations = installation.installDir() + QStringLiteral("/translations");
    QVERIFY(QDir().mkpath(translations));
    QVERIFY(QFile::copy(QFileInfo(BuildPaths::updateProgram()).absolutePath() +
                            QStringLiteral("/translations/update_de.qm"),
                        translations + QStringLiteral("/update_de.qm")));
    UpdateRun run(installation);
    run.setEnvironment(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    // LC_ALL is set too, because a value inherited from the test's environment would override
    // LANG.
    run.setEnvironment(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    run.start({QStringLiteral("client_linux_amd64"), QStringLiteral("abc")});
    waitForBox(run, QStringLiteral("Fehler"), QStringLiteral("Ungültige Versionsnummer (abc)"));
    run.command("press Ok");
    waitForExit(run);
    QCOMPARE(run.exitCode(), 1);
}

// Each row is one way the version query fails. All rows must end in the same error box and leave
// no record.
void tst_UpdateProgram::versionServerFailure_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("unreachable") << "unreachable";
    QTest::newRow("404") << "404";
    QTest::newRow("redirect") << "redirect";
    QTest::newRow("empty body") << "empty";
    QTest::newRow("required field missing") << "partial";
    QTest::newRow("garbage") << "garbage";
}

void tst_UpdateProgram::versionServerFailure()
{
    QFETCH(QString, failure);
    const QString path = QLatin1String(versionPath);
    if (failure == QLatin1String("unreachable")) {
        // With the server gone, nothing answers the query.
        m_server.reset();
    } else if (failure == QLatin1String("404")) {
        TestHttpServer::Fault fault;
        fault.status = 404;
        m_server->setFault(path, fault);
    } else if (failure == QLatin1String("redirect")) {
        // The redirect target holds a valid answer, yet the case expects the query error, so a
        // redirect counts as a failure.
        m_server->setBody(QStringLiteral("/elsewhere"), versionsMessage({{"stable", 41, "4.1"}}));
        TestHttpServer::Fault fault;
        fault.redirectTo = QStringLiteral("/elsewhere");
        m_server->setFault(path, fault);
    } else if (failure == QLatin1String("empty")) {
        serveVersions(QByteArray());
    } else if (failure == QLatin1String("partial")) {
        // A complete "stable" channel and a "beta" channel without its version string.
        com::morvane::update::Versions versions;
        versions.set_licenseagreementid(1);
        auto *stable = versions.add_channels();
        stable->set_name("stable");
        stable->set_version_number(41);
        stable->set_version_string("4.1");
        auto *beta = versions.add_channels();
        beta->set_name("beta");
        beta->set_version_number(42);
        // SerializePartialAsString does not check required fields, so the message can be built
        // without beta's version string.
        const std::string bytes = versions.SerializePartialAsString();
        serveVersions(QByteArray(bytes.data(), int(bytes.size())));
    } else {
        // 17 is the byte count: four 0xff bytes plus the 13 characters of " not protobuf".
        serveVersions(QByteArray("\xff\xff\xff\xff not protobuf", 17));
    }

    Installation installation;
    UpdateRun run(installation);
    run.start({});
    waitForBox(run, QStringLiteral("Error"),
               QStringLiteral("Failed to query latest client\nversion from update server."));
    // Abort after a failed query ends the program with exit code 0, before the engine starts.
    run.command("press Abort");
    waitForExit(run);
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(!QFile::exists(installation.updateIni()));
    QVERIFY(!installation.log().contains(QStringLiteral("Update engine initialized")));
}

// channelIni goes to the config directory's update.ini and chooses the channel. expectedBox is the
// text of the error box.
void tst_UpdateProgram::serverAnswerRejected_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("channelIni");
    QTest::addColumn<QString>("expectedBox");

    // The setting asks for alpha, which the answer does not contain.
    QTest::newRow("channel missing") << versionsMessage({{"stable", 41, "4.1"}, {"beta", 42, "4.2"}})
                                     << "[Channel]\nalpha=http://alpha.invalid/alpha\n"
                                     << "Update server returned no version";
    QTest::newRow("no channels at all") << versionsMessage({}) << QString()
                                        << "Failed to query latest client\nversion from update server.";
    // The version -1 is shown as 4294967295, that is 2^32 − 1, its unsigned 32-bit form.
    QTest::newRow("version -1") << versionsMessage({{"stable", -1, "broken"}}) << QString()
                                << "Update server returned invalid version nr (4294967295)";
    // Beside beta=false, the capitalised Beta=true selects beta, whose version 0 is then rejected.
    QTest::newRow("beta via capitalised key, empty version")
        << versionsMessage({{"stable", 41, "4.1"}, {"beta", 0, ""}}) << "[Channel]\nbeta=false\nBeta=true\n"
        << "Update server returned invalid version nr (0)";
    // -7 is shown as 4294967289 = 2^32 − 7.
    QTest::newRow("alpha without revision asks for the alpha channel")
        << versionsMessage({{"stable", 41, "4.1"}, {"alpha", -7, "x"}})
        << "[Channel]\nalpha=http://alpha.invalid/alpha\nalphaRevno=0\n"
        << "Update server returned invalid version nr (4294967289)";
}

void tst_UpdateProgram::serverAnswerRejected()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, channelIni);
    QFETCH(QString, expectedBox);

    serveVersions(answer);
    Installation installation;
    if (!channelIni.isEmpty())
        writeFile(installation.path("config") + QStringLiteral("/update.ini"), channelIni.toUtf8());
    UpdateRun run(installation);
    run.start({});
    waitForBox(run, QStringLiteral("Error"), expectedBox);
    // Only a failed query offers Abort and exits 0. Any other rejected answer is a fatal
    // configuration error: it is answered with Ok and exits 1.
    const bool queryFailed = expectedBox.startsWith(QLatin1String("Failed to query"));
    run.command(queryFailed ? "press Abort" : "press Ok");
    waitForExit(run);
    QCOMPARE(run.exitCode(), queryFailed ? 0 : 1);
    QVERIFY(!QFile::exists(installation.updateIni()));
    QVERIFY(installation.log().contains(queryFailed
                                            ? QStringLiteral("Failed to query latest client version from update server")
                                            : QStringLiteral("Fatal configuration error: \"%1\"").arg(expectedBox)));
}

void tst_UpdateProgram::invalidProxyIsFatalWithExitTwo()
{
    Installation installation;
    // The proxy is read from the record file's [update] group.
    writeFile(installation.updateIni(), "[update]\nproxy=\"http://:bad host:x/\"\n");
    UpdateRun run(installation);
    run.start({QStringLiteral("update_linux_amd64"), QStringLiteral("5")});
    waitForBox(run, QStringLiteral("Error"), QStringLiteral("'http://:bad host:x/' is an invalid proxy specification"));
    run.command("press Ok");
    waitForExit(run);
    // A bad proxy is fatal with exit code 2, unlike the configuration errors that exit 1.
    QCOMPARE(run.exitCode(), 2);
    // The engine never started a session with the proxy left unset.
    QVERIFY(!installation.log().contains(QStringLiteral("Update engine initialized")));
}

void tst_UpdateProgram::unwritableInstallationReportsWritePermission_data()
{
    QTest::addColumn<bool>("readOnlyDirectory");
    // A directory where the record belongs cannot be written, even by root.
    QTest::newRow("record path is a directory") << false;
    QTest::newRow("read-only installation") << true;
}

void tst_UpdateProgram::unwritableInstallationReportsWritePermission()
{
    QFETCH(bool, readOnlyDirectory);
    // Root ignores directory permission bits, so the read-only case could not fail when run as
    // root.
    if (readOnlyDirectory && ::geteuid() == 0)
        QSKIP("root writes into read-only directories");
    Installation installation;
    if (readOnlyDirectory)
        QVERIFY(QFile(installation.installDir()).setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    else
        QVERIFY(QDir().mkdir(installation.updateIni()));
    UpdateRun run(installation);
    run.start({QStringLiteral("update_linux_amd64"), QStringLiteral("5")});
    waitForBox(run, QStringLiteral("Error"),
               QStringLiteral("Failed to write update.ini. The updater does not seem to have the required write "
                              "permissions."));
    run.command("press Ok");
    // The window stays open after an engine error; closing it ends the program normally.
    QTRY_VERIFY_WITH_TIMEOUT(run.hasLine(QStringLiteral("pressed\tOk")), 20000);
    // The pong shows the program still answers after the box is gone, and finished() confirms it
    // has not exited.
    run.command("ping after-error");
    QTRY_VERIFY2_WITH_TIMEOUT(run.hasLine(QStringLiteral("pong\tafter-error")),
                              qPrintable(run.lines().join(QLatin1Char('|'))), 20000);
    QVERIFY(!run.finished());
    run.command("close");
    waitForExit(run);
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(installation.log().contains(QStringLiteral("Failed to write to update.ini")));
    // Write permission is given back so the temporary root can be removed.
    QFile(installation.installDir()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // No session was recorded, so none of its directory is left.
    QCOMPARE(QDir(installation.tmpDir()).entryList({QStringLiteral("morvane_temp_*")}, QDir::AllEntries),
             QStringList());
}

// A continued session starts the new updater from the session directory, but only the one the
// plan checked: a program planted there is replaced before anything is started.
void tst_UpdateProgram::continuedSessionStartsOnlyTheCheckedUpdater()
{
    Installation installation;
    // A session directory under the updater's temporary path, named in the form the updater gives
    // its own.
    const QString sessionDir = installation.tmpDir() + QStringLiteral("/morvane_temp_3");
    QVERIFY(QDir().mkpath(sessionDir));
    // A session directory the updater made is private; only such a one is continued.
    QVERIFY(QFile::setPermissions(sessionDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString record = installation.path("home") + QStringLiteral("/new-updater-args");
    // If this recorder ever ran, record would exist. The case expects the checked program to
    // replace it before anything starts.
    writeFile(sessionDir + QStringLiteral("/update"), recorderScript(record), executable);
    // A record naming this session as dir makes the run continue it instead of making a new one.
    writeFile(installation.updateIni(), "[current]\nversion=41\ndir=" + sessionDir.toUtf8() +
                                            "\nmv3dir=" + installation.installDir().toUtf8() +
                                            "\ntype=update_linux_amd64\n[update]\nstreams=2\n");
    serveVersions(versionsMessage({{"stable", 41, "4.1.0"}}));

    UpdateRun run(installation);
    run.start({});
    endBothPhases(run, installation);
    QCOMPARE(run.exitCode(), 0);
    const QString log = installation.log();
    QVERIFY2(log.contains(QStringLiteral("Continuing previous session")), qPrintable(log));
    // No other session was made.
    QStringList sessions = QDir(installation.tmpDir()).entryList({QStringLiteral("morvane_temp_*")}, QDir::AllEntries);
    sessions.removeAll(QStringLiteral("morvane_temp_3"));
    QCOMPARE(sessions, QStringList());
    QVERIFY(log.contains(QStringLiteral("onStartNewUpdater")));
    // The new updater is started from the session with --clientupdate, the client type, version 41
    // and the server's version string 4.1.0.
    QVERIFY(log.contains(QStringLiteral("startClientUpdater \"%1\" (\"--clientupdate\", \"client_linux_amd64\", "
                                        "\"41\", \"4.1.0\")")
                             .arg(sessionDir)));
    QVERIFY(!QFile::exists(record));
    // The session directory is removed once the second phase has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(sessionDir), 30000);
}

void tst_UpdateProgram::secondPhaseRemovesSessionAndStartsClientRunScript()
{
    Installation installation;
    const QString sessionDir = installation.tmpDir() + QStringLiteral("/morvane_temp_0");
    // A nested folder with a file checks that the session is removed with its contents.
    QVERIFY(QDir().mkpath(sessionDir + QStringLiteral("/sub")));
    QVERIFY(QFile::setPermissions(sessionDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    writeFile(sessionDir + QStringLiteral("/sub/payload"), "x");
    // The second phase runs from the session directory, with the record copied there.
    const QString program = sessionDir + QStringLiteral("/update");
    QVERIFY(QFile::copy(installation.program(), program));
    QFile(program).setPermissions(executable);
    writeFile(sessionDir + QStringLiteral("/update.ini"), "[current]\nversion=123\ndir=" + sessionDir.toUtf8() +
                                                              "\nmv3dir=" + installation.installDir().toUtf8() +
                                                              "\ntype=client_linux_amd64\n");
    const QString record = installation.path("home") + QStringLiteral("/client-started");
    writeFile(installation.installDir() + QStringLiteral("/mv3client_runscript.sh"), recorderScript(record),
              executable);
    // Second phase keeps the client's notice files.
    writeFile(installation.tmpDir() + QStringLiteral("/mv3_force_update_check"), QByteArray());

    // The program runs from the session copy, the same way the first phase starts the second.
    UpdateRun run(installation, program);
    run.start({QStringLiteral("--clientupdate"), QStringLiteral("client_linux_amd64"), QStringLiteral("123"),
               QStringLiteral("#")});
    waitForExit(run);
    QCOMPARE(run.exitCode(), 0);
    // The version comes from the command line; only the product ini is fetched.
    QCOMPARE(m_server->requestCount(QLatin1String(versionPath)), 0);
    const QString log = installation.log();
    QVERIFY2(log.contains(QStringLiteral("CLIENTUPDATE true")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("Continuing previous session")));
    QVERIFY(log.contains(QStringLiteral("Plan: 0 downloads, 0 replacements,")));
    QVERIFY(!QFileInfo::exists(sessionDir));
    // The force-update notice in the temporary directory must survive the second phase.
    QVERIFY(QFile::exists(installation.tmpDir() + QStringLiteral("/mv3_force_update_check")));

    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(record).size() > 0, 30000);
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The record holds only the working directory, install, so the run script was started there
    // with no arguments.
    QCOMPARE(QString::fromUtf8(file.readAll()).trimmed(), installation.installDir());
}

void tst_UpdateProgram::lateVersionAnswerStartsUpdateOnReady()
{
    TestHttpServer::Fault slow;
    // The answer arrives 3 s late. The log must show one refused start and then the engine
    // starting after it, which proves the start waits for the configuration.
    slow.delayMs = 3000;
    m_server->setFault(QLatin1String(versionPath), slow);
    serveVersions(versionsMessage({{"stable", 41, "4.1"}}));
    Installation installation;
    UpdateRun run(installation);
    run.start({});
    endBothPhases(run, installation);
    QCOMPARE(run.exitCode(), 0);
    const QString log = installation.log();
    const int refused = log.indexOf(QStringLiteral("Aborting start update, configuration not yet ready"));
    const int started = log.indexOf(QStringLiteral("Update engine initialized"));
    QVERIFY2(refused >= 0 && started > refused, qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("Update engine initialized")), 2);
}

void tst_UpdateProgram::secondInstanceExitsAndFirstComesToFront()
{
    // The first instance waits for a version server that never answers.
    TestHttpServer::Fault stall;
    stall.delayMs = 60000;
    m_server->setFault(QLatin1String(versionPath), stall);
    Installation installation;
    UpdateRun first(installation);
    first.start({});
    // One request shows the first instance got past its guard and is now stalled on the query.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(QLatin1String(versionPath)) == 1, 20000);
    const QString activated = QStringLiteral("activated\tMainWindow");
    QTRY_VERIFY_WITH_TIMEOUT(first.lines().count(activated) >= 1, 30000);
    // The user switches to another window, so that the window coming back to the front is seen.
    first.command("focus-elsewhere");
    QTRY_VERIFY2_WITH_TIMEOUT(first.hasLine(QStringLiteral("activated\tOtherWindow")),
                              qPrintable(first.lines().join(QLatin1Char('|'))), 5000);
    // The activation count before the second instance. A higher count later shows the first window
    // came back to the front.
    const int activations = first.lines().count(activated);

    UpdateRun second(installation);
    second.start({});
    waitForExit(second);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(installation.log().contains(QStringLiteral("Detected other instance running, aborting")));
    QVERIFY(!first.finished());
    QTRY_VERIFY_WITH_TIMEOUT(first.lines().count(activated) > activations, 30000);
    // The second instance made no query of its own.
    QCOMPARE(m_server->requestCount(QLatin1String(versionPath)), 1);

    // Nothing runs yet, so closing needs no question.
    first.command("close");
    waitForExit(first);
    QCOMPARE(first.exitCode(), 0);
}

void tst_UpdateProgram::staleSocketFileDoesNotBlock()
{
    Installation installation;
    // What a crashed instance leaves behind: a file under the guard's name in the temporary path.
    QString key = installation.program().toLower() + installation.path("home");
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const QString name =
        QStringLiteral("MV3ClientUpdate") + QString::number(qChecksum(bytes.constData(), uint(bytes.size())), 16);
    // A leftover empty file under the guard's name must not be taken as a running instance.
    writeFile(installation.tmpDir() + QLatin1Char('/') + name, QByteArray());
    serveVersions(versionsMessage({{"stable", 41, "4.1"}}));

    UpdateRun run(installation);
    run.start({});
    endBothPhases(run, installation);
    QCOMPARE(run.exitCode(), 0);
    const QString log = installation.log();
    QVERIFY(!log.contains(QStringLiteral("Detected other instance running")));
    QCOMPARE(log.count(QStringLiteral("Update engine initialized")), 2);
}

void tst_UpdateProgram::unguardedRunIsRefused()
{
    Installation installation;
    // Without a runtime folder, and with both names the guard could use made unsafe first.
    const QString shared = installation.tmpDir() + QStringLiteral("/morvane_runtime_") + QString::number(::geteuid());
    QVERIFY(QDir().mkdir(shared));
    QVERIFY(QFile::setPermissions(shared, QFile::Permissions(0x7777)));
    // A symbolic link under home, at the second name the guard could use, pointing at the shared
    // folder.
    QVERIFY(QFile::link(shared, installation.path("home") + QStringLiteral("/.morvane_update_run")));
    serveVersions(versionsMessage({{"stable", 41, "4.1"}}));

    UpdateRun run(installation);
    QProcessEnvironment env = run.m_process.processEnvironment();
    // With XDG_RUNTIME_DIR gone, the program has to refuse on standard error with exit code 1
    // before any query.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    run.m_process.setProcessEnvironment(env);
    run.start({});
    waitForExit(run);
    QCOMPARE(run.exitCode(), 1);
    const QString said = QString::fromLocal8Bit(run.m_process.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("refusing to run")), qPrintable(said));
    QCOMPARE(m_server->requestCount(QLatin1String(versionPath)), 0);
}

void tst_UpdateProgram::leftoversRemovedAtStart()
{
    Installation installation;
    const QString dir = installation.installDir();
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/old")));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/imageformats")));
    // The files with the _old_ prefix, wherever they sit, and libQtCore.so.4 are leftovers.
    // keep.so is an ordinary file.
    for (const char *name :
         {"/_old_update", "/libQtCore.so.4", "/old/_old_libQt5Core.so.5", "/imageformats/_old_libqjpeg.so", "/keep.so"})
        writeFile(dir + QLatin1String(name), "x");
    serveVersions(versionsMessage({{"stable", 41, "4.1"}}));

    UpdateRun run(installation);
    run.start({QStringLiteral("update_linux_amd64"), QStringLiteral("41")});
    endBothPhases(run, installation);
    QCOMPARE(run.exitCode(), 0);
    // The emptied old directory is removed as well, while imageformats stays.
    for (const char *name : {"/_old_update", "/libQtCore.so.4", "/imageformats/_old_libqjpeg.so", "/old"})
        QVERIFY2(!QFileInfo::exists(dir + QLatin1String(name)), name);

    // An "old" directory with anything else in it stays.
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/old")));
    writeFile(dir + QStringLiteral("/old/notes.txt"), "x");
    // The marker of the first run would end the wait for the second one at once.
    QVERIFY(QFile::remove(installation.clientStarted()));
    UpdateRun again(installation);
    again.start({QStringLiteral("update_linux_amd64"), QStringLiteral("41")});
    endBothPhases(again, installation);
    QCOMPARE(again.exitCode(), 0);
    QVERIFY(QFile::exists(dir + QStringLiteral("/old/notes.txt")));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/keep.so")));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/imageformats")));
}

void tst_UpdateProgram::logLinesFollowFormatAndNeedMarker()
{
    serveVersions(versionsMessage({{"stable", 41, "4.1"}}));
    {
        Installation installation;
        // With the marker gone, no log directory is created.
        installation.enableLog(false);
        UpdateRun run(installation);
        run.start({QStringLiteral("update_linux_amd64"), QStringLiteral("41")});
        endBothPhases(run, installation);
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(installation.tmpDir() + QStringLiteral("/morvane_update_log")));
        // Nothing goes to standard error either.
        QCOMPARE(run.m_process.readAllStandardError(), QByteArray());
    }

    Installation installation;
    UpdateRun run(installation);
    run.start({QStringLiteral("update_linux_amd64"), QStringLiteral("41")});
    endBothPhases(run, installation);
    QCOMPARE(run.exitCode(), 0);
    // One file per phase; the second starts at least a second after the first.
    const QStringList files = installation.logFiles();
    QCOMPARE(files.size(), 2);
    for (const QString &file : files)
        QVERIFY2(QRegularExpression(QStringLiteral("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$"))
                     .match(file)
                     .hasMatch(),
                 qPrintable(file));
    const QStringList lines = installation.log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.size() > 10);
    // Each line has a date, a time with milliseconds, the level and the message, separated by tab,
    // |, tab.
    const QRegularExpression format(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t(Debug|Warning|Critical|Info)\\t\\|\\t.*$"));
    for (const QString &line : lines)
        QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
    // The start line is logged once per phase.
    QVERIFY(lines.filter(QStringLiteral("\tDebug\t|\tMorvane updater started")).size() == 2);
}

void tst_UpdateProgram::newUpdaterThatCannotBeStartedIsFatal_data()
{
    // change is shell run against the session folder. expectedBox contains %1 for the new
    // updater's path. sessionRemoved says whether the folder must be gone afterwards.
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("expectedBox");
    QTest::addColumn<bool>("sessionRemoved");
    // What befalls the session folder between building the new updater and starting it.
    QTest::newRow("new updater missing") << QByteArray("rm \"$dir/update\"") << "Failed to find %1" << true;
    // Links are never removed, so the folder that holds one stays.
    QTest::newRow("new updater is a link")
        << QByteArray("mv \"$dir/update\" \"$dir/update.real\" && ln -s update.real \"$dir/update\"")
        << "Failed to find %1" << false;
    // chmod 755 opens the session folder to other users, so the program refuses to start from it.
    QTest::newRow("session folder open to others")
        << QByteArray("chmod 755 \"$dir\"") << "Refusing to start %1 from a directory that is not private" << true;
}

// The first phase ends well, but the new updater cannot be started: the program says so and exits
// with 2 instead of closing as if the update went on, and leaves no session behind.
void tst_UpdateProgram::newUpdaterThatCannotBeStartedIsFatal()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, expectedBox);
    QFETCH(bool, sessionRemoved);

    // A post-install command of the updater's release changes the session folder it runs from.
    const QByteArray command = "#!/bin/sh\ndir=$(dirname \"$0\")\n" + change + "\n";
    // Version 60 is not among those published in initTestCase, so this case publishes its own
    // updater ini for it.
    const int version = 60;
    const QString commandPath =
        m_served.filePath(QStringLiteral("updater-images/client/%1/tools/change.sh").arg(version));
    QVERIFY(QDir().mkpath(QFileInfo(commandPath).path()));
    writeFile(commandPath, command);
    // The [tools] line gives the script's sha512 and size in the same form as the updater's line.
    // [postinstall] runs it on linux64.
    const QByteArray ini = "[bin]\n" + m_updaterLine + "[tools]\nchange.sh=" + Sha512::hashHex(command).toUtf8() +
                           "::" + QByteArray::number(command.size()) + "\n[postinstall]\nchange.sh=linux64\n";
    QVERIFY(publishProductIni(m_served.path(), "update_linux_amd64.ini", ini, {version}));
    serveVersions(versionsMessage({{"stable", version, "6.0"}}));

    Installation installation;
    UpdateRun run(installation);
    run.start({});
    // The box names the session folder, whose number is drawn at random.
    const QString boxPrefix = QStringLiteral("box\tError\t");
    // The session folder's number is random, so the path is taken from the box text before the
    // expected text can be built.
    QTRY_VERIFY_WITH_TIMEOUT(run.lines().join(QLatin1Char('\n')).contains(boxPrefix), 60000);
    const QRegularExpression sessionPath(QRegularExpression::escape(installation.tmpDir()) +
                                         QStringLiteral("/morvane_temp_\\d+"));
    const QString sessionDir = sessionPath.match(run.lines().join(QLatin1Char('\n'))).captured();
    QVERIFY2(!sessionDir.isEmpty(), qPrintable(run.lines().join(QLatin1Char('|'))));
    waitForBox(run, QStringLiteral("Error"), expectedBox.arg(sessionDir + QStringLiteral("/update")));
    // Without the expected box, answering it would only wait until the timeout.
    if (QTest::currentTestFailed())
        return;
    run.command("press Ok");
    waitForExit(run);
    // Exit code 2 instead of 0 means the update did not go on.
    QCOMPARE(run.exitCode(), 2);
    const QString log = installation.log();
    // The post-install command ran before the failed start.
    QVERIFY2(log.contains(QStringLiteral("change.sh completed sucessfully")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("CLIENTUPDATE true")));
    if (sessionRemoved)
        QVERIFY(!QFileInfo::exists(sessionDir));
    QVERIFY(!QFileInfo::exists(installation.clientStarted()));
    // No second phase was started, and nothing runs from the installation.
    QVERIFY(processesRunningFrom(installation.root()).isEmpty());
}

QTEST_GUILESS_MAIN(tst_UpdateProgram)
#include "tst_updateprogram.moc"
