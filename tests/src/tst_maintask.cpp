// Tests the main task in both modes against the test HTTP server with signed product inis.
#include "configuration.h"
#include "container.h"
#include "crypto.h"
#include "maintaskspecification.h"
#include "sha512.h"
#include "spytexts.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "updateinidata.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// The version written into the configuration and used as the folder name under which each row
// publishes.
const int kVersion = 9;

// A non-zero clientUpdate selects the client product ini; zero selects the updater's.
QString iniName(int clientUpdate)
{
    return clientUpdate ? QStringLiteral("mv3_client_linux_amd64.ini") : QStringLiteral("update_linux_amd64.ini");
}

// Function-static, so every row installs identical bytes. testPattern(5000, 12) gives different
// content, and upToDate chooses between the two for the served file.
const QByteArray &installedContent()
{
    static const QByteArray c = testPattern(5000, 11);
    return c;
}

} // namespace

// The server and its served tree live for the whole run. Each row clears the tree and publishes
// only what that row needs.
class TestMainTask : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sequence_data();
    void sequence();

private:
    // Publishes the product ini of the mode, signed and packed, for the test version.
    void publish(int clientUpdate, const QByteArray &ini);

    // The root that m_server serves, laid out as updater-images/client/<version>/.
    QTemporaryDir m_served;
    TestHttpServer m_server;
};

// The image URL points at the local server before any row runs, so every request the task makes
// goes there.
void TestMainTask::initTestCase()
{
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    registerCrypto();
    QVERIFY(m_server.start());
    Configuration::s_updateImageUrl = m_server.baseUrl() + QStringLiteral("/updater-images/client/");
    m_server.setRoot(m_served.path());
}

// The served folder receives two files: a detached signature made over the plain ini, and the same
// ini packed with the ._lzma2_ suffix. The plain ini stays in staging and is never served.
void TestMainTask::publish(int clientUpdate, const QByteArray &ini)
{
    const QString dir = m_served.filePath(QStringLiteral("updater-images/client/%1").arg(kVersion));
    QVERIFY(QDir().mkpath(dir));
    QTemporaryDir staging;
    const QString plain = staging.filePath(iniName(clientUpdate));
    QVERIFY(writeTestFile(plain, ini));
    QString output;
    QVERIFY2(TestKeys::sign(plain, &output), qPrintable(output));
    // QFile::copy does not overwrite an existing file, so any old signature is removed first.
    QFile::remove(dir + "/" + iniName(clientUpdate) + ".sig");
    QVERIFY(QFile::copy(plain + ".sig", dir + "/" + iniName(clientUpdate) + ".sig"));
    QVERIFY(mvpatch::PackContainerFile(QFile::encodeName(plain).toStdString(),
                                       QFile::encodeName(dir + "/" + iniName(clientUpdate) + "._lzma2_").toStdString(),
                                       false));
}

void TestMainTask::sequence_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<bool>("upToDate");
    QTest::addColumn<bool>("published");
    QTest::addColumn<bool>("withDeletion");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("lastText");
    // What the disks report free (unset: their real figures).
    QTest::addColumn<QByteArray>("freeBytes");

    QTest::newRow("client, everything up to date") << 1 << true << true << false << true << QString() << QByteArray();
    QTest::newRow("client, only a deletion") << 1 << true << true << true << true << QString() << QByteArray();
    QTest::newRow("client, files to install") << 1 << false << true << true << true << QString() << QByteArray();
    QTest::newRow("updater, everything up to date") << 0 << true << true << false << true << QString() << QByteArray();
    QTest::newRow("updater, files to fetch") << 0 << false << true << false << true << QString() << QByteArray();
    // With nothing published, the failure names the packed ini the task asked for.
    QTest::newRow("client, no product ini on the server")
        << 1 << true << false << false << false
        << QStringLiteral("Unable to download mv3_client_linux_amd64.ini._lzma2_") << QByteArray();
    // Stopped once the plan is known: nothing fetched, nothing installed, nothing deleted.
    QTest::newRow("client, disk too small for the update")
        << 1 << false << true << true << false << QStringLiteral("Not enough disk space in ") << QByteArray("6000");
    QTest::newRow("updater, disk too small for the update")
        << 0 << false << true << false << false << QStringLiteral("Not enough disk space in ") << QByteArray("6000");
    QTest::newRow("client, enough disk space")
        << 1 << false << true << true << true << QString() << QByteArray("1000000");
}

