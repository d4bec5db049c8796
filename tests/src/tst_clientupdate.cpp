// Tests a whole client-mode update from the test server: signed product ini, plan, downloads, install.
#include "configuration.h"
#include "crypto.h"
#include "maintaskspecification.h"
#include "sha512.h"
#include "spytexts.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Version of the release under test. It is both the folder number under updater-images/client/ and
// the configured m_version, hence the "/9/" in the request paths checked below.
const int kVersion = 9;
const QString kIniName = QStringLiteral("mv3_client_linux_amd64.ini");

// Builds one value of the ini's [data] section: the download's digest and size, plus the installed
// digest, size and target when a target is given. For example, line("ab") gives "<digest of
// ab>::2".
QString line(const QByteArray &download, const QByteArray &installed = QByteArray(), const QString &target = QString())
{
    QString text = Sha512::hashHex(download) + QStringLiteral("::") + QString::number(download.size());
    if (!target.isEmpty())
        text += QStringLiteral("::%1::%2::%3").arg(Sha512::hashHex(installed)).arg(installed.size()).arg(target);
    return text;
}

// What the failure test breaks: a changed file on the server, a wrong expected result digest, or a
// cancel while downloading.
enum Fault { NoFault, TamperedOnServer, WrongInstalledDigest, CancelDuringDownloads };

} // namespace

class TestClientUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void updatesOlderInstallation();
    void failureLeavesInstallationAsItWas_data();
    void failureLeavesInstallationAsItWas();

private:
    // Places bytes under updater-images/client/<kVersion>/<name> in the served tree, creating
    // folders as needed.
    void publish(const QString &name, const QByteArray &bytes);
    // Publishes the product ini (packed and signed) built from the lines; %1 the old program's digest.
    void publishRelease(const QString &iniText);
    // Runs one update to its end and returns the task, or nullptr if neither finished nor canceled
    // arrived within 60 seconds. texts receives every message.
    MainTaskSpecification *run(Fault fault, QStringList *texts = nullptr);

    QTemporaryDir *m_served = nullptr;
    QTemporaryDir *m_temp = nullptr;
    QTemporaryDir *m_install = nullptr;
    TestHttpServer *m_server = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    Configuration *m_config = nullptr;
    // Maps each install-relative path to the content it must have after a successful update.
    QMap<QString, QByteArray> m_release;
    // The ini text for the unchanged release; the failure test edits a copy of it before
    // publishing.
    QString m_ini;
};

void TestClientUpdate::initTestCase()
{
    // Skipping here skips every test of the class, since all of them publish a signed ini.
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    registerCrypto();
}

void TestClientUpdate::publish(const QString &name, const QByteArray &bytes)
{
    const QString path = m_served->filePath(QStringLiteral("updater-images/client/%1/%2").arg(kVersion).arg(name));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(writeTestFile(path, bytes));
}

