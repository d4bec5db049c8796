// Tests UpdateEngine: proxy, session continuation and cleanup, a whole run per phase, leftover removal.
#include "configuration.h"
#include "container.h"
#include "sessionfolder.h"
#include "sha512.h"
#include "testevents.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "testfiles.h"
#include "testprocesses.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Default content is the single byte "x". A failed open only ends this helper; QVERIFY2 records
// the failure, but the calling test goes on.
void writeFile(const QString &path, const QByteArray &content = QByteArray("x"))
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}

// Mode 0700, the mode a directory must have for the tests to treat it as a private session.
const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// A directory outside the temporary path that an unsafe session record points into.
QString makeVictim(const QString &path)
{
    // An empty return marks failure; callers check isEmpty or feed the result straight to
    // QFile::link.
    if (!QDir().mkpath(path))
        return QString();
    // Owner-only, so the victim would pass a privacy check; its planted file is what tests read
    // back to prove nothing touched it.
    QFile::setPermissions(path, ownerOnly);
    writeFile(path + QStringLiteral("/update"), "planted program");
    return path;
}

// Collects the first argument of each emission, in emission order.
QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &args : spy)
        result << args.at(0).toString();
    return result;
}

} // namespace

class tst_UpdateEngine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void proxySetting_data();
    void proxySetting();
    void invalidProxyReachesLateListenerAndBlocksSession();
    void freshSessionIsRecorded();
    void sameVersionContinuesSession();
    void otherVersionCleansPreviousSession();
    void foreignSessionDirectoryIsNotEmptied();
    void unsafeSessionDirectoryIsNeverEmptied_data();
    void unsafeSessionDirectoryIsNeverEmptied();
    void unsafeSessionIsNotContinued_data();
    void unsafeSessionIsNotContinued();
    void recordWithVanishedDirectoryCountsAsNone();
    void abandonedSessionFoldersAreSwept_data();
    void abandonedSessionFoldersAreSwept();
    void sweepKeepsTheRecordedSession();
    void wholeRunPerPhase_data();
    void wholeRunPerPhase();
    void cancelOutsideRunDoesNothing();
    void leftoverRemoval();
    void removeDirectoryContentsKeepsSymlinks();

private:
    // init points TMPDIR here, so every session the engine creates or sweeps lies under this path.
    QString tmp() const { return m_dir.path() + QStringLiteral("/tmp"); }
    // A new session folder directly in the temporary path, under a name the engine takes for ours.
    bool isFreshSession(const QString &dir) const
    {
        // All three must hold: directly under tmp(), a name SessionFolder accepts, and private
        // permissions.
        return QFileInfo(dir).absolutePath() == tmp() && SessionFolder::isOurs(dir) &&
               Configuration::isPrivateDirectory(dir);
    }
    void writeRecord(int version, const QString &dir, const QByteArray &extra = QByteArray());

    // Lives for the whole class; init empties and recreates it before each test.
    QTemporaryDir m_dir;
};

void tst_UpdateEngine::init()
{
    // Deletes a record left by an earlier test before the directory tree is rebuilt.
    cleanup();
    // Removes m_dir's own directory too; the mkpath below recreates it along with tmp().
    QDir(m_dir.path()).removeRecursively();
    QVERIFY(QDir().mkpath(tmp()));
    qputenv("TMPDIR", tmp().toUtf8());
}

void tst_UpdateEngine::cleanup()
{
    // Removes the record file, so no test sees a previous test's session record.
    QFile::remove(UpdateIniData::updateIniPath());
}

void tst_UpdateEngine::writeRecord(int version, const QString &dir, const QByteArray &extra)
{
    // mv3dir is always /opt/recorded, so a continued session shows up as m_installDir becoming
    // that path; extra is appended as is, e.g. a [Channel] group.
    writeFile(UpdateIniData::updateIniPath(), "[current]\nversion=" + QByteArray::number(version) +
                                                  "\ndir=" + dir.toUtf8() +
                                                  "\nmv3dir=/opt/recorded\ntype=update_linux_amd64\n" + extra);
}

