// Tests the download step: parallel fetches from the test server, digest checks, the statistics total.
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "partialdownload.h"
#include "sha512.h"
#include "spytexts.h"
#include "taskrun.h"
#include "testfiles.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const int kVersion = 7;

// Builds the path a file has under the server root and in fault keys. For example, section "bin"
// and file "game.pak" give "/updater-images/client/7/bin/game.pak". The same string places the
// published file under m_served and names it in setFault, setBody and requestCount, so all of them
// refer to the file the task is told to fetch through the URL set in init.
QString serverPath(const DownloadEntry &entry)
{
    return QStringLiteral("/updater-images/client/%1/%2/%3").arg(kVersion).arg(entry.section, entry.fileName);
}

// Gathers the four out-parameters of getDownloadStatus so a test can keep one reading and compare
// its fields later.
struct Status {
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
};

// Each call is a real statistics query on the task, not just a read;
// statusReportsPlannedTotalFromTheStart polls it so the task's own timeout handling gets a chance
// to run.
Status statusOf(TaskSpecification *task)
{
    Status s;
    task->getDownloadStatus(s.done, s.total, s.speed, s.downloading);
    return s;
}

} // namespace

// Every test function gets its own server, served root, destination directory, network manager and
// configuration. These are built in init and deleted in cleanup, so faults, counts and files never
// carry from one test or data row to the next.
class TestDownloadFileList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void emptyPlanFinishesAtOnce();
    void downloadsBoundedByStreams_data();
    void downloadsBoundedByStreams();
    void statusReportsPlannedTotalFromTheStart();
    void oneFileOfManyFailing();
    void mismatchIsFetchedOnceMore_data();
    void mismatchIsFetchedOnceMore();
    void oversizedAnswerNeverFillsTheDisk();
    void nameLeavingTheTemporaryDirectoryIsRefused_data();
    void nameLeavingTheTemporaryDirectoryIsRefused();
    void continuesWhatAnEarlierRunLeft_data();
    void continuesWhatAnEarlierRunLeft();
    void smallFileIsFetchedAgainWhole();
    void rateCapHoldsAllDownloadsTogether_data();
    void rateCapHoldsAllDownloadsTogether();

private:
    // Publishes a file on the server and returns its plan entry.
    DownloadEntry publish(const QString &section, const QString &name, const QByteArray &bytes);
    // The task is handed a pointer to m_downloads, so whatever has been appended before execute()
    // is the plan. The final 0.4 is the share of progress that doneFrac shows once the list has
    // finished, as emptyPlanFinishesAtOnce and downloadsBoundedByStreams check.
    DownloadFileListTaskSpecification *makeList();
    // Publishes bytes, lets a run fetch the first 120,000 of them and cancels it, as a player
    // closing the updater would.
    DownloadEntry cancelPartWay(const QString &name, const QByteArray &bytes);

    // Root the test server serves from; published files live under it at serverPath.
    QTemporaryDir *m_served = nullptr;
    // The task's temporary directory, where finished files and the ".partial" folder appear.
    QTemporaryDir *m_temp = nullptr;
    TestHttpServer *m_server = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    Configuration *m_config = nullptr;
    // The plan passed to every list built by makeList; init clears it because tests append to it.
    QList<DownloadEntry> m_downloads;
};

// QtTest calls this before each test function and each data row. The static image URL must point
// at this run's server, whose port changes every time. Six streams is the default that tests
// override.
void TestDownloadFileList::init()
{
    m_served = new QTemporaryDir;
    m_temp = new QTemporaryDir;
    m_server = new TestHttpServer;
    QVERIFY(m_server->start());
    m_server->setRoot(m_served->path());
    Configuration::s_updateImageUrl = m_server->baseUrl() + QStringLiteral("/updater-images/client/");
    m_manager = new QNetworkAccessManager;
    m_config = new Configuration;
    m_config->m_version = kVersion;
    m_config->m_tempDir = m_temp->path();
    m_config->m_streams = 6;
    m_downloads.clear();
}

// Deletes in the reverse order of creation; the temporary directories take their contents with
// them.
void TestDownloadFileList::cleanup()
{
    delete m_config;
    delete m_manager;
    delete m_server;
    delete m_temp;
    delete m_served;
}

