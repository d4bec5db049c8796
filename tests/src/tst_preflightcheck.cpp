// Tests the check before any download: free space per file system and write access, on real files.
#include "buildpaths.h"
#include "preflightcheck.h"
#include "testfiles.h"
#include "updateplan.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <unistd.h>

namespace {

const quint64 kBlock = 4096;

// Builds a download entry in the "bin" section; the size is in bytes and is turned into blocks of
// kBlock by the check, so 2 * kBlock + 1 takes 3 blocks.
DownloadEntry download(const QString &name, quint64 size)
{
    DownloadEntry entry;
    entry.section = QStringLiteral("bin");
    entry.fileName = name;
    entry.size = size;
    return entry;
}

// Without a patch name, the source is the target name plus "._lzma2_", matching the compressed
// download of the same file; with a patch, the source keeps the target name and the patch download
// is named separately.
ReplaceEntry replacement(const QString &name, quint64 size, const QString &patch = QString())
{
    ReplaceEntry entry;
    entry.section = QStringLiteral("bin");
    entry.fileName = patch.isEmpty() ? name + QStringLiteral("._lzma2_") : name;
    entry.targetName = name;
    entry.size = size;
    entry.patchName = patch;
    return entry;
}

// Root passes every permission check, but not the immutable attribute.
bool makeUnwritable(const QString &path, bool on)
{
    if (::geteuid() != 0)
        return QFile::setPermissions(path, on ? QFile::ReadOwner | QFile::ExeOwner
                                              : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A false result, for example when chattr is missing or the file system refuses +i, makes the
    // callers skip the test rather than fail it.
    return QProcess::execute(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}) == 0;
}

} // namespace

class TestPreflightCheck : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void space_data();
    void space();
    void unwritablePathIsNamed_data();
    void unwritablePathIsNamed();
    void realVolumeOfTheTemporaryFolder();
    void germanTexts();

private:
    // Two planned downloads (3 and 2 blocks), two new files (5 blocks and 1 block) of which one
    // patches an installed file of 3 blocks, and a deletion.
    UpdatePlan samplePlan() const;

    // init() runs before each test function, and reset() destroys the previous QTemporaryDir,
    // which removes its folder, so every test starts from empty folders.
    QScopedPointer<QTemporaryDir> m_temp;
    QScopedPointer<QTemporaryDir> m_install;
};

void TestPreflightCheck::init()
{
    m_temp.reset(new QTemporaryDir);
    m_install.reset(new QTemporaryDir);
    QVERIFY(m_temp->isValid() && m_install->isValid());
}

UpdatePlan TestPreflightCheck::samplePlan() const
{
    UpdatePlan plan;
    plan.downloads << download(QStringLiteral("data/a.pak._lzma2_"), 2 * kBlock + 1)
                   << download(QStringLiteral("lib/b.so_patch_"), 2 * kBlock);
    plan.replacements << replacement(QStringLiteral("data/a.pak"), 5 * kBlock)
                      << replacement(QStringLiteral("lib/b.so"), kBlock - 100, QStringLiteral("lib/b.so_patch_"));
    DeleteEntry gone;
    gone.path = QStringLiteral("old.txt");
    plan.deletions << gone;
    return plan;
}

void TestPreflightCheck::space_data()
{
    QTest::addColumn<bool>("clientUpdate");
    QTest::addColumn<bool>("oneFileSystem");
    QTest::addColumn<quint64>("tempFree");
    QTest::addColumn<quint64>("installFree");
    // Empty: the update may go on; "temp" or "install": the folder the text names.
    QTest::addColumn<QString>("shortIn");
    QTest::addColumn<quint64>("needed");

    // Client: temp holds the downloads (3 + 2 blocks) and the patch's copy of the 3-block installed
    // file; the installation the two new files (5 + 1 blocks). Old contents take no new blocks.
    const quint64 temp = 8 * kBlock, install = 6 * kBlock;
    QTest::newRow("enough on two file systems") << true << false << temp << install << QString() << quint64(0);
    QTest::newRow("temp short by a byte") << true << false << temp - 1 << install << "temp" << temp;
    QTest::newRow("installation short by a byte") << true << false << temp << install - 1 << "install" << install;
    QTest::newRow("plenty in the installation does not help temp")
        << true << false << temp - 1 << 100 * install << "temp" << temp;
    QTest::newRow("one file system holding both")
        << true << true << temp + install << temp + install << QString() << quint64(0);
    // "both" names neither folder alone, so both paths must appear in the text, and the needed
    // figure is the 14-block sum.
    QTest::newRow("one file system, each alone fits, the sum does not")
        << true << true << temp + install - 1 << temp + install - 1 << "both" << temp + install;
    // The first phase builds the new files in the temporary folder, with every patch's copy.
    QTest::newRow("updater: new files count on temp")
        << false << false << temp + install - 1 << quint64(0) << "temp" << temp + install;
    QTest::newRow("updater: fits") << false << false << temp + install << quint64(0) << QString() << quint64(0);
}