void tst_UpdateEngine::proxySetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // Without a record file the manager gets NoProxy; without a port 3128 is used; user and
    // password in the URL are dropped.
    QTest::newRow("none") << "" << int(QNetworkProxy::NoProxy) << "" << 0;
    QTest::newRow("with port") << "http://proxy.example:8080" << int(QNetworkProxy::HttpProxy) << "proxy.example"
                               << 8080;
    QTest::newRow("without port") << "http://proxy.example" << int(QNetworkProxy::HttpProxy) << "proxy.example" << 3128;
    QTest::newRow("credentials dropped") << "http://user:pw@10.1.2.3:81/" << int(QNetworkProxy::HttpProxy) << "10.1.2.3"
                                         << 81;
}

void tst_UpdateEngine::proxySetting()
{
    QFETCH(QString, setting);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    // An empty setting writes no file at all, which is the "none" row.
    if (!setting.isEmpty())
        writeFile(UpdateIniData::updateIniPath(), "[update]\nproxy=\"" + setting.toUtf8() + "\"\n");

    Configuration config;
    UpdateEngine engine(&config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    const QNetworkProxy proxy = engine.networkManager()->proxy();
    QCOMPARE(int(proxy.type()), type);
    QCOMPARE(proxy.hostName(), host);
    if (type == QNetworkProxy::HttpProxy) {
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty());
        QVERIFY(proxy.password().isEmpty());
    }
    // Runs posted events so that a fatalError queued during construction would be counted; a valid
    // setting must produce none.
    TestEvents::drainPosted();
    QCOMPARE(fatal.count(), 0);
}

void tst_UpdateEngine::invalidProxyReachesLateListenerAndBlocksSession()
{
    // One setting has no scheme, the other a space in its host; both must be rejected.
    for (const QByteArray &setting : {QByteArray("proxy:8080"), QByteArray("http://exa mple:80")}) {
        writeFile(UpdateIniData::updateIniPath(), "[update]\nproxy=\"" + setting + "\"\n");
        Configuration config;
        config.m_version = 4;
        UpdateEngine engine(&config, nullptr);
        // Connected after construction, as the window does.
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        // The spy is connected only after construction, so the error has to be delivered later
        // through the event loop for it to arrive here.
        QVERIFY(fatal.wait(30000));
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.at(0).at(0).toString(),
                 QStringLiteral("'%1' is an invalid proxy specification").arg(QString::fromUtf8(setting)));
        // After a proxy error initialize refuses, and the engine stays in PRE_INIT.
        QVERIFY(!engine.initialize());
        QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
    }
}

void tst_UpdateEngine::freshSessionIsRecorded()
{
    Configuration config;
    config.m_version = 12;
    config.m_clientType = QStringLiteral("update_linux_amd64");
    UpdateEngine engine(&config, nullptr);
    // A session counts as active only once initialize has run.
    QVERIFY(!engine.isSessionActive());
    QVERIFY(engine.initialize());
    QCOMPARE(engine.state(), int(UpdateEngine::POST_INIT));
    QVERIFY(engine.isSessionActive());
    QVERIFY2(isFreshSession(config.m_tempDir), qPrintable(config.m_tempDir));
    // With no record the installation directory defaults to the test program's own directory.
    QCOMPARE(config.m_installDir, QCoreApplication::applicationDirPath());

    int version = 0;
    QString type, dir, mv3dir;
    // The new record carries the configured version and type together with the chosen directories.
    QVERIFY(UpdateIniData::get(&version, &type, &dir, &mv3dir));
    QCOMPARE(version, 12);
    QCOMPARE(dir, config.m_tempDir);
    QCOMPARE(mv3dir, config.m_installDir);
    QCOMPARE(type, QStringLiteral("update_linux_amd64"));
}