DownloadEntry TestDownloadFileList::publish(const QString &section, const QString &name, const QByteArray &bytes)
{
    DownloadEntry entry;
    entry.section = section;
    entry.fileName = name;
    entry.sha512 = Sha512::hashHex(bytes).toUpper(); // digests compare ignoring case
    entry.size = quint64(bytes.size());
    // The file goes where the task's request will look for it. mkpath creates nested folders such
    // as "sub/deeper" that a file name may carry.
    const QString path = m_served->path() + serverPath(entry);
    QDir().mkpath(QFileInfo(path).path());
    writeTestFile(path, bytes);
    return entry;
}

DownloadFileListTaskSpecification *TestDownloadFileList::makeList()
{
    return new DownloadFileListTaskSpecification(&m_downloads, m_manager, m_config, m_manager, 0.4);
}

// The server stops sending after 120,000 body bytes, which leaves the transfer hanging until
// cancel. With 300,000 bytes, the awaited doneFrac is 0.4 * 0.8 * 120000 / 300000 = 0.128.
DownloadEntry TestDownloadFileList::cancelPartWay(const QString &name, const QByteArray &bytes)
{
    const DownloadEntry entry = publish(QStringLiteral("bin"), name, bytes);
    m_downloads << entry;
    TestHttpServer::Fault stall;
    stall.stallAfterBytes = 120000;
    m_server->setFault(serverPath(entry), stall);

    auto *list = makeList();
    QSignalSpy canceled(list, &TaskSpecification::canceled);
    list->execute();
    // QTRY_VERIFY and QCOMPARE return from the function they are in, and this one returns a
    // DownloadEntry. Wrapping them in a void lambda lets them bail out, and callers check
    // QTest::currentTestFailed afterwards.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(qFuzzyCompare(list->doneFrac, 0.4 * 0.8 * 120000 / bytes.size()), 30000); }();
    list->cancel();
    [&] { QCOMPARE(canceled.count(), 1); }();
    delete list;
    return entry;
}

void TestDownloadFileList::emptyPlanFinishesAtOnce()
{
    // With m_downloads empty, the plan has nothing in it.
    auto *list = makeList();
    QSignalSpy messages(list, &TaskSpecification::message);
    QSignalSpy finished(list, &TaskSpecification::finished);
    list->execute();
    QCOMPARE(finished.count(), 1); // inside execute(), no event-loop pass
    QCOMPARE(spyTexts(messages), QStringList{QStringLiteral("No downloads needed")});
    // Even with no work, the list reports its full 0.4 share.
    QCOMPARE(list->doneFrac, 0.4);
    QCOMPARE(statusOf(list).total, quint64(0));
    QCOMPARE(m_server->totalRequestCount(), 0);
}

// Each stream count is tried both with and without the server keeping connections open.
void TestDownloadFileList::downloadsBoundedByStreams_data()
{
    QTest::addColumn<int>("streams");
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("one stream: strictly one after another") << 1 << false;
    QTest::newRow("six streams") << 6 << false;
    // A server that keeps connections open is asked no more connections than there are streams.
    QTest::newRow("one stream, kept connections") << 1 << true;
    QTest::newRow("six streams, kept connections") << 6 << true;
}

