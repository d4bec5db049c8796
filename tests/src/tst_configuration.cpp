// Tests Configuration: command-line forms, channel selection from update.ini, temporary directories, settings.
#include "configuration.h"
#include "sessionfolder.h"
#include "testevents.h"
#include "testhttpserver.h"
#include "UpdateMessage.pb.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// Builds the serialized Versions reply for the version query: one channel per pair, numbered as
// given, with the version string "v" plus the number, so 41 gives "v41".
QByteArray versionsMessage(const QList<QPair<QByteArray, int>> &channels)
{
    com::morvane::update::Versions versions;
    versions.set_licenseagreementid(1);
    for (const auto &entry : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(entry.first.toStdString());
        channel->set_version_number(entry.second);
        channel->set_version_string("v" + std::to_string(entry.second));
    }
    const std::string bytes = versions.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// A failed open is recorded as a test failure but only returns from this helper; the caller
// carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}

} // namespace

class tst_Configuration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandLineForms_data();
    void commandLineForms();
    void channelFromUpdateIni_data();
    void channelFromUpdateIni();
    void invalidAlphaRevisionIsRefused_data();
    void invalidAlphaRevisionIsRefused();
    void configDirGetsSeparator();
    void createTempDirIgnoresTakenNames();
    void unfilledTempDirIsRemoved();
    void createdTempDirIsPrivateAndNeverALink();
    void streamsAndProxySettings_data();
    void streamsAndProxySettings();
    void rateCapSetting_data();
    void rateCapSetting();
    void initalizeStartAdoptsOrCreates();
    void serverAnswers_data();
    void serverAnswers();
    void failedQueryIsReportedNotReady();

private:
    // A session folder name the engine takes for one of ours, directly in this test's temporary path.
    bool isSessionName(const QString &path) const
    {
        // A name such as morvane_temp_4711x, or a folder one level deeper, fails the first two
        // tests before isOurs is asked.
        return QFileInfo(path).absolutePath() == m_dir.path() + QStringLiteral("/tmp") &&
               QRegularExpression(QStringLiteral("^morvane_temp_\\d+$")).match(QFileInfo(path).fileName()).hasMatch() &&
               SessionFolder::isOurs(path);
    }

    // The install ini next to the test binary; init() and cleanup() remove it, so it cannot carry
    // over between tests.
    QString installIni() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini"); }

    // Answers the version query and counts requests, so tests can tell whether a Configuration
    // asked the server.
    TestHttpServer m_server;
    // Holds config/ and tmp/, which init() recreates empty and points MV3_CONFIG_DIR and TMPDIR
    // at.
    QTemporaryDir m_dir;
};

void tst_Configuration::initTestCase()
{
    // The plain version query, as it is without the channel-statement build option.
    Configuration::s_requireChannelStatement = false;
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    QVERIFY(m_server.start());
    m_server.useAsUpdateServer();
    // Channel versions 41, 42 and 43; stable's 41 and "v41" are what the queried rows expect.
    m_server.setBody(QStringLiteral("/mv3-client-2"), versionsMessage({{"stable", 41}, {"beta", 42}, {"alpha", 43}}));
}