void tst_UpdateEngine::sameVersionContinuesSession()
{
    // The folder is created owner-only and the record names it with the configured version 3; both
    // are needed to continue it.
    const QString session = tmp() + QStringLiteral("/morvane_temp_3");
    QVERIFY(QDir().mkpath(session));
    QVERIFY(QFile::setPermissions(session, ownerOnly));
    writeFile(session + QStringLiteral("/downloaded.bin"));
    writeRecord(3, session);

    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("update_linux_amd64");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    // Continuing takes tempDir and installDir from the record and keeps files already downloaded.
    QCOMPARE(texts(messages), QStringList{"Previous update session for v. 3 found"});
    QCOMPARE(config.m_tempDir, session);
    QCOMPARE(config.m_installDir, QStringLiteral("/opt/recorded"));
    QVERIFY(QFile::exists(session + QStringLiteral("/downloaded.bin")));
}

void tst_UpdateEngine::otherVersionCleansPreviousSession()
{
    const QString session = tmp() + QStringLiteral("/morvane_temp_3");
    QVERIFY(QDir().mkpath(session + QStringLiteral("/sub/deeper")));
    writeFile(session + QStringLiteral("/sub/deeper/file"));
    writeFile(session + QStringLiteral("/.hidden"));
    // Recorded version 2 differs from the configured 3, so the old folder is removed, hidden and
    // nested entries included.
    writeRecord(2, session, "[Channel]\nbeta=true\n");

    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("update_linux_amd64");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(texts(messages),
             (QStringList{QStringLiteral("Cleanup previous session (v. 2, %1) files...").arg(session), "Ok"}));
    QVERIFY(!QFileInfo::exists(session));
    // After the cleanup a new session is created in the usual way.
    QVERIFY2(isFreshSession(config.m_tempDir), qPrintable(config.m_tempDir));
    QCOMPARE(config.m_installDir, QCoreApplication::applicationDirPath());
    // The old record was replaced by the new one; the player's channel stayed.
    QSettings settings(UpdateIniData::updateIniPath(), QSettings::IniFormat);
    // Only [current] is rewritten; the extra [Channel] group survives alongside it.
    QCOMPARE(settings.childGroups(), (QStringList{"Channel", "current"}));
    QCOMPARE(settings.value(QStringLiteral("current/version")).toInt(), 3);
    QCOMPARE(settings.value(QStringLiteral("current/dir")).toString(), config.m_tempDir);
    QCOMPARE(settings.value(QStringLiteral("Channel/beta")).toBool(), true);
}

void tst_UpdateEngine::foreignSessionDirectoryIsNotEmptied()
{
    // An edited record must not make the updater empty an arbitrary directory.
    const QString foreign = m_dir.path() + QStringLiteral("/documents");
    // The recorded directory lies outside tmp() under an ordinary name; the engine reports a
    // failure, keeps the files and still starts a fresh session.
    QVERIFY(QDir().mkpath(foreign));
    writeFile(foreign + QStringLiteral("/letter.txt"));
    writeRecord(2, foreign);

    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("t");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(texts(messages).last(), QStringLiteral("Failed to remove directory"));
    QVERIFY(QFile::exists(foreign + QStringLiteral("/letter.txt")));
    QVERIFY2(isFreshSession(config.m_tempDir), qPrintable(config.m_tempDir));
}

void tst_UpdateEngine::unsafeSessionDirectoryIsNeverEmptied_data()
{
    QTest::addColumn<QString>("recordedName");
    QTest::addColumn<bool>("asLink");
    // Either a link named like a session pointing outside tmp(), or a real folder whose name
    // suffix is not a number.
    QTest::newRow("link in the temporary path") << "morvane_temp_5" << true;
    QTest::newRow("name without a number") << "morvane_temp_x" << false;
}

