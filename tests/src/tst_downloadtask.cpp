// Tests DownloadTaskSpecification against the in-process HTTP server with injected faults.
#include "composedtaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "spytexts.h"
#include "taskrun.h"
#include "testevents.h"
#include "testfiles.h"
#include "testhttpserver.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// Runs DownloadTaskSpecification against the in-process TestHttpServer. Each test sets a body and
// injected faults for one path, then checks the task's state, signals, the file on disk and the
// requests the server saw. init builds a fresh server, network manager and temporary directory
// before every test and points Configuration::s_updateImageUrl at the server, so kName under
// kVersion must resolve to kPath, the only path with a body. The Download subclass reads the
// protected counters and drives backoffMs directly. poll repeats the status query on a timer, and
// the tests show that query is also what ends a silent transfer.
const int kVersion = 7;
const QString kName = QStringLiteral("data/file.bin");
const QString kPath = QStringLiteral("/updater-images/client/7/data/file.bin");

// Exposes the counters so tests can check what a restart leaves behind.
class Download : public DownloadTaskSpecification
{
public:
    using DownloadTaskSpecification::DownloadTaskSpecification;
    // Bytes kept so far; after a stall these include the bytes the stalled attempt left in the
    // file.
    qint64 received() const { return m_BytesReceived; }
    qint64 total() const { return m_BytesTotal; }
    int retries() const { return m_RetryCount; }
    // Sets the retry counter first, so one idle task can sample the wait for any retry count
    // without failing real attempts; the counter keeps the given value afterwards.
    int backoffAfter(int retries)
    {
        m_RetryCount = retries;
        return backoffMs();
    }
};

// Sibling that never ends by itself: execute only marks it Running, and the test ends it with
// setFailed to make the parent abort the download.
class FailingTask : public TaskSpecification
{
public:
    explicit FailingTask(QObject *parent) : TaskSpecification(parent, 0.5) {}
    void execute() override { state = Running; }
};

// Composed task whose execute only starts its subtasks, so a failure in one subtask can be seen
// reaching the other.
class Parent : public ComposedTaskSpecification
{
public:
    Parent() : ComposedTaskSpecification(2, nullptr, 1.0) {}
    void execute() override { startSubtasks(); }
};

} // namespace

// QtTest runs initTestCase once and wraps each slot in init and cleanup; a slot with a matching
// _data slot runs once per row.
class TestDownloadTask : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadsWholeFile_data();
    void downloadsWholeFile();
    void failedAttempts_data();
    void failedAttempts();
    void stalledTransferResumes();
    void dataAfterFourteenSilentQueriesResetsStallCounter();
    void unknownSizeReportsNoProgressUntilTheEnd();
    void cancelIdleOnlySetsFlag();
    void cancelRunningDeletesPartialFileAndEndsOnce();
    void abortAfterSiblingFailed();
    void unwritableTargetFailsWithoutRequest();
    void taskOutlivingItsManagerLeavesFreedReplyAlone();
    void answerLargerThanPlannedFailsAtOnce_data();
    void answerLargerThanPlannedFailsAtOnce();
    void shortWriteIsAFailedAttempt_data();
    void shortWriteIsAFailedAttempt();
    void resumesAfterNetworkFaults_data();
    void resumesAfterNetworkFaults();
    void refusesRangeAnswersThatDoNotFit_data();
    void refusesRangeAnswersThatDoNotFit();
    void waitsLongerAfterEachFruitlessAttempt_data();
    void waitsLongerAfterEachFruitlessAttempt();
    void cancelDuringWaitEndsAtOnce_data();
    void cancelDuringWaitEndsAtOnce();

private:
    // An expected size of -1 means no size is planned; 0 means nothing is planned, so any byte is
    // too many.
    Download *makeTask(qint64 expected, qreal weight = 0.8);
    // The timer is parented to the task and dies with it.
    QTimer *poll(DownloadTaskSpecification *task, int intervalMs);

    // All three are rebuilt per test in init and deleted in cleanup.
    TestHttpServer *m_server = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    QTemporaryDir *m_dir = nullptr;
    // Target path inside the temporary directory; the file does not exist until a task creates it.
    QString m_local;
};

// The variable is only set when absent, so a value given from outside is kept; the tests that need
// another wait save and restore it.
void TestDownloadTask::initTestCase()
{
    // Run outside ctest, the retries would otherwise wait seconds.
    if (!qEnvironmentVariableIsSet("MV3_TEST_BACKOFF_MS"))
        qputenv("MV3_TEST_BACKOFF_MS", "20");
}

void TestDownloadTask::init()
{
    m_server = new TestHttpServer(this);
    QVERIFY(m_server->start());
    // Tasks build their URL from this global, so each test's new server port must be in it before
    // any task is made.
    Configuration::s_updateImageUrl = m_server->baseUrl() + QStringLiteral("/updater-images/client/");
    m_manager = new QNetworkAccessManager(this);
    // Left unparented and deleted in cleanup, which removes the directory with any file a test
    // left in it.
    m_dir = new QTemporaryDir;
    m_local = m_dir->filePath(QStringLiteral("file.bin"));
}