void TestMainTask::sequence()
{
    QFETCH(int, clientUpdate);
    QFETCH(bool, upToDate);
    QFETCH(bool, published);
    QFETCH(bool, withDeletion);
    QFETCH(bool, ok);
    QFETCH(QString, lastText);
    QFETCH(QByteArray, freeBytes);

    QTemporaryDir install, temp;
    // The installation holds lib/a.so with the installed content and lib/old.so, which only the
    // [delete] section names.
    QVERIFY(QDir().mkpath(install.filePath("lib")));
    QVERIFY(writeTestFile(install.filePath("lib/a.so"), installedContent()));
    QVERIFY(writeTestFile(install.filePath("lib/old.so"), "old"));
    const QByteArray wanted = upToDate ? installedContent() : testPattern(5000, 12);
    // The served tree is cleared for every row, so a previous row's ini or file can never answer
    // this one.
    QDir(m_served.path()).removeRecursively();
    if (published) {
        // Built ini, e.g. "[bin]\nlib/a.so=<SHA-512 hex>::5000\n[delete]\nlib/old.so=1\n". The
        // [delete] part appears only when withDeletion is set.
        publish(clientUpdate, "[bin]\nlib/a.so=" + Sha512::hashHex(wanted).toUtf8() + "::5000\n" +
                                  (withDeletion ? "[delete]\nlib/old.so=1\n" : ""));
        const QString file = m_served.filePath(QStringLiteral("updater-images/client/%1/bin/lib/a.so").arg(kVersion));
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(writeTestFile(file, wanted));
    }

    Configuration config;
    config.m_clientUpdate = clientUpdate;
    config.m_version = kVersion;
    config.m_tempDir = temp.path();
    config.m_installDir = install.path();
    // The self-update step hands the session record on to the second phase.
    QVERIFY(UpdateIniData::modify(kVersion, temp.path(), install.path(), Configuration::defaultClientType(0)));
    QNetworkAccessManager manager;
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    // The free-space override is set only for rows that give one and removed right after the run,
    // so other rows see real disk figures.
    if (!freeBytes.isEmpty())
        qputenv("MV3_TEST_FREE_BYTES", freeBytes);
    // requestCount below must count only this row's requests.
    m_server.resetCounts();
    task.execute();
    // The run ends with exactly one of finished or canceled, within 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 30000);
    qunsetenv("MV3_TEST_FREE_BYTES");
    // The session record is removed, so the next row's modify starts from nothing.
    UpdateIniData::removeRecord();

    const QStringList texts = spyTexts(messages);
    QCOMPARE(texts.first(),
             QStringLiteral("Starting update process for ") + QLatin1String(clientUpdate ? "client" : "updater"));
    // The client has seven subtasks and the updater six. The list is the same whether the run
    // succeeds or fails.
    QList<qreal> weights;
    for (const TaskSpecification *child : task.subTasks())
        weights << child->weight;
    // Product ini, plan, downloads, pre-install; then replacement and deletion (client) or the
    // self-update (updater); post-install last.
    QCOMPARE(weights, clientUpdate ? (QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.1})
                                   : (QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.1}));
    QCOMPARE(task.state, ok ? TaskSpecification::Finished : TaskSpecification::Failed);
    if (ok) {
        QCOMPARE(task.doneFrac, 1.0);
    } else {
        // Failure texts may come through message or error, so both are searched for lastText as a
        // prefix.
        const QStringList all = texts + spyTexts(errors);
        QVERIFY2(std::any_of(all.cbegin(), all.cend(), [&](const QString &t) { return t.startsWith(lastText); }),
                 qPrintable(all.join(QLatin1Char('|'))));
    }
    // Only a published, out-of-date, successful row downloads a.so; the disk-space rows stop
    // before any fetch.
    const bool fetched = published && !upToDate && ok;
    QCOMPARE(m_server.requestCount(QStringLiteral("/updater-images/client/%1/bin/lib/a.so").arg(kVersion)) > 0,
             fetched);
    // Compiled only after a verified product ini; its plan is the task's.
    QCOMPARE(task.subTasks().at(1)->state == TaskSpecification::Idle, !published);
    QCOMPARE(task.plan.downloads.size(), fetched ? 1 : 0);
    // The temporary directory holds the download, and in updater mode the new updater's
    // unchanged files as well.
    QCOMPARE(QFile::exists(temp.filePath("lib/a.so")), published && (fetched || (upToDate && !clientUpdate)));
    // Only a client update changes the installation: to the release, with its deletion.
    const bool deleted = withDeletion && ok;
    // The installation root must still hold only lib, whatever the mode or outcome.
    QCOMPARE(QDir(install.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"lib"});
    QCOMPARE(QDir(install.filePath("lib")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             (deleted ? QStringList{"a.so"} : QStringList{"a.so", "old.so"}));
    // a.so changes only in a successful, published client run; updater runs never touch the
    // installation.
    QCOMPARE(readTestFile(install.filePath("lib/a.so")), clientUpdate && published && ok ? wanted : installedContent());
    // The first phase leaves the record for the second beside the new updater's files.
    QCOMPARE(QFile::exists(temp.filePath("update.ini")), !clientUpdate && ok);
}

QTEST_GUILESS_MAIN(TestMainTask)
#include "tst_maintask.moc"