void TestClientUpdate::init()
{
    // Everything is rebuilt for each test, so each one starts with a fresh server, an older
    // installation and an empty temp folder.
    m_served = new QTemporaryDir;
    m_temp = new QTemporaryDir;
    m_install = new QTemporaryDir;
    m_server = new TestHttpServer;
    QVERIFY(m_server->start());
    m_server->setRoot(m_served->path());
    // This is a static setting, so it is set before this test's Configuration and task are made.
    Configuration::s_updateImageUrl = m_server->baseUrl() + QStringLiteral("/updater-images/client/");
    m_manager = new QNetworkAccessManager;
    m_config = new Configuration;
    m_config->m_clientUpdate = 1;
    m_config->m_version = kVersion;
    m_config->m_tempDir = m_temp->path();
    m_config->m_installDir = m_install->path();
    m_config->m_streams = 6;

    // The older installation.
    const QByteArray oldProgram = testPattern(120000, 1) + "build 8" + testPattern(50000, 2);
    const QDir install(m_install->path());
    for (const char *dir : {"bin", "data", "docs", "old/inner", "cache"})
        QVERIFY(install.mkpath(QLatin1String(dir)));
    QVERIFY(writeTestFile(install.filePath("bin/mv3client_linux_amd64"), oldProgram));
    QVERIFY(writeTestFile(install.filePath("data/packed.pak"), testPattern(70000, 3)));
    QVERIFY(writeTestFile(install.filePath("docs/readme.txt"), "old readme\n"));
    QVERIFY(writeTestFile(install.filePath("old/inner/obsolete.txt"), "obsolete"));
    // cache is a folder here and becomes a file in the release.
    QVERIFY(writeTestFile(install.filePath("cache/a"), "folder that becomes a file"));
    QVERIFY(writeTestFile(install.filePath("keep.txt"), "unchanged"));

    // The release: a patched program, a packed file, plain files changed, new and unchanged,
    // a deleted folder, and a folder that becomes a file.
    const QByteArray newProgram = testPattern(120000, 1) + "build 9!" + testPattern(50000, 2);
    const QByteArray packedProgram = packedContainer(newProgram);
    const QByteArray patch = ensemblePatch(oldProgram, newProgram);
    const QByteArray newPak = testPattern(80000, 4);
    const QByteArray packedPak = packedContainer(newPak);
    // In the release, cache is a file and old is absent, while keep.txt has the same content as
    // the installed copy.
    m_release = {
        {"bin/mv3client_linux_amd64", newProgram}, {"data/packed.pak", newPak}, {"docs/readme.txt", "new readme\n"},
        {"new/deep/file.txt", "brand new"},        {"keep.txt", "unchanged"},   {"cache", "a file now"}};
    publish(QStringLiteral("data/bin/mv3client_linux_amd64._lzma2_"), packedProgram);
    publish(QStringLiteral("data/mv3client_patch_"), patch);
    publish(QStringLiteral("data/packed.pak._lzma2_"), packedPak);
    for (const char *plain : {"docs/readme.txt", "new/deep/file.txt", "keep.txt", "cache"})
        publish(QStringLiteral("data/") + QLatin1String(plain), m_release.value(QLatin1String(plain)));

    m_ini = QStringLiteral("[data]\n");
    m_ini += QStringLiteral("bin/mv3client_linux_amd64._lzma2_=") +
             line(packedProgram, newProgram, QStringLiteral("bin/mv3client_linux_amd64")) + '\n';
    // Unlike the other entries, the installed fields of the patch hold the old program's digest
    // and size, not the new one's.
    m_ini +=
        QStringLiteral("mv3client_patch_=") + line(patch) +
        QStringLiteral("::%1::%2::bin/mv3client_linux_amd64\n").arg(Sha512::hashHex(oldProgram)).arg(oldProgram.size());
    m_ini += QStringLiteral("packed.pak._lzma2_=") + line(packedPak, newPak, QStringLiteral("data/packed.pak")) + '\n';
    for (const char *plain : {"docs/readme.txt", "new/deep/file.txt", "keep.txt", "cache"})
        m_ini += QLatin1String(plain) + QLatin1Char('=') + line(m_release.value(QLatin1String(plain))) + '\n';
    // Folders marked for deletion. docs and cache are rebuilt from the release while old stays
    // gone, as the tree check in updatesOlderInstallation expects.
    m_ini += QStringLiteral("[delete]\nold=2\ncache=2\ndocs=2\n");
}

void TestClientUpdate::cleanup()
{
    // Freed in reverse order of creation in init().
    delete m_config;
    delete m_manager;
    delete m_server;
    delete m_install;
    delete m_temp;
    delete m_served;
}

void TestClientUpdate::publishRelease(const QString &iniText)
{
    QTemporaryDir work;
    const QString ini = work.filePath(kIniName);
    QVERIFY(writeTestFile(ini, iniText.toUtf8()));
    QString output;
    // Signs the plain text, but only its packed form is published, next to the signature of the
    // unpacked text.
    QVERIFY2(TestKeys::sign(ini, &output), qPrintable(output));
    publish(kIniName + QStringLiteral("._lzma2_"), packedContainer(iniText.toUtf8()));
    publish(kIniName + QStringLiteral(".sig"), readTestFile(ini + QStringLiteral(".sig")));
}