void tst_UpdateEngine::unsafeSessionDirectoryIsNeverEmptied()
{
    QFETCH(QString, recordedName);
    QFETCH(bool, asLink);
    // In the link case the victim lies outside tmp() and the record names the link; otherwise the
    // victim is the recorded folder itself.
    const QString victim = makeVictim(asLink ? m_dir.path() + QStringLiteral("/home") : tmp() + '/' + recordedName);
    QVERIFY(!victim.isEmpty());
    const QString recorded = tmp() + '/' + recordedName;
    if (asLink)
        QVERIFY(QFile::link(victim, recorded));
    writeRecord(2, recorded);

    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("t");
    UpdateEngine engine(&config, nullptr);
    QVERIFY(engine.initialize());
    // The planted file is unchanged, and the record now names the new session rather than the
    // unsafe one.
    QCOMPARE(readTestFile(victim + QStringLiteral("/update")), QByteArray("planted program"));
    QVERIFY2(isFreshSession(config.m_tempDir), qPrintable(config.m_tempDir));
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    QCOMPARE(dir, config.m_tempDir);
}

void tst_UpdateEngine::unsafeSessionIsNotContinued_data()
{
    QTest::addColumn<QString>("kind");
    // The version matches, so only the folder's mode or its being a link stops the session from
    // being continued.
    QTest::newRow("readable by the group") << "0750";
    QTest::newRow("writable by everybody") << "0777";
    QTest::newRow("link to a private directory") << "link";
}

void tst_UpdateEngine::unsafeSessionIsNotContinued()
{
    QFETCH(QString, kind);
    const QString session = tmp() + QStringLiteral("/morvane_temp_3");
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(makeVictim(m_dir.path() + QStringLiteral("/elsewhere")), session));
    } else {
        QVERIFY(!makeVictim(session).isEmpty());
        // kind is read in base 8, so "0750" becomes mode 0750 and "0777" mode 0777.
        QVERIFY(::chmod(QFile::encodeName(session).constData(), mode_t(kind.toUInt(nullptr, 8))) == 0);
    }
    writeRecord(3, session, "[Channel]\nbeta=true\n");

    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("update_linux_amd64");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    // Neither continued nor cleaned: a fresh private session, the player's settings kept.
    QCOMPARE(texts(messages), QStringList());
    // No messages means neither the continue path nor the cleanup path ran, yet the record was
    // rewritten and [Channel] kept.
    QVERIFY2(isFreshSession(config.m_tempDir), qPrintable(config.m_tempDir));
    QVERIFY(Configuration::isPrivateDirectory(config.m_tempDir));
    QCOMPARE(config.m_installDir, QCoreApplication::applicationDirPath());
    QCOMPARE(readTestFile(session + QStringLiteral("/update")), QByteArray("planted program"));
    QSettings settings(UpdateIniData::updateIniPath(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("current/dir")).toString(), config.m_tempDir);
    QCOMPARE(settings.value(QStringLiteral("Channel/beta")).toBool(), true);
}

void tst_UpdateEngine::recordWithVanishedDirectoryCountsAsNone()
{
    // The record names a folder that was never created: no message, no cleanup, just a fresh
    // session.
    writeRecord(2, tmp() + QStringLiteral("/morvane_temp_7"));
    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("t");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(messages.count(), 0);
    QVERIFY2(isFreshSession(config.m_tempDir), qPrintable(config.m_tempDir));
}

void tst_UpdateEngine::abandonedSessionFoldersAreSwept_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("swept");
    // The lock file inside a folder holds the path of the ini whose record may name it; held means
    // another process keeps a shared flock on that lock.
    QTest::newRow("abandoned before its lock file was made") << "nolock" << true;
    QTest::newRow("abandoned, held by nobody") << "unheld" << true;
    QTest::newRow("held by a running updater") << "held" << false;
    QTest::newRow("the session the record continues") << "recorded" << false;
    QTest::newRow("continued by another installation's record") << "otherrecord" << false;
    QTest::newRow("its record moved on to another session") << "stalerecord" << true;
    QTest::newRow("open to others") << "0755" << false;
    QTest::newRow("link to an abandoned folder") << "link" << false;
    QTest::newRow("another user's") << "otheruser" << false;
}

