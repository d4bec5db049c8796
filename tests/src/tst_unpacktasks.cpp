// Tests the container and gzip unpack tasks: results, failure texts, journal and leftovers.
#include "container.h"
#include "fileunpackfunc_zip.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "rollback.h"
#include "spytexts.h"
#include "testfiles.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

namespace {

// Compresses the data with zlib into a file in a temporary folder and reads it back, giving an
// empty array if the file cannot be opened; the folder is removed when the function returns.
QByteArray gzipped(const QByteArray &data)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("g.gz"));
    gzFile out = gzopen(path.constData(), "wb");
    if (!out)
        return QByteArray();
    gzwrite(out, data.constData(), unsigned(data.size()));
    gzclose(out);
    return readTestFile(dir.filePath("g.gz"));
}

// Packs the data into a container through a file pair in a temporary folder; an empty array means
// packing failed, which makes the rows built from it meaningless.
QByteArray packed(const QByteArray &data)
{
    QTemporaryDir dir;
    writeTestFile(dir.filePath("in"), data);
    if (!mvpatch::PackContainerFile(QFile::encodeName(dir.filePath("in")).toStdString(),
                                    QFile::encodeName(dir.filePath("out")).toStdString(), false))
        return QByteArray();
    return readTestFile(dir.filePath("out"));
}

// Takes the data by value, so the caller's copy stays intact while one byte at the index has its
// 0x40 bit flipped.
QByteArray flipped(QByteArray data, int at)
{
    data[at] = char(data[at] ^ 0x40);
    return data;
}

// Built once and shared by every row: 100000 pattern bytes then 50000 'a', 150000 bytes in all.
const QByteArray &content()
{
    static const QByteArray c = testPattern(100000, 3) + QByteArray(50000, 'a');
    return c;
}

} // namespace

class TestUnpackTasks : public QObject
{
    Q_OBJECT
private slots:
    void unpack_data();
    void unpack();
    void gzipReportsProgress_data();
    void gzipReportsProgress();
};

void TestUnpackTasks::unpack_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<bool>("withJournal");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray container = packed(content());
    const QByteArray gz = gzipped(content());
    // Rows expecting this marker must end in the Failed state instead of matching output.
    const QByteArray fail = "<failure>";
    QTest::newRow("container") << "lzma2" << container << true << false << content();
    QTest::newRow("container, journalled") << "lzma2" << container << true << true << content();
    // Twenty bytes from the end lies inside the packed payload, so the change must be caught while
    // unpacking.
    QTest::newRow("container with a changed payload byte")
        << "lzma2" << flipped(container, container.size() - 20) << true << true << fail;
    QTest::newRow("not a container") << "lzma2" << QByteArray("<html>Not found</html>") << true << false << fail;
    QTest::newRow("container missing") << "lzma2" << QByteArray() << false << false << fail;
    QTest::newRow("gzip") << "gzip" << gz << true << false << content();
    QTest::newRow("gzip, journalled") << "gzip" << gz << true << true << content();
    // An empty existing source must give an empty destination, not a failure.
    QTest::newRow("zero-length gzip source") << "gzip" << QByteArray() << true << false << QByteArray();
    QTest::newRow("plain source is copied") << "gzip" << content() << true << false << content();
    QTest::newRow("truncated gzip") << "gzip" << gz.left(gz.size() / 2) << true << true << fail;
    // The gzip trailer is a CRC-32 followed by a 4-byte length; cutting 4 bytes drops the length.
    QTest::newRow("gzip without its trailer") << "gzip" << gz.left(gz.size() - 4) << true << false << fail;
    // Size minus 6 falls inside the CRC-32 (the trailer's last 8 bytes), so the data decodes but
    // the checksum check fails.
    QTest::newRow("gzip with a wrong checksum") << "gzip" << flipped(gz, gz.size() - 6) << true << false << fail;
    QTest::newRow("gzip missing") << "gzip" << QByteArray() << false << false << fail;
}