MainTaskSpecification *TestClientUpdate::run(Fault fault, QStringList *texts)
{
    auto *main = new MainTaskSpecification(m_manager, m_config, m_manager, 1.0);
    if (fault == CancelDuringDownloads) {
        // Cancel once the download step is under way (the engine's cancel button).
        connect(m_server, &TestHttpServer::requestReceived, main, [main](const QString &path) {
            if (path.endsWith(QLatin1String("/data/packed.pak._lzma2_")))
                main->cancel();
        });
    }
    QSignalSpy finished(main, &TaskSpecification::finished);
    QSignalSpy canceled(main, &TaskSpecification::canceled);
    QSignalSpy messages(main, &TaskSpecification::message);
    main->execute();
    // Stands in for the engine's once-a-second statistics poll.
    QTimer poll;
    // The values are discarded; the call only runs alongside the update, as the poll would.
    connect(&poll, &QTimer::timeout, main, [main] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        main->getDownloadStatus(done, total, speed, downloading);
    });
    poll.start(50);
    // Either signal ends the wait; on a timeout run returns nullptr, which the tests reject with
    // QVERIFY(main).
    if (!QTest::qWaitFor([&] { return finished.count() + canceled.count() > 0; }, 60000))
        return nullptr;
    if (texts)
        *texts = spyTexts(messages);
    return main;
}

void TestClientUpdate::updatesOlderInstallation()
{
    publishRelease(m_ini);
    const QString obsolete = m_install->filePath(QStringLiteral("old"));
    MainTaskSpecification *main = run(NoFault);
    QVERIFY(main);
    QCOMPARE(main->state, TaskSpecification::Finished);
    QCOMPARE(main->doneFrac, 1.0);
    for (auto it = m_release.cbegin(); it != m_release.cend(); ++it)
        QCOMPARE(readTestFile(m_install->filePath(it.key())), it.value());
    QVERIFY(!QFileInfo::exists(obsolete));
    // Only the patch was fetched for the program, and nothing for the unchanged file.
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater-images/client/9/data/mv3client_patch_")), 1);
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater-images/client/9/data/bin/mv3client_linux_amd64._lzma2_")),
             0);
    QCOMPARE(m_server->requestCount(QStringLiteral("/updater-images/client/9/data/keep.txt")), 0);
    // The 0x777 mask keeps Qt's user, group and other bits and drops the owner bits, so the check
    // reads as rwxr-xr-x.
    QCOMPARE(QFile::permissions(m_install->filePath(QStringLiteral("bin/mv3client_linux_amd64"))) & 0x777,
             QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                 QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    const QStringList expected{"bin",
                               "bin/mv3client_linux_amd64",
                               "cache",
                               "data",
                               "data/packed.pak",
                               "docs",
                               "docs/readme.txt",
                               "keep.txt",
                               "new",
                               "new/deep",
                               "new/deep/file.txt"};
    // treeSnapshot's keys come sorted. cache/a and everything under old are gone, and cache is now
    // a file.
    QCOMPARE(treeSnapshot(m_install->path()).keys(), expected);
}

void TestClientUpdate::failureLeavesInstallationAsItWas_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("payload tampered on the server")
        << int(TamperedOnServer) << QStringLiteral("Signature check failed for <temp>/docs/readme.txt");
    QTest::newRow("installed result does not match")
        << int(WrongInstalledDigest) << QStringLiteral("Signature check failed for <install>/data/packed.pak");
    QTest::newRow("cancel during the downloads") << int(CancelDuringDownloads) << QString();
}

void TestClientUpdate::failureLeavesInstallationAsItWas()
{
    QFETCH(int, fault);
    QFETCH(QString, reason);
    QString ini = m_ini;
    if (fault == TamperedOnServer)
        publish(QStringLiteral("data/docs/readme.txt"), "NEW readme\n"); // same size, other bytes
    if (fault == WrongInstalledDigest)
        ini.replace(Sha512::hashHex(m_release.value("data/packed.pak")), Sha512::hashHex("something else"));
    publishRelease(ini);
    // Taken after publishing but before the run, so it is the state that the failed update must
    // leave untouched.
    const QMap<QString, QString> before = treeSnapshot(m_install->path());

    QStringList texts;
    MainTaskSpecification *main = run(Fault(fault), &texts);
    QVERIFY(main);
    // A cancel that stops sibling downloads ends failed as well as canceled; never finished.
    QVERIFY(main->state == TaskSpecification::Failed ||
            (fault == CancelDuringDownloads && main->state == TaskSpecification::Canceled));
    QCOMPARE(treeSnapshot(m_install->path()), before);
    reason.replace(QStringLiteral("<temp>"), m_temp->path()).replace(QStringLiteral("<install>"), m_install->path());
    // The cancel row has no reason and is judged by state and tree alone; on a mismatch every
    // message is printed.
    QVERIFY2(reason.isEmpty() || texts.contains(reason), qPrintable(texts.join('\n')));
}

QTEST_GUILESS_MAIN(TestClientUpdate)
#include "tst_clientupdate.moc"