void tst_UpdateEngine::abandonedSessionFoldersAreSwept()
{
    QFETCH(QString, kind);
    QFETCH(bool, swept);
    // folder is always the path tested; content is where files go, the link's target in the link
    // row.
    const QString folder = tmp() + QStringLiteral("/morvane_temp_11");
    const QString lock = folder + QLatin1Char('/') + QLatin1String(SessionFolder::s_lockName);
    // The space in the path exercises a lock that names an ini path containing a space.
    const QString otherIni = m_dir.path() + QStringLiteral("/other installation/update.ini");
    QString content = folder;
    if (kind == QLatin1String("link")) {
        content = m_dir.path() + QStringLiteral("/abandoned");
        QVERIFY(QFile::link(content, folder));
    } else if (kind == QLatin1String("otheruser")) {
        // Another user's folder can only be created by a root process.
        if (::geteuid() != 0)
            QSKIP("only root can make a folder that belongs to another user");
        // Sticky and writable by all, so the other user can create a folder in tmp(); umask 077
        // then makes it private to that user.
        QVERIFY(::chmod(QFile::encodeName(tmp()).constData(), 01777) == 0);
        QVERIFY(runAsOtherUser(QStringLiteral("umask 077 && mkdir '%1' && echo x > '%1/download.bin'").arg(folder)));
    }
    if (kind != QLatin1String("otheruser")) {
        QVERIFY(QDir().mkpath(content + QStringLiteral("/sub")));
        // Owner-only except in the "0755" row, so only that row differs in mode.
        QVERIFY(::chmod(QFile::encodeName(content).constData(), kind == QLatin1String("0755") ? 0755 : 0700) == 0);
        writeFile(content + QStringLiteral("/download.bin"));
        writeFile(content + QStringLiteral("/sub/part.bin"));
    }
    if (kind == QLatin1String("unheld") || kind == QLatin1String("held"))
        writeFile(lock, QFile::encodeName(UpdateIniData::updateIniPath()));
    // otherrecord names folder itself, so it is kept; stalerecord names morvane_temp_12, leaving
    // folder abandoned and swept.
    if (kind == QLatin1String("otherrecord") || kind == QLatin1String("stalerecord")) {
        QVERIFY(QDir().mkpath(QFileInfo(otherIni).absolutePath()));
        const QString named =
            kind == QLatin1String("otherrecord") ? folder : tmp() + QStringLiteral("/morvane_temp_12");
        QVERIFY(QDir().mkpath(named));
        writeFile(otherIni, "[current]\nversion=9\ndir=" + named.toUtf8() + "\nmv3dir=/opt/other\ntype=t\n");
        writeFile(lock, QFile::encodeName(otherIni));
    }
    if (kind == QLatin1String("recorded"))
        writeRecord(3, folder);

    // Another updater holds its session as long as it runs.
    QProcess holder;
    // $0 is the lock and $1 the ready file; exec sleep keeps descriptor 9, and so the shared lock,
    // open until the process is killed.
    if (kind == QLatin1String("held")) {
        const QString ready = m_dir.path() + QStringLiteral("/holding");
        holder.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                            QStringLiteral("exec 9<\"$0\" && flock -s 9 && : > "
                                                           "\"$1\" && exec sleep 100000"),
                                            lock, ready});
        // Stops waiting early if the shell dies, for example when flock is unavailable, and then
        // fails on the check below.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ready) || holder.state() == QProcess::NotRunning; }, 60000));
        QVERIFY(QFile::exists(ready));
    }

    Configuration config;
    config.m_version = 3;
    config.m_clientType = QStringLiteral("t");
    UpdateEngine engine(&config, nullptr);
    QVERIFY(engine.initialize());
    // The holder is killed only after initialize, so the lock is held through the whole sweep.
    holder.kill();
    holder.waitForFinished(60000);

    QCOMPARE(QFileInfo::exists(folder), !swept);
    QCOMPARE(QFileInfo::exists(content + QStringLiteral("/download.bin")), !swept);
    // This run's own session is never swept, and neither is whatever the player's record names.
    QVERIFY(QFileInfo::exists(config.m_tempDir + QLatin1Char('/') + QLatin1String(SessionFolder::s_lockName)));
    // In every row initialize records this run's session, replacing the recorded one.
    QString recorded;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &recorded, nullptr));
    QCOMPARE(recorded, config.m_tempDir);
}