// There are 14 files of 30,000 to 44,443 bytes (30000 + 13 * 1111), each with its own pattern.
// Names vary as follows: i = 0 gives "f0", i = 1 gives "sub/f1.bin", i = 2 gives
// "sub/deeper/f2.bin".
void TestDownloadFileList::downloadsBoundedByStreams()
{
    QFETCH(int, streams);
    QFETCH(bool, keepAlive);
    m_config->m_streams = streams;
    m_server->setKeepAlive(keepAlive);
    QList<QByteArray> contents;
    for (int i = 0; i < 14; ++i) {
        contents << testPattern(30000 + i * 1111, i);
        // Half of them share a subfolder; two levels deep for some.
        const QString name = i % 2
                                 ? QStringLiteral("sub/f%1.bin").arg(i)
                                 : (i % 4 ? QStringLiteral("sub/deeper/f%1.bin").arg(i) : QStringLiteral("f%1").arg(i));
        m_downloads << publish(QStringLiteral("data"), name, contents.last());
    }
    auto *list = makeList();
    int maxRunning = 0;
    // Each request counts the sub-tasks running at that moment and keeps the peak. Passing list as
    // the context object drops the connection when the list is deleted.
    connect(m_server, &TestHttpServer::requestReceived, list, [list, &maxRunning] {
        int running = 0;
        for (const TaskSpecification *child : list->subTasks())
            running += child->state == TaskSpecification::Running;
        maxRunning = qMax(maxRunning, running);
    });
    QSignalSpy messages(list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(list));
    QCOMPARE(list->state, TaskSpecification::Finished);
    QCOMPARE(list->doneFrac, 0.4);
    // With 14 files, the peak must reach the stream count exactly (1 or 6), never more and never
    // less.
    QCOMPARE(maxRunning, qMin(streams, m_downloads.size()));
    // One request per file means no download was repeated.
    QCOMPARE(m_server->totalRequestCount(), m_downloads.size());
    if (keepAlive)
        QVERIFY2(m_server->connectionCount() <= streams, qPrintable(QString::number(m_server->connectionCount())));
    else
        QCOMPARE(m_server->connectionCount(), m_downloads.size());
    for (int i = 0; i < m_downloads.size(); ++i)
        QCOMPARE(readTestFile(m_temp->filePath(m_downloads.at(i).fileName)), contents.at(i));
    QCOMPARE(spyTexts(messages).first(), QStringLiteral("Downloading files"));
}

// Four files of 20,000, 40,000, 60,000 and 80,000 bytes give a planned total of 200,000.
void TestDownloadFileList::statusReportsPlannedTotalFromTheStart()
{
    quint64 planned = 0;
    for (int i = 0; i < 4; ++i) {
        m_downloads << publish(QStringLiteral("s"), QStringLiteral("f%1").arg(i), testPattern(20000 * (i + 1), i));
        planned += m_downloads.last().size;
    }
    // Nothing arrives until the test lets it: the statistics must still show the plan.
    TestHttpServer::Fault stall;
    // A stall after zero bytes means each request gets its headers but no body at all.
    stall.stallAfterBytes = 0;
    for (const DownloadEntry &entry : qAsConst(m_downloads))
        m_server->setFault(serverPath(entry), stall);
    auto *list = makeList();
    QSignalSpy finished(list, &TaskSpecification::finished);
    list->execute();
    // This is read straight after execute(), before any event-loop pass, and must already show the
    // whole plan.
    QCOMPARE(statusOf(list).total, planned);
    // The default six streams let all four requests start together.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->totalRequestCount(), 4, 30000);
    const Status early = statusOf(list);
    QCOMPARE(early.total, planned);
    QCOMPARE(early.done, quint64(0));

    // The stalled attempts time out through the statistics query and start again unstalled.
    m_server->clearFaults();
    // Every 5 ms the status is queried again. Without this polling, the stalled transfers would
    // never be given up and finished.wait would time out.
    QTimer poll;
    connect(&poll, &QTimer::timeout, list, [list] { statusOf(list); });
    poll.start(5);
    QVERIFY(finished.wait(30000));
    poll.stop();
    const Status end = statusOf(list);
    QCOMPARE(end.total, planned);
    QCOMPARE(end.done, planned);
    QVERIFY(!end.downloading);
}