void TestDownloadTask::cleanup()
{
    // m_manager may already be null here; deleting it also deletes every task makeTask parented to
    // it.
    delete m_dir;
    delete m_manager;
    delete m_server;
}

Download *TestDownloadTask::makeTask(qint64 expected, qreal weight)
{
    // The last argument parents the task to the manager, so no test has to delete it.
    return new Download(m_manager, kName, kVersion, m_local, expected, weight, m_manager);
}

// Stands in for the engine's once-a-second statistics query.
QTimer *TestDownloadTask::poll(DownloadTaskSpecification *task, int intervalMs)
{
    auto *timer = new QTimer(task);
    // The results are dropped; only the side effects of the query matter, such as the speed sample
    // and the silence count.
    connect(timer, &QTimer::timeout, task, [task] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadStatus(done, total, speed, downloading);
    });
    timer->start(intervalMs);
    return timer;
}

void TestDownloadTask::downloadsWholeFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("planned");
    QTest::addColumn<bool>("contentLength");
    QTest::newRow("planned size") << 300000 << true << true;
    // Large enough for the body to arrive and be written in more than one piece.
    QTest::newRow("several write blocks") << 3 * 1024 * 1024 + 12345 << true << true;
    QTest::newRow("size from Content-Length") << 300000 << false << true;
    QTest::newRow("no size at all") << 300000 << false << false;
    // A zero-byte body must still create the file and finish.
    QTest::newRow("empty body") << 0 << true << true;
    QTest::newRow("empty body, size unknown") << 0 << false << true;
}

void TestDownloadTask::downloadsWholeFile()
{
    QFETCH(int, size);
    QFETCH(bool, planned);
    QFETCH(bool, contentLength);
    const QByteArray body = testPattern(size);
    m_server->setBody(kPath, body);
    if (!contentLength) {
        TestHttpServer::Fault f;
        f.omitContentLength = true;
        m_server->setFault(kPath, f);
    }
    // A size of -1 leaves the size to the answer, or leaves it unknown when Content-Length is also
    // missing.
    Download *task = makeTask(planned ? size : -1);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    // execute only starts the transfer, so the task is Running as soon as execute returns.
    QCOMPARE(task->state, TaskSpecification::Running);
    QVERIFY(finished.wait(30000));
    QCOMPARE(task->state, TaskSpecification::Finished);
    // On success the progress ends at exactly the weight given to makeTask.
    QCOMPARE(task->doneFrac, 0.8);
    QVERIFY(QFile::exists(m_local));
    QCOMPARE(readTestFile(m_local), body);
    QCOMPARE(task->retries(), 0);
    // Where the end of the body is the end of the connection, Qt's HTTP layer at times sends the
    // request once more after the whole answer has arrived (seen with both cores busy); the task
    // has its file by then and never sees that request.
    if (contentLength)
        QCOMPARE(m_server->requestCount(kPath), 1);
    // A clean download sends exactly these two messages, with no restart text between them.
    QCOMPARE(spyTexts(messages), (QStringList{QStringLiteral("Downloading data/file.bin"),
                                              QStringLiteral("Downloading data/file.bin finished")}));
}

void TestDownloadTask::failedAttempts_data()
{
    // times is how many requests get the fault, -1 for all; failures counts restart messages
    // before the end.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("redirect");
    QTest::addColumn<qint64>("closeAfter");
    QTest::addColumn<bool>("rangeAs200");
    QTest::addColumn<qint64>("planned");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("failures"); // failed attempts before the end
    QTest::addColumn<bool>("completes");
    QTest::addColumn<QString>("attemptText"); // empty: Qt's own error string, not pinned

    // Five fruitless attempts end the download: five restart texts, then "Unable to download",
    // with five requests in all.
    QTest::newRow("404 always") << 404 << QString() << qint64(-1) << false << qint64(5000) << -1 << 5 << false
                                << QStringLiteral("data/file.bin returned 404");
    QTest::newRow("500 always") << 500 << QString() << qint64(-1) << false << qint64(-1) << -1 << 5 << false
                                << QStringLiteral("data/file.bin returned 500");
    QTest::newRow("redirect always") << 0 << QStringLiteral("/elsewhere") << qint64(-1) << false << qint64(5000) << -1
                                     << 5 << false << QStringLiteral("data/file.bin returned 302");
    // The first attempt's 3000 bytes are progress; the five after it only repeat them.
    QTest::newRow("connection dropped mid-body always, no ranges")
        << 0 << QString() << qint64(3000) << true << qint64(5000) << -1 << 6 << false << QString();
    QTest::newRow("connection dropped mid-body always, continued by range")
        << 0 << QString() << qint64(3000) << false << qint64(5000) << -1 << 1 << true << QString();
    QTest::newRow("404 twice, then served") << 404 << QString() << qint64(-1) << false << qint64(5000) << 2 << 2 << true
                                            << QStringLiteral("data/file.bin returned 404");
    QTest::newRow("dropped once, restarts and completes")
        << 0 << QString() << qint64(3000) << false << qint64(5000) << 1 << 1 << true << QString();
    // Four failures stay under the limit of five, so the fifth request is served and the task
    // finishes.
    QTest::newRow("four failures are still recovered") << 500 << QString() << qint64(-1) << false << qint64(-1) << 4
                                                       << 4 << true << QStringLiteral("data/file.bin returned 500");
}