void tst_UpdateEngine::sweepKeepsTheRecordedSession()
{
    const QString recorded = tmp() + QStringLiteral("/morvane_temp_21");
    const QString abandoned = tmp() + QStringLiteral("/morvane_temp_22");
    for (const QString &dir : {recorded, abandoned}) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::setPermissions(dir, ownerOnly));
        writeFile(dir + QStringLiteral("/download.bin"));
    }
    // A cancelled session: nobody holds it, and the next run continues it.
    writeRecord(3, recorded);
    // Called with an empty argument, sweep returns the folders it removed; the recorded one stays
    // although no process holds it.
    QCOMPARE(SessionFolder::sweep({}), QStringList{abandoned});
    QVERIFY(QFile::exists(recorded + QStringLiteral("/download.bin")));
}

void tst_UpdateEngine::wholeRunPerPhase_data()
{
    // clientUpdate 0 runs the updater phase, 1 the client phase; installRecord is empty, "this
    // session" or "another session".
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QStringList>("expectedMessages");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("tempDirStays");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("installRecord"); // the record in the installation's update.ini names
    const QStringList client{"Starting update process for client", "Remove temporary files...",
                             "Temporary files removed.", "Update successfully finished"};
    // The first phase keeps the session directory and its record: the new updater starts from it,
    // and a start after a killed second phase continues it.
    const QStringList updater{"Starting update process for updater", "Session kept for the second phase",
                              "Update successfully finished"};
    const QByteArray settings("[Channel]\nalpha=http://alpha.example/\nalphaRevno=8\n[update]\nstreams=3\n");
    QTest::newRow("updater") << 0 << updater << true << true << QByteArray() << QString();
    QTest::newRow("updater, player's settings kept") << 0 << updater << true << true << settings << QString();
    QTest::newRow("client") << 1 << client << true << false << QByteArray() << QString();
    QTest::newRow("client, player's settings kept") << 1 << client << true << false << settings << QString();
    QTest::newRow("client, the first phase's record goes")
        << 1 << client << true << false << QByteArray() << QStringLiteral("this session");
    QTest::newRow("client, another session's record stays")
        << 1 << client << true << false << QByteArray() << QStringLiteral("another session");
}

