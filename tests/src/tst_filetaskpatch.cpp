// Tests the patch task on real files: a patched result journalled, every broken patch refused.
#include "filetaskspecification_patch.h"
#include "rollback.h"
#include "spytexts.h"
#include "testfiles.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestFileTaskPatch : public QObject
{
    Q_OBJECT
private slots:
    void patchesAndJournals_data();
    void patchesAndJournals();
    void brokenPatchLeavesDestination_data();
    void brokenPatchLeavesDestination();
};

// Two rows: the destination is either absent or already holds the text "installed" before
// patching, and rollback must bring back whichever of these states existed.
void TestFileTaskPatch::patchesAndJournals_data()
{
    QTest::addColumn<bool>("destinationExists");
    QTest::newRow("new destination") << false;
    QTest::newRow("over the installed file") << true;
}

// The patch is built from the old and new bytes, so a correct run must reproduce the new bytes
// exactly at the destination.
void TestFileTaskPatch::patchesAndJournals()
{
    QFETCH(bool, destinationExists);
    QTemporaryDir dir;
    const QByteArray oldBytes = testPattern(90000, 1);
    QByteArray newBytes = oldBytes;
    // The new content is the old 90000 bytes with the 14 characters "inserted bytes" placed at
    // offset 5000, giving 90014 bytes that differ from the source in one small region.
    newBytes.insert(5000, "inserted bytes");
    const QString source = dir.filePath(QStringLiteral("old"));
    const QString patch = dir.filePath(QStringLiteral("p_patch_"));
    const QString destination = dir.filePath(QStringLiteral("new"));
    QVERIFY(writeTestFile(source, oldBytes));
    QVERIFY(writeTestFile(patch, ensemblePatch(oldBytes, newBytes)));
    if (destinationExists)
        QVERIFY(writeTestFile(destination, "installed"));

    RollbackDataList journal;
    FileTaskSpecification_patch task(&journal, source, patch, destination, nullptr, 0.8);
    task.execute();
    // The task runs asynchronously; QTRY keeps the event loop turning and polls for up to 30
    // seconds until the state leaves Running.
    QTRY_VERIFY_WITH_TIMEOUT(task.state != TaskSpecification::Running, 30000);
    QCOMPARE(task.state, TaskSpecification::Finished);
    QCOMPARE(readTestFile(destination), newBytes);
    // The last journal entry must record the destination as created, because that entry is what
    // the rollback below reverses.
    QCOMPARE(journal.last().m_Op, int(RollbackData::FILE_CREATE));
    QCOMPARE(journal.last().m_Path, destination);

    QObject sink;
    QVERIFY(journal.rollbackAll(&sink));
    // readTestFile yields "<missing>" for an absent file, so this checks that the destination is
    // either restored to "installed" or removed.
    QCOMPARE(readTestFile(destination), destinationExists ? QByteArray("installed") : QByteArray("<missing>"));
    // Only the source and the patch remain, plus the destination when it existed before: 3 files
    // or 2, so no backup or partial file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), destinationExists ? 3 : 2);
}

// Every row breaks the job in exactly one way, starting from a valid patch between two 50000-byte
// patterns that differ only at byte 100.
void TestFileTaskPatch::brokenPatchLeavesDestination_data()
{
    const QByteArray oldBytes = testPattern(50000, 2);
    QByteArray newBytes = testPattern(50000, 2);
    newBytes[100] = 'x';
    const QByteArray good = ensemblePatch(oldBytes, newBytes);
    QTest::addColumn<QByteArray>("oldBytes");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<bool>("oldFileMissing");

    QByteArray magic = good;
    // XOR with 0x40 changes the first byte, so the patch no longer starts with its expected
    // leading bytes.
    magic[0] = char(magic[0] ^ 0x40);
    QTest::newRow("not an ensemble patch (5)") << oldBytes << magic << false;
    QByteArray version = good;
    // Flipping the low bit of byte 4 alters the field that the row name calls the version.
    version[4] = char(version[4] ^ 1);
    QTest::newRow("wrong version (6)") << oldBytes << version << false;
    // Dropping the last 7 bytes keeps the header intact but cuts the body short.
    QTest::newRow("truncated body") << oldBytes << good.left(good.size() - 7) << false;
    // The patch is valid, but the old file is a different pattern, so it does not match what the
    // patch was made against.
    QTest::newRow("patch for another old file") << testPattern(50000, 3) << good << false;
    QTest::newRow("old file missing") << oldBytes << good << true;
    QTest::newRow("empty patch") << oldBytes << QByteArray() << false;
}

void TestFileTaskPatch::brokenPatchLeavesDestination()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, patch);
    QFETCH(bool, oldFileMissing);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("old"));
    const QString patchFile = dir.filePath(QStringLiteral("p_patch_"));
    // The destination already holds "installed" in every row, so any write to it, even a partial
    // one, would show up in the checks below.
    const QString destination = dir.filePath(QStringLiteral("installed.so"));
    if (!oldFileMissing)
        QVERIFY(writeTestFile(source, oldBytes));
    QVERIFY(writeTestFile(patchFile, patch));
    QVERIFY(writeTestFile(destination, "installed"));
    // This snapshot of file names lets the test prove that no temporary file remains after the
    // failure.
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);

    RollbackDataList journal;
    FileTaskSpecification_patch task(&journal, source, patchFile, destination, nullptr, 0.8);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY_WITH_TIMEOUT(task.state != TaskSpecification::Running, 30000);
    QCOMPARE(task.state, TaskSpecification::Failed);
    // Exactly one message is allowed, and it names both the source and the destination.
    QCOMPARE(spyTexts(messages), QStringList{QStringLiteral("Could not patch '%1' to '%2'").arg(source, destination)});
    // An empty journal means nothing was recorded, because the destination was never touched.
    QVERIFY(journal.isEmpty());
    QCOMPARE(readTestFile(destination), QByteArray("installed"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
}

QTEST_GUILESS_MAIN(TestFileTaskPatch)
#include "tst_filetaskpatch.moc"