void TestDownloadTask::failedAttempts()
{
    QFETCH(int, status);
    QFETCH(QString, redirect);
    QFETCH(qint64, closeAfter);
    QFETCH(bool, rangeAs200);
    QFETCH(qint64, planned);
    QFETCH(int, times);
    QFETCH(int, failures);
    QFETCH(bool, completes);
    QFETCH(QString, attemptText);

    const QByteArray body = testPattern(5000);
    m_server->setBody(kPath, body);
    TestHttpServer::Fault f;
    f.status = status;
    f.redirectTo = redirect;
    f.closeAfterBytes = closeAfter;
    f.rangeAs200 = rangeAs200;
    f.times = times;
    m_server->setFault(kPath, f);

    Download *task = makeTask(planned);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy errors(task, &TaskSpecification::error);
    task->execute();
    // A failed task signals canceled, not finished, so the wait ends on either signal.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 20000);

    QStringList expected{QStringLiteral("Downloading data/file.bin")};
    const QStringList got = spyTexts(messages);
    // Where Qt supplies the text, the received text is copied into the expected list, so only the
    // count and position are compared; a later loop checks that each text is non-empty.
    for (int i = 0; i < failures; ++i)
        expected << (attemptText.isEmpty() ? got.value(1 + i) : attemptText);
    if (!completes) {
        expected << QStringLiteral("Unable to download data/file.bin");
        QCOMPARE(task->state, TaskSpecification::Failed);
        QVERIFY(!QFile::exists(m_local));
    } else {
        expected << QStringLiteral("Downloading data/file.bin finished");
        QCOMPARE(task->state, TaskSpecification::Finished);
        QCOMPARE(readTestFile(m_local), body);
    }
    QCOMPARE(got, expected);
    for (int i = 1; i <= failures; ++i)
        QVERIFY2(!got.at(i).isEmpty(), "every failed attempt says why");
    QCOMPARE(errors.count(), 0); // restart texts go through message
    // A completed download needs one request beyond the failed ones; a failed one makes exactly as
    // many as it failed.
    QCOMPARE(m_server->requestCount(kPath), completes ? failures + 1 : failures);
    QCOMPARE(canceled.count() + finished.count(), 1);
}

void TestDownloadTask::answerLargerThanPlannedFailsAtOnce_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("planned");
    QTest::addColumn<bool>("contentLength");
    // The size check must catch an oversized body both from a declared Content-Length and, without
    // one, while the bytes arrive.
    QTest::newRow("declared longer") << 5000 << qint64(4000) << true;
    QTest::newRow("longer, undeclared") << 5000 << qint64(4000) << false;
    // The extra byte shows up only after many full pieces have been written.
    QTest::newRow("one byte over after many blocks, undeclared") << 300001 << qint64(300000) << false;
    QTest::newRow("anything where nothing was planned") << 1 << qint64(0) << false;
}

void TestDownloadTask::answerLargerThanPlannedFailsAtOnce()
{
    QFETCH(int, size);
    QFETCH(qint64, planned);
    QFETCH(bool, contentLength);
    m_server->setBody(kPath, testPattern(size));
    if (!contentLength) {
        TestHttpServer::Fault f;
        f.omitContentLength = true;
        m_server->setFault(kPath, f);
    }
    Download *task = makeTask(planned);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy errors(task, &TaskSpecification::error);
    QVERIFY(runTaskToEnd(task));
    QCOMPARE(task->state, TaskSpecification::Failed);
    // The signed size cannot change between attempts: asking again only fetches the same answer.
    QCOMPARE(m_server->requestCount(kPath), 1);
    QCOMPARE(spyTexts(messages),
             (QStringList{QStringLiteral("Downloading data/file.bin"),
                          QStringLiteral("data/file.bin is larger than the expected %1 bytes").arg(planned),
                          QStringLiteral("Unable to download data/file.bin")}));
    QCOMPARE(errors.count(), 0);
    QVERIFY(!QFile::exists(m_local));
}

