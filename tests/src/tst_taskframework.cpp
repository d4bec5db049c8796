// Tests the task tree: composition rules, pool hand-off and the single-file operation bases.
#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "fastfileoptaskspecification.h"
#include "rollback.h"
#include "slowfileopfunc.h"
#include "slowfileopspecification.h"
#include "testfiles.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// A leaf the test ends by hand; records what the framework did to it.
class ManualTask : public TaskSpecification
{
public:
    // execute only marks the task Running and logs its name. The test ends it by calling
    // setFinished, setFailed or setCanceled.
    ManualTask(QObject *parent, qreal weight, QStringList *log = nullptr, const QString &name = QString())
        : TaskSpecification(parent, weight), m_log(log), m_name(name)
    {
    }
    void execute() override
    {
        ++executed;
        state = Running;
        if (m_log)
            m_log->append(m_name);
    }
    // Records the abort and its cause without ending the task, so the test decides when the child
    // reports its end.
    void abort(TaskSpecification *other) override
    {
        ++aborted;
        abortedBy = other;
    }
    void cancel() override
    {
        // The base call comes first, so the cancel flag is already set when the call is counted.
        TaskSpecification::cancel();
        ++cancelCalls;
    }
    // Assigns rather than adds, so a parent that sums children sees exactly these fields.
    void getDownloadStatus(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override
    {
        done = statusDone;
        total = statusTotal;
        speed = statusSpeed;
        downloading = statusDownloading;
    }
    int executed = 0;
    int aborted = 0;
    int cancelCalls = 0;
    TaskSpecification *abortedBy = nullptr;
    quint64 statusDone = 0, statusTotal = 0, statusSpeed = 0;
    bool statusDownloading = false;

private:
    QStringList *m_log;
    QString m_name;
};

class Composed : public ComposedTaskSpecification
{
public:
    Composed(int maxParallel, QObject *parent = nullptr, qreal weight = 1.0)
        : ComposedTaskSpecification(maxParallel, parent, weight)
    {
    }
    void execute() override { startSubtasks(); }
    // Counts every call before handing over to the base, so a test can check that the end was
    // decided only once.
    void subtasksDone() override
    {
        ++doneCalls;
        ComposedTaskSpecification::subtasksDone();
    }
    int doneCalls = 0;
};

// Each of the n children weighs 1/n, and each logs its index ("0", "1", ...) when executed.
QList<ManualTask *> addManual(Composed *parent, int n, QStringList *log = nullptr)
{
    QList<ManualTask *> tasks;
    for (int i = 0; i < n; ++i) {
        auto *t = new ManualTask(parent, 1.0 / n, log, QString::number(i));
        parent->addSubTask(t);
        tasks.append(t);
    }
    return tasks;
}

class ResultFunc : public ASyncFunc
{
public:
    ResultFunc(bool result, bool talk) : m_result(result), m_talk(talk) {}
    // Runs on a pool thread. With ResultTask's weight of 0.5, the reported 0.5 reaches the task as
    // 0.25.
    bool run() override
    {
        if (m_talk) {
            emit progress(0.5);
            emit message(QStringLiteral("halfway"));
        }
        return m_result;
    }

private:
    bool m_result;
    bool m_talk;
};

class ResultTask : public ASyncTaskSpecification
{
public:
    // Weight 0.5 and no parent, so the task's doneFrac tops out at 0.5.
    ResultTask(bool result, bool talk = false) : ASyncTaskSpecification(nullptr, 0.5), m_result(result), m_talk(talk) {}
    ASyncFunc *createFunc() override { return new ResultFunc(m_result, m_talk); }

private:
    bool m_result;
    bool m_talk;
};

// Writes fixed bytes to the target, or part of them and then fails.
class WriteFunc : public SlowFileOpFunc
{
public:
    WriteFunc(const QString &target, const QByteArray &bytes, bool fail)
        : SlowFileOpFunc(QString(), target), m_bytes(bytes), m_fail(fail)
    {
    }
    // Writes to m_Target as the base sets it. When failing, it leaves the first half of the bytes
    // there and returns false.
    bool run() override
    {
        QFile f(m_Target);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(m_fail ? m_bytes.left(m_bytes.size() / 2) : m_bytes);
        return !m_fail;
    }

private:
    QByteArray m_bytes;
    bool m_fail;
};

class WriteTask : public SlowFileOpSpecification
{
public:
    WriteTask(RollbackDataList *journal, const QString &target, const QByteArray &bytes, bool fail,
              bool overwrites = true)
        : SlowFileOpSpecification(journal, QString(), target, QStringLiteral("Could not write '%1'").arg(target),
                                  nullptr, 1.0),
          m_bytes(bytes), m_fail(fail), m_overwrites(overwrites)
    {
    }
    ASyncFunc *createFunc() override { return new WriteFunc(m_Target, m_bytes, m_fail); }
    // False tells the base that this op refuses a target that already exists.
    bool overwritesTarget() const override { return m_overwrites; }

private:
    QByteArray m_bytes;
    bool m_fail;
    bool m_overwrites;
};

// Records what the real target holds while the worker writes.
class PeekFunc : public WriteFunc
{
public:
    // writeTo is the path the worker is given, and target is the installed file. After writing,
    // the installed file is read, to see what a crash at that moment would leave.
    PeekFunc(const QString &writeTo, const QString &target, QByteArray *seen)
        : WriteFunc(writeTo, "new content", false), m_target(target), m_seen(seen)
    {
    }
    bool run() override
    {
        const bool ok = WriteFunc::run();
        *m_seen = readTestFile(m_target);
        return ok;
    }

private:
    QString m_target;
    QByteArray *m_seen;
};

class PeekTask : public SlowFileOpSpecification
{
public:
    PeekTask(RollbackDataList *journal, const QString &target, QByteArray *seen)
        : SlowFileOpSpecification(journal, QString(), target, QStringLiteral("failed"), nullptr, 1.0), m_target(target),
          m_seen(seen)
    {
    }
    // The worker is given the spec's m_Target, while the peek reads the real file.
    ASyncFunc *createFunc() override { return new PeekFunc(m_Target, m_target, m_seen); }

private:
    QString m_target;
    QByteArray *m_seen;
};

class TouchTask : public FastFileOpTaskSpecification
{
public:
    TouchTask(const QString &path, RollbackDataList *journal, QObject *parent)
        : FastFileOpTaskSpecification(path, journal, parent, 1.0)
    {
    }
    // The journal entry is added only after the file opens. A failed create therefore leaves the
    // journal unchanged, which is why the journal holds one entry in fastOpEndsInsideExecute.
    bool doOp() override
    {
        QFile f(m_Path);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        addRollbackData(RollbackData(RollbackData::FILE_CREATE, m_Path));
        return true;
    }
};

} // namespace