// There are eight files of 50,000 bytes. File 3 answers 404. Files 0–2, 4 and 5 hang after 1,000
// bytes, while 6 and 7 wait behind the six streams.
void TestDownloadFileList::oneFileOfManyFailing()
{
    for (int i = 0; i < 8; ++i)
        m_downloads << publish(QStringLiteral("s"), QStringLiteral("f%1").arg(i), testPattern(50000, i));
    TestHttpServer::Fault missing;
    missing.status = 404;
    m_server->setFault(serverPath(m_downloads.at(3)), missing);
    // Keep the others busy until the failure is decided, so some are still running then.
    TestHttpServer::Fault slow;
    slow.stallAfterBytes = 1000;
    for (int i : {0, 1, 2, 4, 5})
        m_server->setFault(serverPath(m_downloads.at(i)), slow);

    auto *list = makeList();
    QSignalSpy messages(list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(list));
    QCOMPARE(list->state, TaskSpecification::Failed);
    const QStringList texts = spyTexts(messages);
    // The 404 is reported five times, and then the task gives up on f3 with a single final
    // message.
    QCOMPARE(texts.count(QStringLiteral("s/f3 returned 404")), 5);
    QVERIFY(texts.contains(QStringLiteral("Unable to download s/f3")));
    for (int i : {0, 1, 2, 4, 5}) {
        QVERIFY2(texts.contains(QStringLiteral("Abort downloading s/f%1").arg(i)), qPrintable(texts.join('\n')));
        // The interrupted downloads leave no file behind.
        QVERIFY(!QFile::exists(m_temp->filePath(m_downloads.at(i).fileName)));
    }
    // Files queued behind the failure are never requested.
    QCOMPARE(m_server->requestCount(serverPath(m_downloads.at(7))), 0);
    QVERIFY(!QFile::exists(m_temp->filePath(QStringLiteral("f3"))));
}

void TestDownloadFileList::mismatchIsFetchedOnceMore_data()
{
    QTest::addColumn<bool>("damagedEveryTime");
    QTest::newRow("damaged once on the way") << false;
    QTest::newRow("the server's copy is wrong") << true;
}

// Flipping bit 0 of the byte at offset 4,321 breaks the digest, while the size still matches the
// plan.
void TestDownloadFileList::mismatchIsFetchedOnceMore()
{
    QFETCH(bool, damagedEveryTime);
    const QByteArray good = testPattern(70000, 3);
    m_downloads << publish(QStringLiteral("s"), QStringLiteral("lib/a.so"), good);
    const QString path = serverPath(m_downloads.first());
    QByteArray bad = good;
    bad[4321] = char(bad[4321] ^ 1);
    // setBody makes the server answer with these bytes instead of the published file.
    m_server->setBody(path, bad);
    if (!damagedEveryTime) {
        // The answer is chosen after this signal: the second request gets the published file.
        connect(m_server, &TestHttpServer::requestReceived, this, [this, path](const QString &p) {
            // Once the second request for the path arrives, the override is removed, so only the
            // first answer is damaged.
            if (p == path && m_server->requestCount(path) == 2)
                m_server->removeBody(path);
        });
    }
    auto *list = makeList();
    QSignalSpy messages(list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(list));
    const QString local = m_temp->filePath(QStringLiteral("lib/a.so"));
    const QString mismatch = QStringLiteral("Signature check failed for %1").arg(local);
    // In both rows there is exactly one retry: the damaged file is fetched a second time, and
    // never a third.
    QCOMPARE(m_server->requestCount(path), 2);
    if (damagedEveryTime) {
        QCOMPARE(list->state, TaskSpecification::Failed);
        QCOMPARE(spyTexts(messages).count(mismatch), 2);
        QVERIFY(!QFile::exists(local)); // nothing wrong is left for a later run to pick up
    } else {
        QCOMPARE(list->state, TaskSpecification::Finished);
        QCOMPARE(spyTexts(messages).count(mismatch), 1);
        QCOMPARE(readTestFile(local), good);
    }
}

void TestDownloadFileList::oversizedAnswerNeverFillsTheDisk()
{
    // The plan records 4,000 bytes, while the server sends 3 MiB (3,145,728 bytes).
    m_downloads << publish(QStringLiteral("s"), QStringLiteral("big"), testPattern(4000, 1));
    // The server answers far more than the plan says the file holds.
    m_server->setBody(serverPath(m_downloads.first()), testPattern(3 * 1024 * 1024, 2));
    auto *list = makeList();
    QSignalSpy messages(list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(list));
    QCOMPARE(list->state, TaskSpecification::Failed);
    QVERIFY(spyTexts(messages).contains(QStringLiteral("s/big is larger than the expected 4000 bytes")));
    QVERIFY(!QFile::exists(m_temp->filePath(QStringLiteral("big"))));
}

void TestDownloadFileList::nameLeavingTheTemporaryDirectoryIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << QStringLiteral("../escape");
    QTest::newRow("inner parent") << QStringLiteral("a/../../escape");
    QTest::newRow("absolute") << QStringLiteral("/tmp/escape");
}