void tst_Configuration::init()
{
    // removeRecursively deletes the folder itself as well; mkpath puts it back with an empty
    // config and tmp.
    QDir(m_dir.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/config")));
    QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/tmp")));
    qputenv("MV3_CONFIG_DIR", (m_dir.path() + QStringLiteral("/config")).toUtf8());
    qputenv("TMPDIR", (m_dir.path() + QStringLiteral("/tmp")).toUtf8());
    // An install ini left by an earlier test would change the channel and the settings read.
    QFile::remove(installIni());
}

void tst_Configuration::cleanup()
{
    QFile::remove(installIni());
}

void tst_Configuration::commandLineForms_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("clientType");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionString");
    QTest::addColumn<bool>("queried");

    // Columns: the arguments, the expected m_clientUpdate, client type, version and version
    // string, and whether the server is asked. Rows without both a type and a version ask the
    // server and get stable's 41 and "v41".
    QTest::newRow("none") << QStringList{"update"} << 0 << "update_linux_amd64" << 41 << "v41" << true;
    // A "#" as version string leaves m_versionString empty.
    QTest::newRow("second phase") << QStringList{"update", "--clientupdate", "client_linux_amd64", "123", "#"} << 1
                                  << "client_linux_amd64" << 123 << "" << false;
    QTest::newRow("second phase with version string")
        << QStringList{"update", "--clientupdate", "client_linux_amd64", "123", "3.1.0"} << 1 << "client_linux_amd64"
        << 123 << "3.1.0" << false;
    QTest::newRow("--clientupdate alone")
        << QStringList{"update", "--clientupdate"} << 1 << "client_linux_amd64" << 41 << "v41" << true;
    QTest::newRow("--nouser alone") << QStringList{"update", "--nouser"} << 0 << "update_linux_amd64" << 41 << "v41"
                                    << true;
    QTest::newRow("--nouser with type, no version string")
        << QStringList{"update", "--nouser", "update_linux_amd64", "9"} << 0 << "update_linux_amd64" << 9 << ""
        << false;
    QTest::newRow("two plain") << QStringList{"update", "client_linux_amd64", "77"} << 0 << "client_linux_amd64" << 77
                               << "" << false;
    QTest::newRow("one plain") << QStringList{"update", "client_linux_amd64"} << 0 << "update_linux_amd64" << 41
                               << "v41" << true;
    // Two arguments whose first is an option count as giving no type and version.
    QTest::newRow("two, first an option")
        << QStringList{"update", "--other", "77"} << 0 << "update_linux_amd64" << 41 << "v41" << true;
}

void tst_Configuration::commandLineForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, clientUpdate);
    QFETCH(QString, clientType);
    QFETCH(int, version);
    QFETCH(QString, versionString);
    QFETCH(bool, queried);

    m_server.resetCounts();
    Configuration config;
    QSignalSpy ready(&config, &Configuration::ready);
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // Every form here is accepted; with no ini written, the channel stays stable.
    QVERIFY(config.parseCommandLineOptions(arguments));
    QCOMPARE(config.m_clientUpdate, clientUpdate);
    QCOMPARE(config.m_clientType, clientType);
    QCOMPARE(config.m_channel, int(Configuration::STABLE));
    if (queried) {
        QVERIFY(!config.m_ready);
        QVERIFY(ready.wait(30000));
    } else {
        // Without a query the configuration is ready at once, and drainPosted shows that no ready
        // signal is queued for later either.
        QVERIFY(config.m_ready);
        TestEvents::drainPosted();
        QCOMPARE(ready.count(), 0);
    }
    QCOMPARE(config.m_version, version);
    QCOMPARE(config.m_versionString, versionString);
    QCOMPARE(m_server.requestCount(QStringLiteral("/mv3-client-2")), queried ? 1 : 0);
    QCOMPARE(fatal.count(), 0);
}

void tst_Configuration::channelFromUpdateIni_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("url");

    const QString fixed = Configuration::defaultUpdateImageUrl();
    // Columns: which ini is written (config dir, install dir or none), its text, the arguments,
    // and the expected channel, version and image URL. The rows use 0 for stable, 1 for beta and 2
    // for alpha.
    QTest::newRow("no ini") << "" << QByteArray() << QStringList{"update", "x", "5"} << 0 << 5 << fixed;
    // An alpha URL with alphaRevno takes the version from the ini (500) instead of the argument
    // (123), and a trailing slash is added to the URL.
    QTest::newRow("alpha revision wins over command line")
        << "config" << QByteArray("[Channel]\nalpha=http://alpha.example/img\nalphaRevno=500\n")
        << QStringList{"update", "client_linux_amd64", "123"} << 2 << 500 << "http://alpha.example/img/";
    // The argument "abc" would not parse, yet parsing succeeds because the ini's version is used
    // instead.
    QTest::newRow("alpha revision wins even over a bad command-line version")
        << "config" << QByteArray("[Channel]\nalpha=http://alpha.example/img/\nalphaRevno=500\n")
        << QStringList{"update", "client_linux_amd64", "abc"} << 2 << 500 << "http://alpha.example/img/";
    // A true Beta key selects beta even with beta set to false.
    QTest::newRow("beta false, Beta true") << "config" << QByteArray("[Channel]\nbeta=false\nBeta=true\n")
                                           << QStringList{"update", "x", "5"} << 1 << 5 << fixed;
    QTest::newRow("beta") << "config" << QByteArray("[Channel]\nbeta=true\n") << QStringList{"update", "x", "5"} << 1
                          << 5 << fixed;
    QTest::newRow("install ini when config has none")
        << "install" << QByteArray("[Channel]\nbeta=true\n") << QStringList{"update", "x", "5"} << 1 << 5 << fixed;
    // An empty alpha URL falls back to stable; alphaRevno is then not used.
    QTest::newRow("empty alpha is stable") << "config" << QByteArray("[Channel]\nalpha=\nalphaRevno=9\n")
                                           << QStringList{"update", "x", "5"} << 0 << 5 << fixed;
}