class TestTaskFramework : public QObject
{
    Q_OBJECT
private slots:
    void emptyComposedFinishesInsideExecute();
    void maxParallelOneRunsChildrenInOrderOneAtATime();
    void maxParallelAboveChildCountStartsEachChildOnce();
    void failingChildStopsStartsAndAbortsRunningSiblingsOnce();
    void cancelOutcome_data();
    void cancelOutcome();
    void cancelBeforeExecuteStartsNothing();
    void otherTaskCancelledIgnoresSelfAndIdle();
    void nestedComposedPassesAbortDown();
    void repeatedEndReportsLeaveDecisionUnchanged();
    void progressIsWeightedSumOfChildren();
    void progressEqualsFullSumBitForBit_data();
    void progressEqualsFullSumBitForBit();
    void downloadStatusSumsChildrenWithKnownTotals();

    void workerWithoutProgressEndsWithFullWeight();
    void workerTextsArriveBeforeResult();
    void cancelDoesNotStopRunningWorker_data();
    void cancelDoesNotStopRunningWorker();
    void resultAfterResetIsIgnored();

    void slowOpWithoutJournalRecordsNothing();
    void slowOpFailureEmitsItsTextOnceAndRemovesPartialNewFile();
    void rollbackRestoresPreviousContent_data();
    void rollbackRestoresPreviousContent();
    void commitKeepsNewContentAndDropsSavedCopy();
    void slowOpThatRefusesExistingTargetLeavesIt();
    void targetStaysWhollyOldWhileTheWorkerWrites();
    void fastOpEndsInsideExecute();
};

void TestTaskFramework::emptyComposedFinishesInsideExecute()
{
    // With no children, the end is decided inside execute: finished is emitted at once and
    // doneFrac equals the full weight of 0.7.
    Composed c(1, nullptr, 0.7);
    QSignalSpy finished(&c, &TaskSpecification::finished);
    c.execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(c.state, TaskSpecification::Finished);
    QCOMPARE(c.doneFrac, 0.7);
}