// The entry has no digest and no published file, because the name must be refused before anything
// is fetched. "a/../../escape" climbs one level above the directory, just like "../escape".
void TestDownloadFileList::nameLeavingTheTemporaryDirectoryIsRefused()
{
    QFETCH(QString, name);
    DownloadEntry entry;
    entry.section = QStringLiteral("s");
    entry.fileName = name;
    entry.size = 3;
    m_downloads << entry;
    auto *list = makeList();
    QSignalSpy messages(list, &TaskSpecification::message);
    QSignalSpy canceled(list, &TaskSpecification::canceled);
    list->execute();
    // The refusal happens inside execute(), so cancel, the Failed state and the single message can
    // be checked without running the event loop.
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(list->state, TaskSpecification::Failed);
    QCOMPARE(spyTexts(messages), QStringList{QStringLiteral("Invalid file name %1").arg(name)});
    QCOMPARE(m_server->totalRequestCount(), 0);
}

void TestDownloadFileList::continuesWhatAnEarlierRunLeft_data()
{
    QTest::addColumn<QString>("between"); // what happens to the kept bytes between the runs
    QTest::addColumn<int>("nextVersion"); // the version the next run fetches
    QTest::addColumn<qint64>("nextSent"); // body bytes the server sends the next run
    // Only a continued transfer sends just the missing 180,000 of 300,000 bytes. Every other row
    // starts over and sends all 300,000.
    QTest::newRow("cancelled, continued") << QString() << kVersion << qint64(180000);
    QTest::newRow("plan of another version") << QString() << kVersion + 1 << qint64(300000);
    QTest::newRow("record edited") << QStringLiteral("edit") << kVersion << qint64(300000);
    QTest::newRow("data longer than planned") << QStringLiteral("grow") << kVersion << qint64(300000);
    QTest::newRow("record is a link") << QStringLiteral("link") << kVersion << qint64(300000);
    QTest::newRow("record missing") << QStringLiteral("unrecord") << kVersion << qint64(300000);
    QTest::newRow("data of another user") << QStringLiteral("chown") << kVersion << qint64(300000);
}

void TestDownloadFileList::continuesWhatAnEarlierRunLeft()
{
    QFETCH(QString, between);
    QFETCH(int, nextVersion);
    QFETCH(qint64, nextSent);

    const QByteArray bytes = testPattern(300000);
    const DownloadEntry entry = cancelPartWay(QStringLiteral("game.pak"), bytes);
    // A failure inside cancelPartWay cannot end this function, so it is checked here.
    if (QTest::currentTestFailed())
        return;

    const QString local = m_temp->filePath(QStringLiteral("game.pak"));
    // Built with the same directory, name, digest and size as the task's download, this object
    // gives the paths of the kept data and its record.
    const PartialDownload partial(m_temp->path(), entry.fileName, entry.sha512.toLatin1(), qint64(entry.size));
    QVERIFY(!QFile::exists(local)); // nothing partial where a complete file is looked for
    // Exactly the 120,000 bytes sent before the stall were kept.
    QCOMPARE(QFileInfo(partial.dataPath()).size(), qint64(120000));
    QVERIFY(QFileInfo(partial.recordPath()).isFile());

    // Each branch spoils one thing the next run relies on: the record's etag, the data's length,
    // the record being a plain file, the record existing, or the data's owner.
    if (between == QLatin1String("edit")) {
        QSettings record(partial.recordPath(), QSettings::IniFormat);
        record.setValue(QStringLiteral("partial/etag"), QByteArray("\"other\""));
    } else if (between == QLatin1String("grow")) {
        QFile data(partial.dataPath());
        QVERIFY(data.open(QIODevice::Append));
        // Appending 200,000 bytes makes the kept data 320,000, longer than the planned 300,000.
        data.write(testPattern(200000, 3));
    } else if (between == QLatin1String("link")) {
        const QString elsewhere = m_temp->filePath(QStringLiteral("elsewhere.ini"));
        QVERIFY(QFile::rename(partial.recordPath(), elsewhere));
        QVERIFY(QFile::link(elsewhere, partial.recordPath()));
    } else if (between == QLatin1String("unrecord")) {
        QVERIFY(QFile::remove(partial.recordPath()));
    } else if (between == QLatin1String("chown")) {
        // Another user could have put anything there; only root can make such a file here.
        if (::geteuid() != 0)
            QSKIP("needs root to give a file to another user");
        QCOMPARE(::chown(QFile::encodeName(partial.dataPath()).constData(), 65534, 65534), 0);
    }

    // The next run of the same session.
    m_server->clearFaults();
    m_server->resetCounts();
    if (nextVersion != kVersion) {
        m_config->m_version = nextVersion;
        // Copies the file to the next version's path, turning "/7/" into "/8/" in the path.
        const QString path = m_served->path() + serverPath(entry).replace(QStringLiteral("/%1/").arg(kVersion),
                                                                          QStringLiteral("/%1/").arg(nextVersion));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeTestFile(path, bytes));
    }
    auto *list = makeList();
    QVERIFY(runTaskToEnd(list));
    QCOMPARE(list->state, TaskSpecification::Finished);
    QCOMPARE(readTestFile(local), bytes);
    // The bytes sent are 180,000 when the transfer is continued and 300,000 when it starts over.
    QCOMPARE(m_server->totalBytesSent(), nextSent);
    QCOMPARE(m_server->totalRequestCount(), 1);
    // A Range request appears exactly when the transfer is continued.
    QCOMPARE(m_server->lastRequestHeaders(serverPath(entry)).contains("Range: bytes=120000-"), nextSent < 300000);
    // Nothing is left over for a third run.
    QVERIFY(QDir(m_temp->filePath(QStringLiteral(".partial"))).entryList(QDir::Files | QDir::System).isEmpty());
}