// A whole session against a signed product ini whose files are all installed already.
void tst_UpdateEngine::wholeRunPerPhase()
{
    // The product ini lists only lib.so with the hash of the installed content, so the run finds
    // nothing to download.
    QFETCH(int, clientUpdate);
    QFETCH(QStringList, expectedMessages);
    QFETCH(bool, ok);
    QFETCH(bool, tempDirStays);
    QFETCH(QByteArray, settings);
    QFETCH(QString, installRecord);
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");

    QTemporaryDir served, install;
    writeFile(install.filePath("lib.so"), "installed");
    const QString name = clientUpdate ? "mv3_client_linux_amd64.ini" : "update_linux_amd64.ini";
    const QString published = served.filePath("updater-images/client/8/");
    QVERIFY(QDir().mkpath(published));
    writeFile(install.filePath(name), "[bin]\nlib.so=" + Sha512::hashHex("installed").toUtf8() + "::9\n");
    QVERIFY(TestKeys::sign(install.filePath(name)));
    // The signature and the packed ini are published under version 8's folder, and the plain ini
    // is removed from the install directory.
    QVERIFY(QFile::rename(install.filePath(name + ".sig"), published + name + ".sig"));
    QVERIFY(mvpatch::PackContainerFile(QFile::encodeName(install.filePath(name)).toStdString(),
                                       QFile::encodeName(published + name + "._lzma2_").toStdString(), false));
    QVERIFY(QFile::remove(install.filePath(name)));
    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(served.path());
    // With this base URL and version 8 the engine reads from updater-images/client/8/ on the test
    // server.
    Configuration::s_updateImageUrl = server.baseUrl() + QStringLiteral("/updater-images/client/");
    if (!settings.isEmpty())
        writeFile(UpdateIniData::updateIniPath(), settings);

    Configuration config;
    config.m_version = 8;
    config.m_clientUpdate = clientUpdate;
    config.m_clientType = Configuration::defaultClientType(clientUpdate);
    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QSignalSpy downloads(&engine, &UpdateEngine::downloadProgress);
    QSignalSpy progress(&engine, &UpdateEngine::updateProgress);
    QVERIFY(engine.initialize());
    // Set after initialize, which would otherwise choose the installation directory itself.
    config.m_installDir = install.path();
    // A file in the session folder shows whether the client phase removes the folder with its
    // contents.
    writeFile(config.m_tempDir + QStringLiteral("/payload"));
    const QString installIni = install.filePath(QStringLiteral("update.ini"));
    // "another session" names the install directory, so the record must not match this run's
    // folder.
    const QString recordedDir = installRecord == QLatin1String("this session") ? config.m_tempDir : install.path();
    if (!installRecord.isEmpty())
        writeFile(installIni, "[Channel]\nbeta=true\n[current]\nversion=8\ntype=update_linux_amd64\ndir=" +
                                  recordedDir.toUtf8() + "\n");
    QVERIFY(engine.startUpdate());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 30000);
    QCOMPARE(finished.count(), ok ? 1 : 0);
    QCOMPARE(engine.state(), int(ok ? UpdateEngine::FINISHED : UpdateEngine::CANCELED));
    QVERIFY(!engine.isSessionActive());
    // The engine's own texts, among those of the steps.
    QStringList engineTexts = texts(messages);
    // Keeps only the expected texts, in emission order, so messages from the individual steps do
    // not matter.
    engineTexts.erase(std::remove_if(engineTexts.begin(), engineTexts.end(),
                                     [&](const QString &t) { return !expectedMessages.contains(t); }),
                      engineTexts.end());
    QCOMPARE(engineTexts, expectedMessages);
    // The last download report is all zeros and false, since nothing was fetched.
    QCOMPARE(downloads.last(), (QList<QVariant>{0ULL, 0ULL, 0ULL, false}));
    if (ok)
        QCOMPARE(progress.last().at(0).toReal(), 1.0);
    QCOMPARE(QFileInfo::exists(config.m_tempDir), tempDirStays);
    // A failed session keeps its record so that the next start continues it; otherwise only the
    // record goes, and a file that held nothing else goes with it.
    if (!ok || !clientUpdate) {
        // Here the record still names the session folder, and a player's [update] group is kept.
        QSettings ini(UpdateIniData::updateIniPath(), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("current/dir")).toString(), config.m_tempDir);
        if (!settings.isEmpty())
            QCOMPARE(ini.value(QStringLiteral("update/streams")).toInt(), 3);
    } else if (settings.isEmpty()) {
        // The record was the file's only content, so the whole file is removed.
        QVERIFY(!QFile::exists(UpdateIniData::updateIniPath()));
    } else {
        // Only [current] goes; the player's other groups stay untouched.
        QSettings ini(UpdateIniData::updateIniPath(), QSettings::IniFormat);
        QCOMPARE(ini.childGroups(), (QStringList{"Channel", "update"}));
        QCOMPARE(ini.value(QStringLiteral("Channel/alpha")).toString(), QStringLiteral("http://alpha.example/"));
        QCOMPARE(ini.value(QStringLiteral("update/streams")).toInt(), 3);
    }

    if (!installRecord.isEmpty()) {
        QSettings ini(installIni, QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("current/dir")).toString(),
                 installRecord == QLatin1String("this session") ? QString() : recordedDir);
        QVERIFY(ini.value(QStringLiteral("Channel/beta")).toBool());
    }

    // After the end a cancel request changes nothing.
    const int state = engine.state();
    engine.cancelUpdate();
    QCOMPARE(engine.state(), state);
    TestEvents::drainPosted();
    QCOMPARE(canceled.count(), ok ? 0 : 1);
}