void TestDownloadTask::stalledTransferResumes()
{
    const QByteArray body = testPattern(200000);
    m_server->setBody(kPath, body);
    TestHttpServer::Fault f;
    // The first request sends 70000 bytes and then goes quiet; the second request gets no fault.
    f.stallAfterBytes = 70000;
    f.times = 1;
    m_server->setFault(kPath, f);

    Download *task = makeTask(body.size());
    QSignalSpy finished(task, &TaskSpecification::finished);
    bool checked = false;
    QTimer *ticker = nullptr;
    // Checks run at the moment of the timeout message, before the second attempt adds any bytes.
    connect(task, &TaskSpecification::message, this, [&](const QString &text) {
        if (text != QLatin1String("file data/file.bin timed out"))
            return;
        // The stalled attempt's bytes stay for the next one; only the total goes back to the plan.
        QCOMPARE(task->received(), qint64(70000));
        QCOMPARE(task->total(), qint64(body.size()));
        // 0.8 × 70000 / 200000 = 0.28: progress is the kept bytes as a share of the plan, scaled
        // by the weight.
        QCOMPARE(task->doneFrac, 0.8 * 70000 / 200000);
        QCOMPARE(QFileInfo(m_local).size(), qint64(70000));
        checked = true;
        // The fast test clock could also time out a healthy but briefly starved second attempt.
        ticker->stop();
    });
    task->execute();
    // The test waits only for the bytes here; nothing has polled yet, so the task cannot have
    // timed out.
    QTRY_COMPARE_WITH_TIMEOUT(task->received(), qint64(70000), 30000);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadStatus(done, total, speed, downloading);
    QCOMPARE(done, quint64(70000));
    QCOMPARE(total, quint64(200000));
    // The first query reports all 70000 bytes as speed, since no earlier query was made.
    QCOMPARE(speed, quint64(70000));
    QVERIFY(downloading);
    task->getDownloadStatus(done, total, speed, downloading);
    QCOMPARE(speed, quint64(0)); // nothing new since the previous query

    // Polling every 20 ms builds up the silent queries quickly, so the stalled attempt times out
    // and restarts.
    ticker = poll(task, 20);
    QVERIFY(finished.wait(30000));
    QVERIFY(checked);
    QCOMPARE(readTestFile(m_local), body);
    QCOMPARE(m_server->requestCount(kPath), 2);
    const QByteArray headers = m_server->lastRequestHeaders(kPath);
    // The restart asks for the rest from byte 70000 and guards it with the first answer's etag.
    QVERIFY2(headers.contains("Range: bytes=70000-\r\n"), headers.constData());
    QVERIFY2(headers.contains("If-Range: " + m_server->etagFor(kPath) + "\r\n"), headers.constData());
    // The server sent 200000 bytes in all, so no byte crossed the wire twice.
    QCOMPARE(m_server->bytesSent(kPath), qint64(body.size()));
    QCOMPARE(task->retries(), 0); // the stalled attempt made progress
}

void TestDownloadTask::dataAfterFourteenSilentQueriesResetsStallCounter()
{
    m_server->setBody(kPath, testPattern(50000));
    TestHttpServer::Fault f;
    // Answers come late enough that the first queries run before any data, and after 1000 bytes
    // the connection goes quiet.
    f.delayMs = 400;
    f.stallAfterBytes = 1000;
    m_server->setFault(kPath, f);

    Download *task = makeTask(50000);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    quint64 done = 0, total = 0, speed = 0;
    // Fourteen queries before any data still leave the task downloading.
    for (int i = 0; i < 14; ++i) {
        bool downloading = false;
        task->getDownloadStatus(done, total, speed, downloading);
        QVERIFY(downloading);
    }
    QTRY_COMPARE_WITH_TIMEOUT(task->received(), qint64(1000), 30000);
    // Once 1000 bytes have arrived, fifteen more queries still report downloading, so the earlier
    // silent queries did not count toward the limit.
    for (int i = 0; i < 15; ++i) {
        bool downloading = false;
        task->getDownloadStatus(done, total, speed, downloading);
        QVERIFY2(downloading, qPrintable(QString::number(i)));
    }
    // Only the start message so far; no timeout yet.
    QCOMPARE(messages.count(), 1);
    bool downloading = false;
    task->getDownloadStatus(done, total, speed, downloading); // the 16th silent query
    // The sixteenth query after the data reports the task as no longer downloading and triggers
    // the timeout message.
    QVERIFY(!downloading);
    QCOMPARE(spyTexts(messages).value(1), QStringLiteral("file data/file.bin timed out"));
    QCOMPARE(task->state, TaskSpecification::Running); // restarted
    // The fault has no limit on its count, so the test cancels the restarted attempt itself.
    task->cancel();
}

void TestDownloadTask::unknownSizeReportsNoProgressUntilTheEnd()
{
    const QByteArray body = testPattern(30000);
    m_server->setBody(kPath, body);
    TestHttpServer::Fault f;
    f.omitContentLength = true;
    // Without Content-Length, the body arrives slowly in many chunks, leaving time to query in the
    // middle.
    f.dripBytesPerSecond = 100000;
    m_server->setFault(kPath, f);

    // The odd weight makes the single progress value easy to pick out.
    Download *task = makeTask(-1, 0.3333);
    QSignalSpy progress(task, &TaskSpecification::updateProgress);
    QSignalSpy finished(task, &TaskSpecification::finished);
    task->execute();
    // Asked right after the task has drained the first chunk: waiting for data and then for the
    // end could miss the end when a busy network thread hands both over at once.
    QNetworkReply *reply = m_manager->findChild<QNetworkReply *>();
    QVERIFY(reply);
    quint64 done = 0, total = 1, speed = 0;
    bool downloading = false, asked = false;
    // Only the first readyRead queries, so the values describe a transfer that is still going.
    const auto query = connect(reply, &QNetworkReply::readyRead, this, [&] {
        if (!asked)
            task->getDownloadStatus(done, total, speed, downloading);
        asked = true;
    });
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    disconnect(query);
    QVERIFY(asked);
    QVERIFY(downloading);
    // With no size known, total is reported as 0 while the transfer runs.
    QCOMPARE(total, quint64(0));
    QVERIFY(done > 0);
    // No progress is emitted mid-transfer; the only emission is the full weight at the end.
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.first().first().toReal(), 0.3333);
    QCOMPARE(readTestFile(m_local), body);
}