void tst_Configuration::channelFromUpdateIni()
{
    QFETCH(QString, where);
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, arguments);
    QFETCH(int, channel);
    QFETCH(int, version);
    QFETCH(QString, url);

    if (where == QLatin1String("config"))
        writeFile(m_dir.path() + QStringLiteral("/config/update.ini"), ini);
    else if (where == QLatin1String("install"))
        writeFile(installIni(), ini);
    // An install ini must lose against the config one.
    if (where == QLatin1String("config"))
        writeFile(installIni(), "[Channel]\nalpha=http://wrong.example/\n");

    // Set to a wrong value first, so each row proves that parsing sets the URL, back to the
    // default in rows without alpha.
    Configuration::s_updateImageUrl = QStringLiteral("http://stale.example/");
    Configuration config;
    QVERIFY(config.parseCommandLineOptions(arguments));
    QCOMPARE(config.m_channel, channel);
    QCOMPARE(config.m_version, version);
    QVERIFY(config.m_ready);
    QCOMPARE(Configuration::s_updateImageUrl, url);
}

void tst_Configuration::invalidAlphaRevisionIsRefused_data()
{
    QTest::addColumn<QByteArray>("revno");
    QTest::newRow("negative") << QByteArray("-5");
    QTest::newRow("not a number") << QByteArray("abc");
    // 4294967295 is 2^32 - 1, beyond the range of an int.
    QTest::newRow("too large") << QByteArray("4294967295");
}

void tst_Configuration::invalidAlphaRevisionIsRefused()
{
    QFETCH(QByteArray, revno);
    writeFile(m_dir.path() + QStringLiteral("/config/update.ini"),
              "[Channel]\nalpha=http://alpha.example/img\nalphaRevno=" + revno + "\n");
    m_server.resetCounts();
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // A bad alpha revision fails parsing even though the arguments give a valid version, and no
    // server query is made.
    QVERIFY(!config.parseCommandLineOptions(QStringList{"update", "client_linux_amd64", "123"}));
    QCOMPARE(fatal.count(), 1);
    // The message quotes the value as written in the ini.
    QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Invalid version nr (%1)").arg(QString::fromLatin1(revno)));
    QVERIFY(!config.m_ready);
    QCOMPARE(config.m_version, 0);
    QCOMPARE(m_server.requestCount(QStringLiteral("/mv3-client-2")), 0);
}

void tst_Configuration::configDirGetsSeparator()
{
    qputenv("MV3_CONFIG_DIR", "/some/where");
    // A missing trailing slash is added and an existing one is not doubled; an empty variable
    // falls back to .mv3client/ in the home folder.
    QCOMPARE(Configuration::configDir(), QStringLiteral("/some/where/"));
    qputenv("MV3_CONFIG_DIR", "/some/where/");
    QCOMPARE(Configuration::configDir(), QStringLiteral("/some/where/"));
    qputenv("MV3_CONFIG_DIR", "");
    QCOMPARE(Configuration::configDir(), QDir::homePath() + QStringLiteral("/.mv3client/"));
}