void TestDownloadFileList::smallFileIsFetchedAgainWhole()
{
    // Below the size worth a record, a cancelled transfer leaves nothing to continue.
    const int size = int(PartialDownload::kSmallestRecorded) - 1;
    const QByteArray bytes = testPattern(size, 5);
    const DownloadEntry entry = cancelPartWay(QStringLiteral("small.bin"), bytes);
    if (QTest::currentTestFailed())
        return;
    const PartialDownload partial(m_temp->path(), entry.fileName, entry.sha512.toLatin1(), qint64(entry.size));
    // No record was written for a file this small.
    QVERIFY(!QFileInfo::exists(partial.recordPath()));

    m_server->clearFaults();
    m_server->resetCounts();
    auto *list = makeList();
    QVERIFY(runTaskToEnd(list));
    QCOMPARE(list->state, TaskSpecification::Finished);
    QCOMPARE(readTestFile(m_temp->filePath(QStringLiteral("small.bin"))), bytes);
    // The whole file is sent again, not just its remainder.
    QCOMPARE(m_server->totalBytesSent(), qint64(size));
    QVERIFY(QDir(m_temp->filePath(QStringLiteral(".partial"))).entryList(QDir::Files | QDir::System).isEmpty());
}

void TestDownloadFileList::rateCapHoldsAllDownloadsTogether_data()
{
    QTest::addColumn<int>("streams");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once share the cap") << 3;
}

void TestDownloadFileList::rateCapHoldsAllDownloadsTogether()
{
    QFETCH(int, streams);
    m_config->m_streams = streams;
    // The cap of 100 KB/s applies to all downloads taken together.
    m_config->m_maxRate = 100; // KB/s
    QList<QByteArray> contents;
    for (int i = 0; i < 3; ++i) {
        // Three files of 61,440 bytes each, 184,320 bytes in total.
        contents << testPattern(60 * 1024, i);
        m_downloads << publish(QStringLiteral("bin"), QStringLiteral("part%1.bin").arg(i), contents.last());
    }
    auto *list = makeList();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runTaskToEnd(list));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(list->state, TaskSpecification::Finished);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(readTestFile(m_temp->filePath(QStringLiteral("part%1.bin").arg(i))), contents.at(i));
    // 180 KB at 100 KB/s, less the one refill that may be spent at once: a lower bound, which a
    // slow machine only exceeds further. Without the cap this takes milliseconds.
    QVERIFY2(elapsed >= 1700, qPrintable(QString::number(elapsed)));
}

// QTEST_GUILESS_MAIN runs the tests under QCoreApplication. The moc include is needed because this
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestDownloadFileList)
#include "tst_downloadfilelist.moc"