void TestDownloadTask::cancelIdleOnlySetsFlag()
{
    // The task is never executed.
    Download *task = makeTask(10);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    // Canceling an idle task only records the request: state, signals and disk stay untouched.
    task->cancel();
    QVERIFY(task->cancelRequested);
    QCOMPARE(task->state, TaskSpecification::Idle);
    QCOMPARE(canceled.count(), 0);
    QVERIFY(!QFile::exists(m_local));
}

void TestDownloadTask::cancelRunningDeletesPartialFileAndEndsOnce()
{
    m_server->setBody(kPath, testPattern(100000));
    TestHttpServer::Fault f;
    // The transfer stays open after 10000 bytes, so the cancel surely lands on a running attempt.
    f.stallAfterBytes = 10000;
    m_server->setFault(kPath, f);
    Download *task = makeTask(100000);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy closed(m_server, &TestHttpServer::connectionClosed);
    task->execute();
    QTRY_COMPARE_WITH_TIMEOUT(task->received(), qint64(10000), 30000);
    QVERIFY(QFile::exists(m_local));
    // Cancel acts at once: state and file change before any event is processed.
    task->cancel();
    QCOMPARE(task->state, TaskSpecification::Canceled);
    QVERIFY(!QFile::exists(m_local));
    // A second cancel must not emit canceled again.
    task->cancel();
    // The transfer really ends: the server sees the connection go, and no reply is left to retry.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 30000);
    // Posted events run first, so any retry or deletion still queued has happened before the
    // checks.
    TestEvents::drainPosted();
    QVERIFY(m_manager->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    // No attempt was started after the cancel.
    QCOMPARE(m_server->requestCount(kPath), 1);
}

void TestDownloadTask::abortAfterSiblingFailed()
{
    m_server->setBody(kPath, testPattern(100000));
    TestHttpServer::Fault f;
    f.stallAfterBytes = 5000;
    m_server->setFault(kPath, f);
    // The parent is on the stack, so it deletes the task and sibling when the test returns.
    Parent parent;
    auto *task = new Download(m_manager, kName, kVersion, m_local, 100000, 0.5, &parent);
    auto *sibling = new FailingTask(&parent);
    parent.addSubTask(task);
    parent.addSubTask(sibling);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy parentEnded(&parent, &TaskSpecification::canceled);
    parent.execute();
    QTRY_COMPARE_WITH_TIMEOUT(task->received(), qint64(5000), 30000);
    // The sibling's failure reaches the running download at once: it is Failed with the abort
    // message and its partial file is deleted before this call returns.
    sibling->setFailed();
    QCOMPARE(task->state, TaskSpecification::Failed);
    QCOMPARE(spyTexts(messages).last(), QStringLiteral("Abort downloading data/file.bin"));
    QVERIFY(!QFile::exists(m_local));
    // The parent ends through canceled, with Failed as its state.
    QTRY_COMPARE_WITH_TIMEOUT(parentEnded.count(), 1, 30000);
    QCOMPARE(parent.state, TaskSpecification::Failed);
}

void TestDownloadTask::unwritableTargetFailsWithoutRequest()
{
    m_server->setBody(kPath, "x");
    // The directory does not exist, so the target file cannot be created.
    const QString local = m_dir->filePath(QStringLiteral("no/such/dir/file.bin"));
    auto *task = new Download(m_manager, kName, kVersion, local, 1, 0.8, m_manager);
    QSignalSpy errors(task, &TaskSpecification::error);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    task->execute();
    // The failure happens inside execute: Failed and canceled at once, with the reason on error
    // rather than message.
    QCOMPARE(task->state, TaskSpecification::Failed);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(spyTexts(errors), QStringList{QStringLiteral("Unable to create file %1 for saving").arg(local)});
    // A request would have been handed to the manager by now.
    TestEvents::drainPosted();
    QVERIFY(m_manager->findChildren<QNetworkReply *>().isEmpty());
    // No request reached the server.
    QCOMPARE(m_server->totalRequestCount(), 0);
}

void TestDownloadTask::taskOutlivingItsManagerLeavesFreedReplyAlone()
{
    // The engine's manager is its child made before the task tree, so it is destroyed first and
    // takes the replies with it.
    m_server->setBody(kPath, testPattern(50000));
    TestHttpServer::Fault f;
    f.stallAfterBytes = 1000;
    m_server->setFault(kPath, f);
    // Unparented, so deleting the manager does not delete the task; the test deletes it at the
    // end.
    auto *task = new Download(m_manager, kName, kVersion, m_local, 50000, 0.8, nullptr);
    task->execute();
    QTRY_COMPARE_WITH_TIMEOUT(task->received(), qint64(1000), 30000);
    // The manager takes its replies with it, including the task's running one.
    delete m_manager;
    m_manager = nullptr;
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    // The status query and the cancel both run after the reply is gone; the test passes only if
    // they complete and cancel still reaches Canceled.
    task->getDownloadStatus(done, total, speed, downloading);
    task->cancel();
    QCOMPARE(task->state, TaskSpecification::Canceled);
    delete task;
}

void TestDownloadTask::shortWriteIsAFailedAttempt_data()
{
    QTest::addColumn<int>("size");
    // 200000 bytes runs into the limit in the middle of the transfer.
    QTest::newRow("disk fills mid-transfer") << 200000;
    // Only the last, partly filled block crosses the limit; it is written when the file is closed.
    QTest::newRow("disk fills with the last block") << 100500;
}

void TestDownloadTask::shortWriteIsAFailedAttempt()
{
    QFETCH(int, size);
    // A file size limit of 100000 bytes stands in for a full disk.
    m_server->setBody(kPath, testPattern(size));
    // The old limit is kept so it can be put back.
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; ignored, a write past the limit fails with
    // an error the task must report.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 100000;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);

    Download *task = makeTask(size);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    task->execute();
    // The limit and handler are put back before any check, because a failed QVERIFY returns at
    // once and would leave them in place for later tests.
    const bool ended = canceled.wait(30000);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    QVERIFY(ended);

    // The first attempt fills the disk up to the limit, which is progress; five more add nothing.
    const QStringList got = spyTexts(messages);
    // 8 = one start message + six write errors + the final failure: the first attempt counts as
    // progress, so five more are allowed.
    QCOMPARE(got.size(), 8);
    QCOMPARE(got.first(), QStringLiteral("Downloading data/file.bin"));
    for (int i = 1; i <= 6; ++i)
        QVERIFY2(got.at(i).startsWith(QStringLiteral("Error writing to file %1").arg(m_local)), qPrintable(got.at(i)));
    QCOMPARE(got.last(), QStringLiteral("Unable to download data/file.bin"));
    QCOMPARE(task->state, TaskSpecification::Failed);
    QVERIFY(!QFile::exists(m_local));
}

void TestDownloadTask::resumesAfterNetworkFaults_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("closeAfter");  // every connection drops after this many body bytes
    QTest::addColumn<int>("drops");          // for this many requests (-1: all)
    QTest::addColumn<QString>("then");       // what the second request meets
    QTest::addColumn<QStringList>("ranges"); // Range of each request ("" = none)
    QTest::addColumn<QString>("ifRange");    // validator sent with the ranges: etag, date or none
    QTest::addColumn<bool>("changed");       // the file changed before the second request
    QTest::addColumn<qint64>("sent");        // body bytes the server sends in all (-1: not pinned)

    // The first request has no Range; then one per 64 KiB offset, 65536 through 983040, for
    // sixteen requests in all.
    QStringList everyBlock{QString()};
    for (int offset = 65536; offset < 1000000; offset += 65536)
        everyBlock << QStringLiteral("bytes=%1-").arg(offset);
    // Without ranges each drop would start the file again, and the fifth would end the download.
    QTest::newRow("dropped every 64 KiB") << 1000000 << qint64(65536) << -1 << QString() << everyBlock
                                          << QStringLiteral("etag") << false << qint64(1000000);
    // The second request asks for bytes 30000 onward but gets the whole file with 200; 30000 +
    // 100000 = 130000 bytes sent, and the task keeps the full answer.
    QTest::newRow("range answered with 200")
        << 100000 << qint64(30000) << 1 << QStringLiteral("rangeAs200")
        << QStringList{QString(), QStringLiteral("bytes=30000-")} << QStringLiteral("etag") << false << qint64(130000);
    // The server sees a changed etag and sends the new file whole, again 130000 bytes.
    QTest::newRow("file changed, If-Range honoured")
        << 100000 << qint64(30000) << 1 << QString() << QStringList{QString(), QStringLiteral("bytes=30000-")}
        << QStringLiteral("etag") << true << qint64(130000);
    // The server ignores If-Range and sends the rest of the new file; a third, unranged request
    // fetches it whole.
    QTest::newRow("file changed, If-Range ignored") << 100000 << qint64(30000) << 1 << QStringLiteral("ignoreIfRange")
                                                    << QStringList{QString(), QStringLiteral("bytes=30000-"), QString()}
                                                    << QStringLiteral("etag") << true << qint64(-1);
    QTest::newRow("file changed, Last-Modified only, If-Range ignored")
        << 100000 << qint64(30000) << 1 << QStringLiteral("lastModifiedOnly")
        << QStringList{QString(), QStringLiteral("bytes=30000-"), QString()} << QStringLiteral("date") << true
        << qint64(-1);
    // Every request drops at 30000 bytes, and without validators the ranges carry no If-Range;
    // four requests move exactly 100000 bytes.
    QTest::newRow("no validators") << 100000 << qint64(30000) << -1 << QStringLiteral("noValidators")
                                   << QStringList{QString(), QStringLiteral("bytes=30000-"),
                                                  QStringLiteral("bytes=60000-"), QStringLiteral("bytes=90000-")}
                                   << QStringLiteral("none") << false << qint64(100000);
}