void tst_Configuration::createTempDirIgnoresTakenNames()
{
    const QString base = m_dir.path() + QStringLiteral("/tmp/morvane_temp_");
    // Another local user can make every name a counter would try.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(QDir().mkdir(base + QString::number(i)));
    // Name 1000 is taken by a plain file, which is not a folder the engine could use either.
    writeFile(base + QStringLiteral("1000"), "x");
    Configuration config;
    QVERIFY(config.createTempDir());
    const QString first = config.m_tempDir;
    QVERIFY2(isSessionName(first), qPrintable(first));
    QVERIFY(Configuration::isPrivateDirectory(first));
    // Drawn, not counted: the next session does not get a name one could have guessed from this one.
    QVERIFY(config.createTempDir());
    QVERIFY2(isSessionName(config.m_tempDir) && config.m_tempDir != first, qPrintable(config.m_tempDir));
    // 1000 planted folders plus the two sessions; the file named 1000 is not counted among the
    // folders.
    QCOMPARE(QDir(m_dir.path() + QStringLiteral("/tmp")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1002);

    QSignalSpy fatal(&config, &Configuration::fatalError);
    // A temporary path that does not exist is no temporary path at all.
    qputenv("TMPDIR", (m_dir.path() + QStringLiteral("/missing")).toUtf8());
    QVERIFY(!config.createTempDir());
    // One where nothing can be created, not even by root.
    qputenv("TMPDIR", "/proc");
    QVERIFY(!config.createTempDir());
    // One fatal error for each failure: a missing TMPDIR gives "get", and a folder that refuses
    // creation gives "create".
    QCOMPARE(fatal.count(), 2);
    QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Unable to get temp directory."));
    QCOMPARE(fatal.at(1).at(0).toString(), QStringLiteral("Unable to create temp directory."));
}

void tst_Configuration::unfilledTempDirIsRemoved()
{
    // No file may grow at all, as on a full file system; a folder can still be made.
    struct rlimit previous;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the test
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = previous;
    // Only the soft limit drops to zero; the hard limit stays, so setrlimit can restore the
    // previous values.
    none.rlim_cur = 0;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &none), 0);
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    const bool created = config.createTempDir();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!created);
    QCOMPARE(fatal.count(), 1);
    QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Unable to create temp directory."));
    // Nothing may remain, hidden entries included: the folder that could be made was removed again
    // after its content could not be written.
    QCOMPARE(
        QDir(m_dir.path() + QStringLiteral("/tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());
}

void tst_Configuration::createdTempDirIsPrivateAndNeverALink()
{
    const QString base = m_dir.path() + QStringLiteral("/tmp/morvane_temp_");
    // Names planted by someone else: a dangling link and a link to a directory.
    const QString target = m_dir.path() + QStringLiteral("/planted");
    QVERIFY(QFile::link(target, base + QStringLiteral("0")));
    QVERIFY(QDir().mkdir(m_dir.path() + QStringLiteral("/open")));
    QVERIFY(QFile::link(m_dir.path() + QStringLiteral("/open"), base + QStringLiteral("1")));
    Configuration config;
    QVERIFY(config.createTempDir());
    QVERIFY2(isSessionName(config.m_tempDir), qPrintable(config.m_tempDir));
    QVERIFY(Configuration::isPrivateDirectory(config.m_tempDir));
    // The dangling link was not followed: its target still does not exist.
    QVERIFY(!QFileInfo::exists(target));
    // Nor was the link to open followed: that folder is still empty.
    QCOMPARE(QDir(m_dir.path() + QStringLiteral("/open")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    // A link is refused even though it points at a real folder.
    QVERIFY(!Configuration::isPrivateDirectory(base + QStringLiteral("1")));
}

void tst_Configuration::streamsAndProxySettings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("streams");
    QTest::addColumn<QString>("proxy");
    // Rows without a usable positive streams value keep the default of 6; proxy stays empty unless
    // one is given.
    QTest::newRow("absent") << QByteArray() << 6 << "";
    QTest::newRow("zero") << QByteArray("[update]\nstreams=0\n") << 6 << "";
    QTest::newRow("negative") << QByteArray("[update]\nstreams=-3\n") << 6 << "";
    QTest::newRow("not a number") << QByteArray("[update]\nstreams=abc\n") << 6 << "";
    QTest::newRow("three and a proxy") << QByteArray("[update]\nstreams=3\nproxy=http://p.example:8080\n") << 3
                                       << "http://p.example:8080";
}

void tst_Configuration::streamsAndProxySettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, streams);
    QFETCH(QString, proxy);
    if (!ini.isEmpty())
        writeFile(installIni(), ini);
    Configuration config;
    config.readUpdateSettings();
    QCOMPARE(config.m_streams, streams);
    QCOMPARE(config.m_proxy, proxy);
}

void tst_Configuration::rateCapSetting_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("maxRate");
    // No maxrate means 0, that is no cap. Negative or non-numeric values also give 0, and maxrate
    // counts only in [update].
    QTest::newRow("absent: no cap") << QByteArray("[update]\nstreams=3\n") << 0;
    QTest::newRow("512 KB/s") << QByteArray("[update]\nmaxrate=512\n") << 512;
    QTest::newRow("negative") << QByteArray("[update]\nmaxrate=-5\n") << 0;
    QTest::newRow("not a number") << QByteArray("[update]\nmaxrate=fast\n") << 0;
    QTest::newRow("other group") << QByteArray("[Channel]\nmaxrate=512\n") << 0;
}