void tst_UpdateEngine::cancelOutsideRunDoesNothing()
{
    Configuration config;
    config.m_version = 8;
    config.m_clientType = QStringLiteral("t");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    // Neither before nor after initialize does a cancel change the state or emit updateCanceled.
    engine.cancelUpdate();
    QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
    QVERIFY(engine.initialize());
    engine.cancelUpdate();
    QCOMPARE(engine.state(), int(UpdateEngine::POST_INIT));
    TestEvents::drainPosted();
    QCOMPARE(canceled.count(), 0);
}

void tst_UpdateEngine::leftoverRemoval()
{
    const QString dir = m_dir.path() + QStringLiteral("/install");
    QVERIFY(QDir().mkpath(dir));
    // Neither removal works by prefix alone: _old_other.so, _old_libQtXml.so.4 and libQtCore.so.5
    // must all survive.
    const QStringList removedOld = {"_old_update", "_old_libQt5Core.so.5", "_old_libqjpeg.so", "_old_libsqlite.so"};
    const QStringList removedQt4 = {"libQtCore.so.4", "libQtSql.so.4"};
    const QStringList kept = {"update", "libQt5Core.so.5", "_old_other.so", "libQtCore.so.5", "_old_libQtXml.so.4"};
    for (const QString &name : removedOld + removedQt4 + kept)
        writeFile(dir + QLatin1Char('/') + name);

    // Qt4 libraries first, then the _old_ leftovers; both act on files directly in dir.
    UpdateEngine::removeQt4Files(dir);
    UpdateEngine::removeOldFiles(dir);
    QStringList remaining = QDir(dir).entryList(QDir::Files);
    remaining.sort();
    QStringList expected = kept;
    expected.sort();
    QCOMPARE(remaining, expected);
}

void tst_UpdateEngine::removeDirectoryContentsKeepsSymlinks()
{
    const QString target = m_dir.path() + QStringLiteral("/target");
    QVERIFY(QDir().mkpath(target));
    writeFile(target + QStringLiteral("/precious"));
    const QString victim = tmp() + QStringLiteral("/morvane_temp_1");
    QVERIFY(QDir().mkpath(victim + QStringLiteral("/a/b")));
    writeFile(victim + QStringLiteral("/a/b/f"));
    writeFile(victim + QStringLiteral("/.hidden"));
    // A link inside the folder pointing to a directory outside tmp() whose file must survive.
    QVERIFY(QFile::link(target, victim + QStringLiteral("/a/link")));

    UpdateEngine::removeDirectoryContents(victim);
    // Links are neither followed nor removed; the directory holding one stays.
    QVERIFY(QFile::exists(target + QStringLiteral("/precious")));
    QVERIFY(QFileInfo(victim + QStringLiteral("/a/link")).isSymLink());
    QVERIFY(!QFileInfo::exists(victim + QStringLiteral("/a/b")));
    QVERIFY(!QFileInfo::exists(victim + QStringLiteral("/.hidden")));
}

QTEST_GUILESS_MAIN(tst_UpdateEngine)
#include "tst_updateengine.moc"