void TestDownloadTask::resumesAfterNetworkFaults()
{
    QFETCH(int, size);
    QFETCH(qint64, closeAfter);
    QFETCH(int, drops);
    QFETCH(QString, then);
    QFETCH(QStringList, ranges);
    QFETCH(QString, ifRange);
    QFETCH(bool, changed);
    QFETCH(qint64, sent);

    const QByteArray first = testPattern(size);
    // Same size, different content, for rows where the file changes between attempts.
    const QByteArray second = testPattern(size, 1);
    m_server->setBody(kPath, first);
    TestHttpServer::Fault drop;
    drop.closeAfterBytes = closeAfter;
    // drops is -1 or 1 in the rows, so the first fault applies either to every request or to the
    // first only.
    drop.times = drops;
    drop.noValidators = then == QLatin1String("noValidators");
    drop.lastModifiedOnly = then == QLatin1String("lastModifiedOnly");
    m_server->setFault(kPath, drop);
    TestHttpServer::Fault next;
    // Applies only to the second request: one skipped, then once.
    next.skip = 1;
    next.times = 1;
    next.rangeAs200 = then == QLatin1String("rangeAs200");
    next.ignoreIfRange = then == QLatin1String("ignoreIfRange") || then == QLatin1String("lastModifiedOnly");
    next.lastModifiedOnly = then == QLatin1String("lastModifiedOnly");
    // With every request dropped, a second fault would never apply.
    if (drops == 1)
        m_server->addFault(kPath, next);

    QList<QByteArray> requests;
    QByteArray validatorOfFirst;
    connect(m_server, &TestHttpServer::requestReceived, this, [&] {
        requests << m_server->lastRequestHeaders(kPath);
        // The etag is taken at the first request, before the body changes, since the ranges must
        // carry the first file's validator.
        if (requests.size() == 1)
            validatorOfFirst = ifRange == QLatin1String("etag") ? m_server->etagFor(kPath) : QByteArray();
        // The publisher replaces the file between two attempts.
        if (changed && requests.size() == 2)
            m_server->setBody(kPath, second);
    });

    Download *task = makeTask(size);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    task->execute();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 60000);
    QCOMPARE(task->state, TaskSpecification::Finished);
    // After a change the task must end with the new file, never a mix of both.
    QVERIFY(readTestFile(m_local) == (changed ? second : first));

    QCOMPARE(requests.size(), ranges.size());
    for (int i = 0; i < requests.size(); ++i) {
        const QByteArray &headers = requests.at(i);
        const QString range = ranges.at(i);
        // Unranged requests must carry no Range header at all; ranged ones must carry exactly the
        // listed range.
        QVERIFY2(range.isEmpty() ? !headers.contains("Range:") : headers.contains("\r\nRange: " + range.toLatin1()),
                 headers.constData());
        if (range.isEmpty())
            continue;
        // A date validator is recognised by its GMT suffix only, since its exact value is not
        // known.
        if (ifRange == QLatin1String("none"))
            QVERIFY2(!headers.contains("If-Range:"), headers.constData());
        else if (ifRange == QLatin1String("etag"))
            QVERIFY2(headers.contains("If-Range: " + validatorOfFirst + "\r\n"), headers.constData());
        else
            QVERIFY2(headers.contains("If-Range: ") && headers.contains(" GMT\r\n"), headers.constData());
    }
    if (sent >= 0)
        QCOMPARE(m_server->bytesSent(kPath), sent);
}