void TestTaskFramework::maxParallelOneRunsChildrenInOrderOneAtATime()
{
    QStringList log;
    Composed c(1);
    const auto kids = addManual(&c, 3, &log);
    QSignalSpy finished(&c, &TaskSpecification::finished);
    c.execute();
    QCOMPARE(kids[0]->executed, 0); // starts go through the event loop
    QTRY_COMPARE_WITH_TIMEOUT(log, QStringList{"0"}, 30000);
    // Finishing a child must not start the next one from inside its finished emission; the next
    // start waits for the event loop.
    kids[0]->setFinished();
    QCOMPARE(log, QStringList{"0"}); // never inside the previous child's finished emission
    QTRY_COMPARE_WITH_TIMEOUT(log, (QStringList{"0", "1"}), 30000);
    // An extra pass of events proves that no third child started while the second still runs.
    QCoreApplication::processEvents();
    QCOMPARE(log.size(), 2);
    kids[1]->setFinished();
    QTRY_COMPARE_WITH_TIMEOUT(log, (QStringList{"0", "1", "2"}), 30000);
    kids[2]->setFinished();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(c.state, TaskSpecification::Finished);
    QCOMPARE(c.doneCalls, 1);
}

void TestTaskFramework::maxParallelAboveChildCountStartsEachChildOnce()
{
    // maxParallel 8 is above the child count of 3, so all three start, and none starts twice when
    // the others end.
    Composed c(8);
    const auto kids = addManual(&c, 3);
    c.execute();
    QTRY_VERIFY_WITH_TIMEOUT(kids[2]->executed == 1, 30000);
    for (ManualTask *k : kids)
        QCOMPARE(k->executed, 1);
    for (ManualTask *k : kids)
        k->setFinished();
    QTRY_COMPARE_WITH_TIMEOUT(c.state, TaskSpecification::Finished, 30000);
    for (ManualTask *k : kids)
        QCOMPARE(k->executed, 1);
}

void TestTaskFramework::failingChildStopsStartsAndAbortsRunningSiblingsOnce()
{
    // Children 0 to 2 run and child 3 waits in the queue.
    Composed c(3);
    const auto kids = addManual(&c, 4);
    QSignalSpy broadcast(&c, &TaskSpecification::otherTaskCancelled);
    QSignalSpy ended(&c, &TaskSpecification::canceled);
    c.execute();
    QTRY_COMPARE_WITH_TIMEOUT(kids[2]->executed, 1, 30000);

    // The first failure broadcasts once and aborts the running siblings, naming the failed child
    // as cause, but not the failed child itself.
    kids[0]->setFailed();
    QCOMPARE(broadcast.count(), 1);
    QCOMPARE(kids[0]->aborted, 0);
    QCOMPARE(kids[1]->aborted, 1);
    QCOMPARE(kids[1]->abortedBy, kids[0]);
    QCOMPARE(kids[2]->aborted, 1);

    kids[1]->setFailed(); // second failure: no second broadcast
    QCOMPARE(broadcast.count(), 1);
    QCOMPARE(kids[2]->aborted, 1);
    // The parent ends only after every running child has reported its end.
    QCOMPARE(ended.count(), 0); // kids[2] still runs

    kids[2]->setFinished();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 30000);
    QCOMPARE(c.state, TaskSpecification::Failed);
    QCoreApplication::processEvents();
    // The queued child never starts after a failure.
    QCOMPARE(kids[3]->executed, 0);
}

void TestTaskFramework::cancelOutcome_data()
{
    // The outcome follows the children: Finished when all of them finished despite the cancel,
    // Canceled when children remain queued or the running one cancels, and Failed when it fails.
    QTest::addColumn<int>("finishedBefore"); // children finished before cancel()
    QTest::addColumn<int>("runningEnd");     // end state of the running child after cancel()
    QTest::addColumn<int>("expected");

    QTest::newRow("last child finishes anyway")
        << 2 << int(TaskSpecification::Finished) << int(TaskSpecification::Finished);
    QTest::newRow("queued children remain")
        << 1 << int(TaskSpecification::Finished) << int(TaskSpecification::Canceled);
    QTest::newRow("running child cancels") << 1 << int(TaskSpecification::Canceled) << int(TaskSpecification::Canceled);
    QTest::newRow("running child fails") << 0 << int(TaskSpecification::Failed) << int(TaskSpecification::Failed);
}