void TestUnpackTasks::unpack()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, source);
    QFETCH(bool, sourceExists);
    QFETCH(bool, withJournal);
    QFETCH(QByteArray, expected);
    // An empty source is allowed only when the file is missing or the output is expected empty,
    // which keeps rows whose helper returned nothing from passing by accident.
    QVERIFY(!source.isEmpty() || !sourceExists || expected.isEmpty());

    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    const QString dst = dir.filePath("sub/dst");
    QVERIFY(QDir().mkpath(dir.filePath("sub")));
    if (sourceExists)
        QVERIFY(writeTestFile(src, source));
    RollbackDataList journal;
    // With a null journal the task records nothing, so the journal size checks below expect 0.
    RollbackDataList *j = withJournal ? &journal : nullptr;
    SlowFileOpSpecification *task;
    if (kind == QLatin1String("lzma2"))
        task = new FileUnpackTaskSpecification_lzma2(j, src, dst, nullptr, 0.8);
    else
        task = new FileUnpackTaskSpecification_zip(j, src, dst, nullptr, 0.8);
    // The scoped pointer deletes the task whichever check returns early.
    QScopedPointer<SlowFileOpSpecification> owner(task);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    // Exactly one of the two signals must arrive; both or neither fails the test.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 20000);

    const bool ok = expected != "<failure>";
    QCOMPARE(task->state, ok ? TaskSpecification::Finished : TaskSpecification::Failed);
    if (ok) {
        QCOMPARE(readTestFile(dst), expected);
        QCOMPARE(spyTexts(messages), QStringList());
        // A successful journalled unpack leaves one entry, naming the destination.
        QCOMPARE(journal.size(), withJournal ? 1 : 0);
        if (withJournal)
            QCOMPARE(journal.first().m_Path, dst);
    } else {
        const QString text = kind == QLatin1String("lzma2") ? QStringLiteral("Could not unpack '%1' to '%2'")
                                                            : QStringLiteral("Could not unzip '%1' to '%2'");
        QCOMPARE(spyTexts(messages), QStringList{text.arg(src, dst)});
        QCOMPARE(journal.size(), 0);
    }
    // No destination and no temporary beside it after a failure.
    QCOMPARE(QDir(dir.filePath("sub")).entryList(QDir::Files), ok ? QStringList{"dst"} : QStringList());
}

void TestUnpackTasks::gzipReportsProgress_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("expected");
    // Many buffers' worth of output: the share shown follows the source read.
    const QByteArray large = testPattern(3 << 20, 5) + QByteArray(1 << 20, 'b');
    QTest::newRow("gzip") << gzipped(large) << large;
    QTest::newRow("plain source") << large << large;
}

void TestUnpackTasks::gzipReportsProgress()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    QVERIFY(writeTestFile(dir.filePath("src"), source));
    FileUnpackFunc_Zip func(dir.filePath("src"), dir.filePath("dst"));
    QSignalSpy progress(&func, &ASyncFunc::progress);
    QVERIFY(func.run());
    QCOMPARE(readTestFile(dir.filePath("dst")), expected);
    // At least ten reports, each strictly larger than the last and no more than 1.0, ending above
    // 0.9, show that the progress rises steadily across the whole file.
    QVERIFY2(progress.count() >= 10, qPrintable(QString::number(progress.count())));
    qreal last = 0;
    // qAsConst keeps the range loop from detaching the spy's list.
    for (const QList<QVariant> &arguments : qAsConst(progress)) {
        const qreal value = arguments.at(0).toReal();
        QVERIFY2(value > last && value <= 1.0, qPrintable(QStringLiteral("%1 after %2").arg(value).arg(last)));
        last = value;
    }
    QVERIFY2(last > 0.9, qPrintable(QString::number(last)));
}

QTEST_GUILESS_MAIN(TestUnpackTasks)
#include "tst_unpacktasks.moc"