void TestDownloadTask::refusesRangeAnswersThatDoNotFit_data()
{
    QTest::addColumn<qint64>("shift");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("refusal");
    // The drop leaves 3000 bytes, and the next answer starts 100 bytes later, at 3100.
    QTest::newRow("starts elsewhere") << qint64(100) << qint64(-1)
                                      << QStringLiteral("data/file.bin answered the request for bytes from 3000 with "
                                                        "bytes from 3100");
    // The range answer claims 6000 bytes in all, but makeTask planned 5000.
    QTest::newRow("total disagrees with the plan")
        << qint64(0) << qint64(6000)
        << QStringLiteral("data/file.bin has 6000 bytes on the server, but 5000 are planned");
    // A total of 4000 cannot hold a range ending at byte 4999.
    QTest::newRow("range beyond its own total")
        << qint64(0) << qint64(4000)
        << QStringLiteral("data/file.bin answered with the impossible range \"bytes 3000-4999/4000\"");
}

void TestDownloadTask::refusesRangeAnswersThatDoNotFit()
{
    QFETCH(qint64, shift);
    QFETCH(qint64, total);
    QFETCH(QString, refusal);

    const QByteArray body = testPattern(5000);
    m_server->setBody(kPath, body);
    TestHttpServer::Fault drop;
    drop.closeAfterBytes = 3000;
    drop.times = 1;
    m_server->setFault(kPath, drop);
    TestHttpServer::Fault bad;
    bad.skip = 1;
    bad.times = 1;
    bad.rangeShift = shift;
    bad.rangeTotal = total;
    // Applies only to the second, ranged request.
    m_server->addFault(kPath, bad);

    Download *task = makeTask(body.size());
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QVERIFY(finished.wait(30000));
    // The kept bytes are no longer trusted: the third attempt fetches the whole file.
    QCOMPARE(readTestFile(m_local), body);
    const QStringList got = spyTexts(messages);
    // Four messages: start, the drop's text, the refusal, and the finish.
    QCOMPARE(got.size(), 4);
    QCOMPARE(got.at(2), refusal);
    QCOMPARE(got.last(), QStringLiteral("Downloading data/file.bin finished"));
    QCOMPARE(m_server->requestCount(kPath), 3);
    // The last request is unranged, so after a refused range the task starts over from byte 0.
    QVERIFY(!m_server->lastRequestHeaders(kPath).contains("Range:"));
}