void TestTaskFramework::cancelOutcome()
{
    QFETCH(int, finishedBefore);
    QFETCH(int, runningEnd);
    QFETCH(int, expected);

    Composed c(1);
    const auto kids = addManual(&c, 3);
    QSignalSpy finished(&c, &TaskSpecification::finished);
    QSignalSpy canceled(&c, &TaskSpecification::canceled);
    c.execute();
    for (int i = 0; i < finishedBefore; ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(kids[i]->executed, 1, 30000);
        kids[i]->setFinished();
    }
    // With maxParallel 1, the running child is the one right after those already finished.
    ManualTask *running = kids[finishedBefore];
    QTRY_COMPARE_WITH_TIMEOUT(running->executed, 1, 30000);

    // Every child gets cancel(), whether finished, running or queued.
    c.cancel();
    for (ManualTask *k : kids)
        QCOMPARE(k->cancelCalls, 1); // ended and queued children get the flag too
    if (runningEnd == TaskSpecification::Finished)
        running->setFinished();
    else if (runningEnd == TaskSpecification::Failed)
        running->setFailed();
    else
        running->setCanceled();

    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 30000);
    QCOMPARE(int(c.state), expected);
    QCoreApplication::processEvents();
    // Children after the running one never start once cancel was asked for.
    for (int i = finishedBefore + 1; i < kids.size(); ++i)
        QCOMPARE(kids[i]->executed, 0);
}

void TestTaskFramework::cancelBeforeExecuteStartsNothing()
{
    Composed c(2);
    const auto kids = addManual(&c, 2);
    // Nothing runs yet, so cancel is not passed to the children; only the parent's flag is set.
    c.cancel();
    QCOMPARE(kids[0]->cancelCalls, 0); // not running: only the flag
    QVERIFY(c.cancelRequested);
    QSignalSpy canceled(&c, &TaskSpecification::canceled);
    // execute then ends the parent as Canceled through the event loop, without starting any child.
    c.execute();
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 30000);
    QCOMPARE(c.state, TaskSpecification::Canceled);
    QCOMPARE(kids[0]->executed + kids[1]->executed, 0);
}

void TestTaskFramework::otherTaskCancelledIgnoresSelfAndIdle()
{
    Composed c(2);
    const auto kids = addManual(&c, 2);
    // Idle children ignore the broadcast.
    emit c.otherTaskCancelled(kids[1]); // both idle
    QCOMPARE(kids[0]->aborted + kids[1]->aborted, 0);
    c.execute();
    QTRY_COMPARE_WITH_TIMEOUT(kids[1]->executed, 1, 30000);
    // Only running children other than the named one are aborted.
    emit c.otherTaskCancelled(kids[1]);
    QCOMPARE(kids[0]->aborted, 1);
    QCOMPARE(kids[1]->aborted, 0); // itself
}