void tst_Configuration::rateCapSetting()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, maxRate);
    writeFile(installIni(), ini);
    Configuration config;
    config.readUpdateSettings();
    QCOMPARE(config.m_maxRate, maxRate);
}

void tst_Configuration::initalizeStartAdoptsOrCreates()
{
    Configuration config;
    // Given paths are taken as they are, without being created or checked.
    QVERIFY(config.initalizeStart(QStringLiteral("/given/tmp"), QStringLiteral("/given/install")));
    QCOMPARE(config.m_tempDir, QStringLiteral("/given/tmp"));
    QCOMPARE(config.m_installDir, QStringLiteral("/given/install"));

    Configuration fresh;
    // With empty paths it creates a session folder and installs to the binary's own folder.
    QVERIFY(fresh.initalizeStart(QString(), QString()));
    QVERIFY2(isSessionName(fresh.m_tempDir), qPrintable(fresh.m_tempDir));
    QCOMPARE(fresh.m_installDir, QCoreApplication::applicationDirPath());
}

void tst_Configuration::serverAnswers_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("fatal");
    // Columns: the configured channel index, the version number the server gives for it, and the
    // expected fatal message, empty for success.
    QTest::newRow("accepted") << 1 << "42"
                              << "";
    // Channel 2 has no entry in the map built below, so no version is found.
    QTest::newRow("missing channel") << 2 << ""
                                     << "Update server returned no version";
    QTest::newRow("empty number") << 0 << ""
                                  << "Update server returned no version";
    // 4294967295 is refused as out of range, as 0 is in the next row.
    QTest::newRow("not a number") << 0 << "4294967295"
                                  << "Update server returned invalid version nr (4294967295)";
    QTest::newRow("zero") << 0 << "0"
                          << "Update server returned invalid version nr (0)";
}

void tst_Configuration::serverAnswers()
{
    QFETCH(int, channel);
    QFETCH(QString, number);
    QFETCH(QString, fatal);

    Configuration config;
    config.m_channel = channel;
    QSignalSpy ready(&config, &Configuration::ready);
    QSignalSpy fatalSpy(&config, &Configuration::fatalError);
    UpdateVersions versions;
    // Stable carries the row's number only when channel 0 is configured; otherwise it carries a
    // valid 41 that must be ignored.
    versions[QStringLiteral("stable")] = qMakePair(channel == 0 ? number : QStringLiteral("41"), QStringLiteral("s"));
    if (channel == 1)
        versions[QStringLiteral("beta")] = qMakePair(number, QStringLiteral("4.2"));
    // Called directly with the map a version query would deliver, so no server is involved.
    config.on_updateAvailable(versions);
    if (fatal.isEmpty()) {
        QCOMPARE(ready.count(), 1);
        QVERIFY(config.m_ready);
        QCOMPARE(config.m_version, 42);
        QCOMPARE(config.m_versionString, QStringLiteral("4.2"));
    } else {
        QCOMPARE(ready.count(), 0);
        QVERIFY(!config.m_ready);
        QCOMPARE(fatalSpy.count(), 1);
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
    }
}

void tst_Configuration::failedQueryIsReportedNotReady()
{
    Configuration config;
    QSignalSpy ready(&config, &Configuration::ready);
    QSignalSpy failed(&config, &Configuration::versionQueryFailed);
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // An empty map counts as a failed query. Unlike the fatal rows above, it is reported through
    // versionQueryFailed, with no fatal error and without becoming ready.
    config.on_updateAvailable(UpdateVersions());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(ready.count(), 0);
    QCOMPARE(fatal.count(), 0);
    QVERIFY(!config.m_ready);
}

QTEST_MAIN(tst_Configuration)
#include "tst_configuration.moc"