void TestDownloadTask::waitsLongerAfterEachFruitlessAttempt_data()
{
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("longest");
    // Retries 0 and 1 both allow 1000 ms; from then on the step doubles with each retry, and 30000
    // ms caps it.
    QTest::newRow("after progress") << 0 << 1000;
    QTest::newRow("after the first failure") << 1 << 1000;
    QTest::newRow("after the second") << 2 << 2000;
    QTest::newRow("after the third") << 3 << 4000;
    QTest::newRow("after the fourth") << 4 << 8000;
    QTest::newRow("capped") << 9 << 30000;
}

void TestDownloadTask::waitsLongerAfterEachFruitlessAttempt()
{
    QFETCH(int, retries);
    QFETCH(int, longest);
    const QByteArray saved = qgetenv("MV3_TEST_BACKOFF_MS");
    // Unset, so backoffMs uses its real steps instead of the short test wait.
    qunsetenv("MV3_TEST_BACKOFF_MS");
    Download *task = makeTask(10);
    int low = longest;
    int high = 0;
    // 200 samples are enough to see both the lower bound and the spread of the jitter.
    for (int i = 0; i < 200; ++i) {
        const int wait = task->backoffAfter(retries);
        low = std::min(low, wait);
        high = std::max(high, wait);
    }
    // Restored before the checks, so a failing check cannot leave the variable unset for later
    // tests.
    qputenv("MV3_TEST_BACKOFF_MS", saved);
    // Jittered within the upper half of the step.
    QVERIFY2(low >= longest / 2 && high <= longest && low < high,
             qPrintable(QStringLiteral("%1..%2").arg(low).arg(high)));
}

void TestDownloadTask::cancelDuringWaitEndsAtOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("closeAfter");
    // One row fails with no bytes, the other keeps 3000 bytes, so both restart paths are covered.
    QTest::newRow("nothing received") << 503 << qint64(-1);
    QTest::newRow("bytes kept") << 0 << qint64(3000);
}

void TestDownloadTask::cancelDuringWaitEndsAtOnce()
{
    QFETCH(int, status);
    QFETCH(qint64, closeAfter);
    m_server->setBody(kPath, testPattern(5000));
    TestHttpServer::Fault f;
    f.status = status;
    f.closeAfterBytes = closeAfter;
    m_server->setFault(kPath, f);
    const QByteArray saved = qgetenv("MV3_TEST_BACKOFF_MS");
    // A ten-minute wait makes sure the task is still waiting when cancel comes.
    qputenv("MV3_TEST_BACKOFF_MS", "600000");
    Download *task = makeTask(5000);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    task->execute();
    // Two messages, the start and the first failure, show the task is now waiting to retry.
    const bool failedOnce = QTest::qWaitFor([&] { return messages.count() == 2; }, 30000);
    qputenv("MV3_TEST_BACKOFF_MS", saved);
    QVERIFY(failedOnce);
    // Waiting to retry still counts as Running.
    QCOMPARE(task->state, TaskSpecification::Running);
    // Cancel must end the wait at once, with no timer left behind to fire.
    task->cancel();
    QCOMPARE(task->state, TaskSpecification::Canceled);
    QCOMPARE(canceled.count(), 1);
    QVERIFY(!QFile::exists(m_local));
    TestEvents::drainPosted();
    // After posted events run, no retry request has reached the server and no further message has
    // come.
    QCOMPARE(m_server->requestCount(kPath), 1);
    QCOMPARE(messages.count(), 2);
}

// Runs the tests under a QCoreApplication, whose event loop the network code and signal spies rely
// on.
QTEST_GUILESS_MAIN(TestDownloadTask)
#include "tst_downloadtask.moc"