void TestTaskFramework::nestedComposedPassesAbortDown()
{
    Composed root(2);
    auto *inner = new Composed(1, &root, 0.5);
    root.addSubTask(inner);
    auto *grandchild = addManual(inner, 1).first();
    auto *failing = new ManualTask(&root, 0.5);
    root.addSubTask(failing);
    root.execute();
    QTRY_COMPARE_WITH_TIMEOUT(grandchild->executed, 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(failing->executed, 1, 30000);
    failing->setFailed();
    // The inner composite passes the abort down with the original cause, so abortedBy is the
    // failing sibling rather than inner.
    QCOMPARE(grandchild->aborted, 1);
    QCOMPARE(grandchild->abortedBy, failing);
    grandchild->setFailed();
    QTRY_COMPARE_WITH_TIMEOUT(root.state, TaskSpecification::Failed, 30000);
    QCOMPARE(inner->state, TaskSpecification::Failed);
}

void TestTaskFramework::repeatedEndReportsLeaveDecisionUnchanged()
{
    Composed c(1);
    const auto kids = addManual(&c, 2);
    QSignalSpy canceled(&c, &TaskSpecification::canceled);
    QSignalSpy finished(&c, &TaskSpecification::finished);
    c.execute();
    QTRY_COMPARE_WITH_TIMEOUT(kids[0]->executed, 1, 30000);
    // The first end report decides. The repeated cancel and the late finish are ignored, so
    // subtasksDone runs once and child 1 never starts.
    kids[0]->setCanceled();
    QCOMPARE(canceled.count(), 1);
    kids[0]->setCanceled();
    kids[0]->setFinished();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(c.doneCalls, 1);
    QCOMPARE(kids[1]->executed, 0);
}

void TestTaskFramework::progressIsWeightedSumOfChildren()
{
    // Child b at half reaches 0.75 * 0.5 = 0.375, and the parent reports 2.0 * 0.375 = 0.75. Once
    // a finishes, the sum is 0.25 + 0.375 = 0.625, and the parent reports 1.25.
    Composed c(2, nullptr, 2.0);
    auto *a = new ManualTask(&c, 0.25);
    auto *b = new ManualTask(&c, 0.75);
    c.addSubTask(a);
    c.addSubTask(b);
    // execute is never called; progress flows from children that are not running.
    QSignalSpy progress(&c, &TaskSpecification::updateProgress);
    b->setProgress(0.5);
    QCOMPARE(c.doneFrac, 2.0 * 0.375);
    a->setFinished();
    QCOMPARE(c.doneFrac, 2.0 * 0.625);
    QCOMPARE(progress.last().first().toReal(), 2.0 * 0.625);
    b->setFinished();
    QCOMPARE(c.doneFrac, 2.0);
}

void TestTaskFramework::progressEqualsFullSumBitForBit_data()
{
    QTest::addColumn<uint>("seed");
    QTest::addColumn<int>("finishInOrder");
    QTest::newRow("children end in list order") << 1u << 1;
    QTest::newRow("children end in any order") << 2u << 0;
    QTest::newRow("children end in any order, other run") << 3u << 0;
}

// The kept partial sums must give exactly what summing every child in list order gives.
void TestTaskFramework::progressEqualsFullSumBitForBit()
{
    QFETCH(uint, seed);
    QFETCH(int, finishInOrder);
    QRandomGenerator random(seed);
    // 57 children of weight 1/57 and a parent weight of 0.37. The test calls the children
    // directly, so there is no scheduling.
    Composed c(4, nullptr, 0.37);
    const QList<ManualTask *> children = addManual(&c, 57);
    int nextToFinish = 0;
    for (int step = 0; step < 3000; ++step) {
        // In list-order mode the pick is the next child to finish or one of the two after it,
        // clamped to the last index.
        const int i = finishInOrder ? qMin(nextToFinish + int(random.bounded(3)), children.size() - 1)
                                    : int(random.bounded(children.size()));
        ManualTask *child = children.at(i);
        // Out of five cases, one finishes the child, one resets its progress to 0, and three set a
        // random fraction. A finished child is moved in only 1 of 20 of those picks.
        switch (random.bounded(5)) {
        case 0:
            if (!finishInOrder || i == nextToFinish) {
                child->setFinished();
                if (i == nextToFinish)
                    ++nextToFinish;
            }
            break;
        case 1: child->setProgress(0); break;
        default:
            // Now and then a finished child moves again, which the kept sums must notice.
            if (child->state != TaskSpecification::Finished || random.bounded(20) == 0)
                child->setProgress(random.generateDouble());
        }
        qreal sum = 0;
        for (const ManualTask *t : children)
            sum += t->doneFrac;
        // The comparison is exact, not fuzzy: the parent must round exactly as a fresh list-order
        // sum times 0.37 would.
        QVERIFY2(c.doneFrac == sum * 0.37, qPrintable(QString::number(step)));
    }
}

void TestTaskFramework::downloadStatusSumsChildrenWithKnownTotals()
{
    Composed c(3);
    const auto kids = addManual(&c, 3);
    kids[0]->statusDone = 10;
    kids[0]->statusTotal = 100;
    kids[0]->statusSpeed = 5;
    kids[1]->statusDone = 7; // unknown total: its done is not counted, its speed is
    kids[1]->statusSpeed = 3;
    kids[1]->statusDownloading = true;
    kids[2]->statusDone = 1;
    kids[2]->statusTotal = 2;
    quint64 done = 1000, total = 2000, speed = 0; // added to, not zeroed
    bool downloading = false;
    // done is 1000 + 10 + 1 = 1011, since child 1's 7 is skipped. total is 2000 + 100 + 0 + 2 =
    // 2102. speed is 5 + 3 = 8. downloading is true because one child is downloading.
    c.getDownloadStatus(done, total, speed, downloading);
    QCOMPARE(done, quint64(1011));
    QCOMPARE(total, quint64(2102));
    QCOMPARE(speed, quint64(8));
    QVERIFY(downloading);
}

void TestTaskFramework::workerWithoutProgressEndsWithFullWeight()
{
    ResultTask t(true);
    QSignalSpy finished(&t, &TaskSpecification::finished);
    t.execute();
    // execute only hands the work to the pool; the result arrives later through the event loop.
    QCOMPARE(t.state, TaskSpecification::Running);
    QVERIFY(finished.wait(30000));
    QCOMPARE(t.state, TaskSpecification::Finished);
    // Without progress reports, success still gives the full weight of 0.5.
    QCOMPARE(t.doneFrac, 0.5);
}

void TestTaskFramework::workerTextsArriveBeforeResult()
{
    ResultTask t(false, true);
    QStringList order;
    connect(&t, &TaskSpecification::updateProgress, this, [&](qreal p) { order << QString::number(p); });
    connect(&t, &TaskSpecification::message, this, [&](const QString &m) { order << m; });
    connect(&t, &TaskSpecification::canceled, this, [&] { order << QStringLiteral("end"); });
    t.execute();
    // Progress and text from the worker arrive before the result. A false result ends the task
    // through canceled, with state Failed.
    QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"0.25", "halfway", "end"}), 30000);
    QCOMPARE(t.state, TaskSpecification::Failed);
}