void TestPreflightCheck::space()
{
    QFETCH(bool, clientUpdate);
    QFETCH(bool, oneFileSystem);
    QFETCH(quint64, tempFree);
    QFETCH(quint64, installFree);
    QFETCH(QString, shortIn);
    QFETCH(quint64, needed);

    QVERIFY(QDir().mkpath(m_install->filePath("lib")));
    // This is the installed file the b.so patch is applied to; 2 * kBlock + 5 bytes occupy 3
    // blocks, which is where the 3-block copy in temp comes from.
    QVERIFY(writeTestFile(m_install->filePath("lib/b.so"), testPattern(int(2 * kBlock + 5))));
    PreflightCheck check(m_temp->path(), m_install->path(), clientUpdate);
    const QString tempDir = m_temp->path();
    // The probe stands in for the real file system. Only the temp path gets device 1; any other
    // path gets device 2 unless oneFileSystem is set. The lambda captures the fetched row values
    // by reference, which holds because check() runs inside this function.
    check.setVolumeProbe([&](const QString &path, PreflightCheck::Volume *volume) {
        const bool temp = path == tempDir;
        volume->device = oneFileSystem || temp ? 1 : 2;
        volume->freeBytes = temp ? tempFree : installFree;
        volume->blockSize = kBlock;
        return true;
    });
    const QString text = check.check(samplePlan());
    if (shortIn.isEmpty()) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        return;
    }
    QVERIFY(!text.isEmpty());
    // For "both", tempFree is used; in that row it equals installFree.
    const quint64 free = shortIn == QLatin1String("install") ? installFree : tempFree;
    const QStringList shown = PreflightCheck::figures(needed, free);
    // If needed and free format to the same text, the two contains() checks below could not tell
    // the figures apart, so the row must produce distinct strings.
    QVERIFY(shown.at(0) != shown.at(1));
    QVERIFY2(text.contains(QStringLiteral("needs ") + shown.at(0) + QStringLiteral(" there")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("only ") + shown.at(1) + QStringLiteral(" is free")), qPrintable(text));
    // Each path appears exactly when its folder is short: temp for "temp" and "both", the
    // installation for "install" and "both".
    QCOMPARE(text.contains(m_temp->path()), shortIn != QLatin1String("install"));
    QCOMPARE(text.contains(m_install->path()), shortIn != QLatin1String("temp"));
}

void TestPreflightCheck::unwritablePathIsNamed_data()
{
    QTest::addColumn<bool>("clientUpdate");
    // Relative to the installation ("i/...") or the temporary folder ("t/...").
    QTest::addColumn<QString>("locked");
    QTest::addColumn<QString>("named");

    QTest::newRow("writable everywhere") << true << QString() << QString();
    QTest::newRow("installed file to replace") << true << "i/data/a.pak"
                                               << "i/data/a.pak";
    QTest::newRow("folder of a file to replace") << true << "i/data"
                                                 << "i/data";
    QTest::newRow("folder above a folder still to make") << true << "i/plugins"
                                                         << "i/plugins";
    QTest::newRow("file to delete") << true << "i/old.txt"
                                    << "i/old.txt";
    QTest::newRow("temporary folder of the downloads") << true << "t/"
                                                       << "t/";
    // The first phase writes only into the temporary folder.
    QTest::newRow("updater: installation not written") << false << "i/data" << QString();
}