void TestTaskFramework::cancelDoesNotStopRunningWorker_data()
{
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("expected");
    QTest::newRow("succeeds") << true << int(TaskSpecification::Finished);
    QTest::newRow("fails") << false << int(TaskSpecification::Failed);
}

void TestTaskFramework::cancelDoesNotStopRunningWorker()
{
    QFETCH(bool, result);
    QFETCH(int, expected);
    ResultTask t(result);
    t.execute();
    // Neither cancel nor abort stops the worker, so the worker's own result decides the state.
    t.cancel();
    t.abort(&t);
    QTRY_COMPARE_WITH_TIMEOUT(int(t.state), expected, 30000);
}

void TestTaskFramework::resultAfterResetIsIgnored()
{
    ResultTask t(true);
    QSignalSpy finished(&t, &TaskSpecification::finished);
    t.execute();
    // After reset, the already posted result must not move the task out of Idle or emit finished.
    t.reset(); // waits for the pool; the result is already posted
    QCOMPARE(t.state, TaskSpecification::Idle);
    QCoreApplication::processEvents();
    QCOMPARE(t.state, TaskSpecification::Idle);
    QCOMPARE(finished.count(), 0);
}

void TestTaskFramework::slowOpWithoutJournalRecordsNothing()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f"));
    QVERIFY(writeTestFile(target, "old"));
    // Without a journal the worker overwrites the target directly, so no saved copy appears next
    // to it.
    WriteTask t(nullptr, target, "new", false);
    t.execute();
    QTRY_COMPARE_WITH_TIMEOUT(t.state, TaskSpecification::Finished, 30000);
    QCOMPARE(readTestFile(target), QByteArray("new"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"f"}); // nothing moved aside
}

void TestTaskFramework::slowOpFailureEmitsItsTextOnceAndRemovesPartialNewFile()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("new.bin"));
    RollbackDataList journal;
    WriteTask t(&journal, target, "0123456789", true);
    QSignalSpy messages(&t, &TaskSpecification::message);
    t.execute();
    QTRY_COMPARE_WITH_TIMEOUT(t.state, TaskSpecification::Failed, 30000);
    // The error text from the constructor is emitted exactly once.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.first().first().toString(), QStringLiteral("Could not write '%1'").arg(target));
    QVERIFY(journal.isEmpty());
    // The half-written new file is removed and nothing is journaled.
    QVERIFY(!QFile::exists(target));
}

void TestTaskFramework::rollbackRestoresPreviousContent_data()
{
    QTest::addColumn<bool>("opFails");
    QTest::newRow("op succeeded, later step failed") << false;
    QTest::newRow("op failed half-way") << true;
}