void TestPreflightCheck::unwritablePathIsNamed()
{
    QFETCH(bool, clientUpdate);
    QFETCH(QString, locked);
    QFETCH(QString, named);

    // "t/" has an empty rest and resolves to the temporary folder itself; "i/data" resolves to the
    // installation's data folder.
    const auto resolve = [this](const QString &relative) {
        const QString rest = relative.mid(2);
        const QString root = relative.startsWith(QLatin1Char('i')) ? m_install->path() : m_temp->path();
        return rest.isEmpty() ? root : root + QLatin1Char('/') + rest;
    };
    QVERIFY(QDir().mkpath(m_install->filePath("data")));
    // plugins exists but plugins/x does not, so for y.so the check has to name the nearest
    // existing folder above it.
    QVERIFY(QDir().mkpath(m_install->filePath("plugins")));
    QVERIFY(writeTestFile(m_install->filePath("data/a.pak"), "old"));
    QVERIFY(writeTestFile(m_install->filePath("old.txt"), "old"));
    UpdatePlan plan;
    plan.downloads << download(QStringLiteral("data/a.pak._lzma2_"), 10)
                   << download(QStringLiteral("plugins/x/y.so._lzma2_"), 10);
    plan.replacements << replacement(QStringLiteral("data/a.pak"), 10)
                      << replacement(QStringLiteral("plugins/x/y.so"), 10);
    DeleteEntry gone;
    gone.path = QStringLiteral("old.txt");
    plan.deletions << gone;

    // The lock is set before the check is built and removed right after check(), before any
    // QVERIFY or QCOMPARE can return early and leave a folder that QTemporaryDir cannot delete.
    if (!locked.isEmpty() && !makeUnwritable(resolve(locked), true))
        QSKIP("this file system cannot make a file immutable");
    PreflightCheck check(m_temp->path(), m_install->path(), clientUpdate);
    const QString text = check.check(plan);
    if (!locked.isEmpty())
        makeUnwritable(resolve(locked), false);
    if (named.isEmpty()) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        return;
    }
    QCOMPARE(text,
             QStringLiteral("The update cannot change %1: there is no permission to write there.").arg(resolve(named)));
}

void TestPreflightCheck::realVolumeOfTheTemporaryFolder()
{
    // The figures the check works with by default are the file system's own.
    qunsetenv("MV3_TEST_FREE_BYTES");
    PreflightCheck::Volume temp, install;
    QVERIFY(PreflightCheck::volumeOf(m_temp->path(), &temp));
    QVERIFY(PreflightCheck::volumeOf(m_install->path(), &install));
    // Both QTemporaryDir objects live under the same system temporary folder, so they share one
    // device.
    QCOMPARE(temp.device, install.device);
    QVERIFY(temp.blockSize > 0);
    // A path that does not exist gives false rather than a volume.
    QVERIFY(!PreflightCheck::volumeOf(m_temp->filePath("missing"), &temp));
    PreflightCheck check(m_temp->path(), m_install->path(), true);
    // The sample plan needs only 14 blocks, so a real temporary file system is expected to hold
    // it.
    QVERIFY(check.check(samplePlan()).isEmpty());
    qputenv("MV3_TEST_FREE_BYTES", "100");
    const QString text = check.check(samplePlan());
    // Cleared before the assertion so a failure cannot leave the override in place for later
    // tests.
    qunsetenv("MV3_TEST_FREE_BYTES");
    QVERIFY2(text.contains(PreflightCheck::bytesText(100)), qPrintable(text));
}

void TestPreflightCheck::germanTexts()
{
    // Locking the installation root makes the permission check fail for every entry that writes
    // there.
    if (!makeUnwritable(m_install->path(), true))
        QSKIP("this file system cannot make a file immutable");
    QTranslator translator;
    QVERIFY(translator.load(BuildPaths::translationsDir() + QStringLiteral("/update_de.qm")));
    QCoreApplication::installTranslator(&translator);
    // The default locale is saved so it can be restored; 1536 bytes formats as "1,5 KiB" only
    // under a German locale.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    PreflightCheck check(m_temp->path(), m_install->path(), true);
    // Every path gets device 1 with 1536 bytes free, so both folders count as one file system and
    // the text names both; no blockSize is set here.
    check.setVolumeProbe([](const QString &, PreflightCheck::Volume *volume) {
        volume->device = 1;
        volume->freeBytes = 1536;
        return true;
    });
    // Both space and permission fail for this check, and the assertions below expect the space
    // text, so space is reported ahead of permission.
    const QString space = check.check(samplePlan());
    // This second check keeps the real volume probe, so only the permission problem is left to
    // report.
    PreflightCheck access(m_temp->path(), m_install->path(), true);
    const QString permission = access.check(samplePlan());
    // Lock, locale and translator are all undone before the assertions, so a failed comparison
    // leaves the process in its usual state.
    makeUnwritable(m_install->path(), false);
    QLocale::setDefault(saved);
    QCoreApplication::removeTranslator(&translator);
    QVERIFY2(space.startsWith(
                 QStringLiteral("Nicht genug Speicherplatz in %1 und %2").arg(m_install->path(), m_temp->path())),
             qPrintable(space));
    QVERIFY2(space.endsWith(QStringLiteral("frei sind nur 1,5 KiB.")), qPrintable(space));
    QCOMPARE(permission, QStringLiteral("Die Aktualisierung kann %1 nicht ändern: Dort fehlt die Schreibberechtigung.")
                             .arg(m_install->path()));
}

// The translator needs a QCoreApplication instance, which this macro creates without a GUI.
QTEST_GUILESS_MAIN(TestPreflightCheck)
#include "tst_preflightcheck.moc"