void TestTaskFramework::rollbackRestoresPreviousContent()
{
    QFETCH(bool, opFails);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("lib.so"));
    // 70000 bytes of the pattern i * 7, truncated to char, so a restore of the wrong length or of
    // wrong bytes shows.
    QByteArray previous(70000, '\0');
    for (int i = 0; i < previous.size(); ++i)
        previous[i] = char(i * 7);
    QVERIFY(writeTestFile(target, previous));

    RollbackDataList journal;
    WriteTask t(&journal, target, QByteArray(50000, 'N'), opFails);
    t.execute();
    QTRY_VERIFY_WITH_TIMEOUT(t.state != TaskSpecification::Running, 30000);
    QCOMPARE(t.state, opFails ? TaskSpecification::Failed : TaskSpecification::Finished);
    if (!opFails)
        QCOMPARE(readTestFile(target), QByteArray(50000, 'N'));

    QObject sink;
    // Rolling back must restore the old bytes whether the op succeeded or failed half-way, and
    // must leave no other file behind.
    QVERIFY(journal.rollbackAll(&sink));
    QVERIFY(journal.isEmpty());
    QCOMPARE(readTestFile(target), previous);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"lib.so"});
}

void TestTaskFramework::commitKeepsNewContentAndDropsSavedCopy()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("data.pak"));
    QVERIFY(writeTestFile(target, "old"));
    // A file already sits under the saved-copy name before the task runs.
    QVERIFY(writeTestFile(SlowFileOpSpecification::savedCopyPath(target), "leftover of a crashed run"));
    RollbackDataList journal;
    WriteTask t(&journal, target, "new", false);
    t.execute();
    QTRY_COMPARE_WITH_TIMEOUT(t.state, TaskSpecification::Finished, 30000);
    // A successful overwrite leaves two journal entries for commit to settle.
    QCOMPARE(journal.size(), 2);
    QVERIFY(journal.commit());
    QVERIFY(journal.isEmpty());
    QCOMPARE(readTestFile(target), QByteArray("new"));
    // The leftover is not ours and stays; our own saved copy is gone.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"data.pak", "data.pak.mv3_previous"}));
}

void TestTaskFramework::slowOpThatRefusesExistingTargetLeavesIt()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f"));
    QVERIFY(writeTestFile(target, "keep"));
    RollbackDataList journal;
    // Fails like a copy onto an existing file; the installed file must survive untouched.
    WriteTask t(&journal, target, QByteArray(), true, false);
    t.execute();
    QTRY_COMPARE_WITH_TIMEOUT(t.state, TaskSpecification::Failed, 30000);
    QVERIFY(journal.isEmpty());
    QVERIFY(QFile::exists(target));
}

void TestTaskFramework::targetStaysWhollyOldWhileTheWorkerWrites()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("lib.so"));
    QVERIFY(writeTestFile(target, "old content"));
    QByteArray seen;
    RollbackDataList journal;
    // The worker writes to a path other than the target, so the target is read while still old.
    PeekTask t(&journal, target, &seen);
    t.execute();
    QTRY_COMPARE_WITH_TIMEOUT(t.state, TaskSpecification::Finished, 30000);
    // A crash at any moment of the write leaves the old file in place; the new one arrives by rename.
    QCOMPARE(seen, QByteArray("old content"));
    QCOMPARE(readTestFile(target), QByteArray("new content"));
    QVERIFY(journal.commit());
    // Commit leaves only the target; no temporary or saved copy remains.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"lib.so"});
}

void TestTaskFramework::fastOpEndsInsideExecute()
{
    QTemporaryDir dir;
    RollbackDataList journal;
    Composed parent(1);
    // The tasks are executed directly instead of through the parent, which only owns them.
    auto *ok = new TouchTask(dir.filePath(QStringLiteral("a")), &journal, &parent);
    // The folder does not exist, so open fails inside execute.
    auto *bad = new TouchTask(dir.filePath(QStringLiteral("missing/b")), &journal, &parent);
    QSignalSpy okFinished(ok, &TaskSpecification::finished);
    QSignalSpy badCanceled(bad, &TaskSpecification::canceled);
    ok->execute();
    QCOMPARE(okFinished.count(), 1);
    bad->execute();
    // A failed fast op ends synchronously through canceled, with state Failed.
    QCOMPARE(badCanceled.count(), 1);
    QCOMPARE(bad->state, TaskSpecification::Failed);
    QCOMPARE(journal.size(), 1);
}

QTEST_GUILESS_MAIN(TestTaskFramework)
#include "tst_taskframework.moc"
