// Tests the replacement step on real files: an older installation updated, and every failure undone.
#include "configuration.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "sha512.h"
#include "spytexts.h"
#include "synccalls.h"
#include "taskrun.h"
#include "testfiles.h"

#include <QProcess>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <zlib.h>

namespace {

// Writes bytes gzip-compressed at level 9. gzclose runs even after a short write, so the handle is
// always released; the result is true only when every byte was written and the close succeeded.
bool writeGzip(const QString &path, const QByteArray &bytes)
{
    gzFile out = gzopen(QFile::encodeName(path).constData(), "wb9");
    if (!out)
        return false;
    const bool ok = gzwrite(out, bytes.constData(), unsigned(bytes.size())) == bytes.size();
    return gzclose(out) == Z_OK && ok;
}

bool setImmutable(const QString &path, bool on)
{
    // QProcess::execute returns the program's exit code, or a negative value when chattr cannot be
    // started, so any failure reads as false and the caller skips the row.
    return QProcess::execute(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}) == 0;
}

// In QFileDevice bits, 0x7000 is read, write and execute for the owner, 0x700 the same for the
// user, and 0x55 read and execute for group and others.
const int kExecutablePerms = 0x7755; // 0755 in QFile permission bits (owner and user both)

// One value per row of failureLeavesInstallationAsItWas; rows carry it as an int.
enum Fault {
    UnwritableDestination,
    DestinationIsADirectory,
    InstalledFileForPatchMissing,
    WriteFailure,
    TamperedPayload,
    CancelInTheMiddle,
};

enum Batch { TheRelease, FortyNewFilesInTwoFolders, Nothing };

enum SpentCase { PlainRelease, PackedPostInstallCommand, SharedDownload };

// The downloads of init()'s release that are packed or patches.
const QStringList kPackedDownloads{"bin/mv3client_linux_amd64_patch_", "data/packed.pak._lzma2_", "lib/libfoo.so.1.gz"};

} // namespace

// QtTest calls init() before and cleanup() after each test function, so every test starts from a
// fresh installation, download directory and configuration.
class TestFileReplaceList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void installsOverOlderInstallation();
    void resultIsHashedByTheWorkerThatWroteIt();
    void failureLeavesInstallationAsItWas_data();
    void failureLeavesInstallationAsItWas();
    void emptyListFinishesAtOnce();
    void flushesOnceThenMovesThenSyncsEachFolder_data();
    void flushesOnceThenMovesThenSyncsEachFolder();
    void packedDownloadsGoBeforeTheFlush_data();
    void packedDownloadsGoBeforeTheFlush();
    void namesItDidNotMakeAreLeftAlone();
    void pathsOfAnotherKindAreNeverDeletedUnlisted();
    void fileOfTwoGiBAndMoreIsInstalledAndChecked();

private:
    QString installed(const QString &name) const { return m_install->filePath(name); }
    QString temp(const QString &name) const { return m_temp->filePath(name); }
    // Builds a replacement entry and records the bytes the installation must hold afterwards under
    // its installed name.
    ReplaceEntry entry(const QString &fileName, const QByteArray &result, const QString &target = QString(),
                       const QString &patch = QString());
    // Runs the step with SyncCalls started and its callback set, and checks that it installed all.
    void installAllWatchingSyncs(const QList<InstallCommand> *laterCommands = nullptr);

    // Owned and replaced by init(), deleted by cleanup().
    QTemporaryDir *m_install = nullptr;
    QTemporaryDir *m_temp = nullptr;
    Configuration *m_config = nullptr;
    QList<ReplaceEntry> m_replacements;
    QList<DeleteEntry> m_deletions;
    // Installed name to the exact bytes it must hold after a successful run.
    QMap<QString, QByteArray> m_expected;
    // Files made immutable by a row; cleanup() clears the flag, or the temporary directory could
    // not be removed.
    QStringList m_immutable;
};

void TestFileReplaceList::init()
{
    m_install = new QTemporaryDir;
    m_temp = new QTemporaryDir;
    m_config = new Configuration;
    m_config->m_tempDir = m_temp->path();
    m_config->m_installDir = m_install->path();
    m_replacements.clear();
    m_deletions.clear();
    m_expected.clear();

    // The older installation.
    const QByteArray oldProgram = testPattern(25000, 1) + QByteArray(3000, 'x') + testPattern(10000, 2);
    QDir(m_install->path()).mkpath(QStringLiteral("bin"));
    QDir(m_install->path()).mkpath(QStringLiteral("data"));
    QDir(m_install->path()).mkpath(QStringLiteral("docs"));
    QDir(m_install->path()).mkpath(QStringLiteral("cache/inner"));
    // The old program gets executable permissions, which the patched replacement must keep.
    QVERIFY(writeTestFile(installed(QStringLiteral("bin/mv3client_linux_amd64")), oldProgram));
    QVERIFY(QFile::setPermissions(installed(QStringLiteral("bin/mv3client_linux_amd64")),
                                  QFileDevice::Permissions(kExecutablePerms)));
    QVERIFY(writeTestFile(installed(QStringLiteral("data/packed.pak")), testPattern(40000, 3)));
    QVERIFY(writeTestFile(installed(QStringLiteral("docs/readme.txt")), "old readme\n"));
    QVERIFY(writeTestFile(installed(QStringLiteral("cache/inner/a")), "cached"));
    QVERIFY(writeTestFile(installed(QStringLiteral("keep.txt")), "not part of the release"));
    // A link inside "docs", a folder listed for recursive deletion, so the test can show the link
    // survives.
    QVERIFY(QFile::link(installed(QStringLiteral("keep.txt")), installed(QStringLiteral("docs/link"))));

    // The release: a patched program, an lzma2-packed file, a gzip-packed new library, plain
    // files (one replacing, one new in new folders, one replacing a folder).
    const QByteArray newProgram = testPattern(25000, 1) + QByteArray(3100, 'y') + testPattern(10000, 2);
    QDir(m_temp->path()).mkpath(QStringLiteral("bin"));
    QDir(m_temp->path()).mkpath(QStringLiteral("data"));
    QDir(m_temp->path()).mkpath(QStringLiteral("lib"));
    QDir(m_temp->path()).mkpath(QStringLiteral("docs"));
    QDir(m_temp->path()).mkpath(QStringLiteral("new/deep"));
    // The patch turns the old program into the new one, which differs only in its middle block.
    QVERIFY(
        writeTestFile(temp(QStringLiteral("bin/mv3client_linux_amd64_patch_")), ensemblePatch(oldProgram, newProgram)));
    // Patched entry: the download named by the patch is applied and the result lands under the
    // target name; the check uses the new program's digest and size.
    m_replacements << entry(QStringLiteral("bin/mv3client_linux_amd64._lzma2_"), newProgram,
                            QStringLiteral("bin/mv3client_linux_amd64"),
                            QStringLiteral("bin/mv3client_linux_amd64_patch_"));

    const QByteArray newReadme = "new readme\n";
    QVERIFY(writeTestFile(temp(QStringLiteral("docs/readme.txt")), newReadme));
    m_replacements << entry(QStringLiteral("docs/readme.txt"), newReadme);

    const QByteArray newPak = testPattern(45000, 4);
    // Packed download whose unpacked content must land as "data/packed.pak", replacing the
    // installed one.
    QVERIFY(writeTestFile(temp(QStringLiteral("data/packed.pak._lzma2_")), packedContainer(newPak)));
    m_replacements << entry(QStringLiteral("data/packed.pak._lzma2_"), newPak, QStringLiteral("data/packed.pak"));

    const QByteArray newLib = testPattern(30000, 5);
    QVERIFY(writeGzip(temp(QStringLiteral("lib/libfoo.so.1.gz")), newLib));
    m_replacements << entry(QStringLiteral("lib/libfoo.so.1.gz"), newLib, QStringLiteral("lib/libfoo.so.1"));

    QVERIFY(writeTestFile(temp(QStringLiteral("new/deep/file.txt")), "brand new"));
    m_replacements << entry(QStringLiteral("new/deep/file.txt"), "brand new");

    // A plain file named "cache", where the installation holds a directory "cache" with content.
    QVERIFY(writeTestFile(temp(QStringLiteral("cache")), "cache is a file now"));
    m_replacements << entry(QStringLiteral("cache"), "cache is a file now");

    // "cache" changes kind; "docs" holds an installed file and must survive its listing.
    m_deletions << DeleteEntry{QStringLiteral("cache"), true} << DeleteEntry{QStringLiteral("docs"), true}
                << DeleteEntry{QStringLiteral("gone.txt"), false};
}

void TestFileReplaceList::cleanup()
{
    for (const QString &path : qAsConst(m_immutable))
        setImmutable(path, false);
    m_immutable.clear();
    delete m_config;
    delete m_temp;
    delete m_install;
}

ReplaceEntry TestFileReplaceList::entry(const QString &fileName, const QByteArray &result, const QString &target,
                                        const QString &patch)
{
    ReplaceEntry e;
    e.section = QStringLiteral("s");
    e.fileName = fileName;
    e.targetName = target;
    e.patchName = patch;
    // With no target the download itself is installed, so its digest goes in downloadSha512; with
    // a target the digest and size describe the unpacked or patched result instead.
    const QString digest = Sha512::hashHex(result);
    if (target.isEmpty()) {
        e.downloadSha512 = digest;
    } else {
        e.sha512 = digest;
        e.size = quint64(result.size());
    }
    m_expected.insert(e.installedName(), result);
    return e;
}

void TestFileReplaceList::installAllWatchingSyncs(const QList<InstallCommand> *laterCommands)
{
    // A list local to this call; it reads the members by pointer, so they must be filled before it
    // runs.
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    list.setLaterCommands(laterCommands);
    QSignalSpy messages(&list, &TaskSpecification::message);
    const bool ended = runTaskToEnd(&list);
    // Stopped before any QVERIFY below, since a failing check returns at once and would leave
    // SyncCalls started for the next test.
    SyncCalls::instance().stop();
    QVERIFY(ended);
    QVERIFY2(list.state == TaskSpecification::Finished, qPrintable(spyTexts(messages).join('\n')));
    // Every recorded entry must now hold exactly its expected bytes.
    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it)
        QCOMPARE(readTestFile(installed(it.key())), it.value());
}

void TestFileReplaceList::installsOverOlderInstallation()
{
    const QMap<QString, QString> tempBefore = treeSnapshot(m_temp->path());
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(&list));
    QVERIFY2(list.state == TaskSpecification::Finished, qPrintable(spyTexts(messages).join('\n')));
    // The progress share reported at the end equals the 0.4 given to the constructor.
    QCOMPARE(list.doneFrac, 0.4);
    QCOMPARE(spyTexts(messages).first(), QStringLiteral("Starting file updates"));

    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it)
        QCOMPARE(readTestFile(installed(it.key())), it.value());
    // A file the release does not mention keeps its content.
    QCOMPARE(readTestFile(installed(QStringLiteral("keep.txt"))), QByteArray("not part of the release"));
    // The link survives although "docs" was listed for recursive deletion, because "docs" holds an
    // installed file.
    QVERIFY(QFileInfo(installed(QStringLiteral("docs/link"))).isSymLink());
    const QFileDevice::Permissions exec(kExecutablePerms);
    // The patched program keeps its executable permissions and the new library gets the same; the
    // plain readme is not executable.
    QCOMPARE(QFile::permissions(installed(QStringLiteral("bin/mv3client_linux_amd64"))), exec);
    QCOMPARE(QFile::permissions(installed(QStringLiteral("lib/libfoo.so.1"))), exec);
    QVERIFY(!(QFile::permissions(installed(QStringLiteral("docs/readme.txt"))) & QFileDevice::ExeOther));

    // Nothing kept for the undo stays behind, in the installation or the temporary directory.
    const QStringList names = treeSnapshot(m_install->path()).keys();
    // No leftover names: "cache" is a file now with no "cache/inner", and "gone.txt" never
    // existed.
    const QStringList expectedNames{
        "bin",       "bin/mv3client_linux_amd64", "cache",    "data", "data/packed.pak", "docs",
        "docs/link", "docs/readme.txt",           "keep.txt", "lib",  "lib/libfoo.so.1", "new",
        "new/deep",  "new/deep/file.txt"};
    QCOMPARE(names, expectedNames);
    // The download directory loses only the packed downloads and the patch; plain downloads stay.
    QMap<QString, QString> tempAfter = tempBefore;
    for (const QString &spent : kPackedDownloads)
        tempAfter.remove(spent);
    QCOMPARE(treeSnapshot(m_temp->path()), tempAfter);

    // The deletion step may not take back what was just installed, nor its folders.
    QCOMPARE(m_deletions.size(), 1);
    QCOMPARE(m_deletions.first().path, QStringLiteral("gone.txt"));
}

namespace {

// Digest checks of the replacement step, by the thread that logged them.
struct CheckThreads {
    // Count of matching messages logged on the application's main thread.
    int main = 0;
    // Count of matching messages logged on any other thread.
    int pool = 0;
};
// Shared with countChecks, which a message handler can reach only through such a global.
CheckThreads s_checks;

// Counts messages starting with "SHA512 check:" by the thread that logs them; every message goes
// nowhere else while this handler is installed.
void countChecks(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (!message.startsWith(QLatin1String("SHA512 check:")))
        return;
    // The application object's thread is the main thread; any other thread counts as a worker.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        ++s_checks.main;
    else
        ++s_checks.pool;
}

} // namespace

void TestFileReplaceList::resultIsHashedByTheWorkerThatWroteIt()
{
    // One job per entry: the worker that unpacks, patches or copies also takes the digest of what
    // it wrote, and the check gives its verdict on the main thread without a job of its own.
    s_checks = CheckThreads();
    // Installed just before the run and restored right after, before a failing QVERIFY could
    // return with it still installed.
    const QtMessageHandler previous = qInstallMessageHandler(countChecks);
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    const bool ended = runTaskToEnd(&list);
    qInstallMessageHandler(previous);
    QVERIFY(ended);
    QVERIFY2(list.state == TaskSpecification::Finished, qPrintable(spyTexts(messages).join('\n')));
    // No check is logged on a worker, and one check is logged per entry on the main thread, six
    // for init()'s release.
    QCOMPARE(s_checks.pool, 0);
    QCOMPARE(s_checks.main, m_replacements.size());
    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it)
        QCOMPARE(readTestFile(installed(it.key())), it.value());
}

void TestFileReplaceList::failureLeavesInstallationAsItWas_data()
{
    QTest::addColumn<int>("fault");
    // The message that explains the failure; <temp> and <install> stand for the two directories.
    QTest::addColumn<QString>("reason");
    // The lzma2-packed "data/packed.pak" is the output most rows make fail, so they share this
    // message.
    const QString unpack =
        QStringLiteral("Could not unpack '<temp>/data/packed.pak._lzma2_' to '<install>/data/packed.pak'");
    QTest::newRow("unwritable destination") << int(UnwritableDestination) << unpack;
    QTest::newRow("destination is a directory") << int(DestinationIsADirectory) << unpack;
    QTest::newRow("installed file for a patch missing")
        << int(InstalledFileForPatchMissing)
        << QStringLiteral(
               "Could not patch '<temp>/bin/mv3client_linux_amd64_old' to '<install>/bin/mv3client_linux_amd64'");
    // The file size limit set during the run stops only the unpacked pak, so the failure comes
    // from unpacking.
    QTest::newRow("write failure (file size limit)") << int(WriteFailure) << unpack;
    // The download is changed after entry() recorded its digest, so the check of the installed
    // readme fails.
    QTest::newRow("tampered plain payload")
        << int(TamperedPayload) << QStringLiteral("Signature check failed for <install>/docs/readme.txt");
    QTest::newRow("cancel in the middle") << int(CancelInTheMiddle) << QString();
}

void TestFileReplaceList::failureLeavesInstallationAsItWas()
{
    QFETCH(int, fault);
    QFETCH(QString, reason);
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    // The file size limit in force before the run, restored right after it.
    struct rlimit saved;
    switch (Fault(fault)) {
    case UnwritableDestination:
        if (!setImmutable(installed(QStringLiteral("data/packed.pak")), true))
            QSKIP("this file system cannot make a file immutable");
        // Recorded so cleanup() lifts the flag even if the row fails.
        m_immutable << installed(QStringLiteral("data/packed.pak"));
        break;
    case DestinationIsADirectory:
        // A folder with the player's data stands where the file belongs; the rollback must leave
        // it and its content in place.
        QVERIFY(QFile::remove(installed(QStringLiteral("data/packed.pak"))));
        QVERIFY(QDir().mkpath(installed(QStringLiteral("data/packed.pak/player data"))));
        QVERIFY(writeTestFile(installed(QStringLiteral("data/packed.pak/player data/save")), "mine"));
        break;
    case InstalledFileForPatchMissing:
        QVERIFY(QFile::remove(installed(QStringLiteral("bin/mv3client_linux_amd64"))));
        break;
    case WriteFailure: break;
    case TamperedPayload:
        QVERIFY(writeTestFile(temp(QStringLiteral("docs/readme.txt")), "new readme, changed\n"));
        break;
    case CancelInTheMiddle:
        // Cancels once the list reports starting the library, so some entries are already done and
        // must be undone; the list itself is the receiver context of the connection.
        connect(&list, &TaskSpecification::message, &list, [&list](const QString &text) {
            if (text == QStringLiteral("add/replace lib/libfoo.so.1.gz"))
                list.cancel();
        });
        break;
    }
    // Snapshots are taken after the row's setup, so the expected state includes the fault itself,
    // e.g. the missing program.
    const QMap<QString, QString> before = treeSnapshot(m_install->path());
    QMap<QString, QString> tempBefore = treeSnapshot(m_temp->path());
    if (fault == UnwritableDestination) {
        // Every file was staged and checked, so its download went before the flush; only the
        // move failed. The next run fetches them again.
        for (const QString &spent : kPackedDownloads)
            tempBefore.remove(spent);
    }

    // With SIGXFSZ ignored, a write beyond the size limit fails with an error instead of ending
    // the test process; it is ignored in every row and restored after the run.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (fault == WriteFailure) {
        // Smaller than the unpacked file, larger than every other output.
        struct rlimit limited = saved;
        limited.rlim_cur = 44000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    QSignalSpy messages(&list, &TaskSpecification::message);
    const bool ended = runTaskToEnd(&list);
    // Restored before QVERIFY(ended), so a failed run cannot leave the limit or the handler
    // changed for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    QVERIFY(ended);

    // A cancel ends as Canceled, every other fault as Failed, and each must roll back.
    QCOMPARE(list.state, fault == CancelInTheMiddle ? TaskSpecification::Canceled : TaskSpecification::Failed);
    QVERIFY(spyTexts(messages).contains(QStringLiteral("rolling back file updates")));
    if (!reason.isEmpty())
        QVERIFY2(spyTexts(messages).contains(
                     QString(reason).replace("<temp>", m_temp->path()).replace("<install>", m_install->path())),
                 qPrintable(spyTexts(messages).join('\n')));
    // A rollback that had to warn about something it could not restore fails the row.
    for (const QString &text : spyTexts(messages))
        QVERIFY2(!text.startsWith(QStringLiteral("warning:")), qPrintable(text));
    // The installation matches the snapshot exactly, so every change made before the failure was
    // undone.
    QCOMPARE(treeSnapshot(m_install->path()), before);
    QCOMPARE(treeSnapshot(m_temp->path()), tempBefore);
}

// With no replacements the list emits finished inside execute(), with no event loop and no
// sub-tasks.
void TestFileReplaceList::emptyListFinishesAtOnce()
{
    m_replacements.clear();
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    list.execute();
    QCOMPARE(finished.count(), 1);
    QVERIFY(list.subTasks().isEmpty());
    // The deletions keep all three entries, since no installed file protects any folder.
    QCOMPARE(m_deletions.size(), 3); // nothing installed, nothing protected
}

void TestFileReplaceList::flushesOnceThenMovesThenSyncsEachFolder_data()
{
    QTest::addColumn<int>("batch");
    // Expected number of folder syncs.
    QTest::addColumn<int>("folders");
    // The release of init(): six files in six folders, two of them new, one replacing a folder.
    QTest::newRow("the release over an older installation") << int(TheRelease) << 6;
    QTest::newRow("forty new files in two new folders") << int(FortyNewFilesInTwoFolders) << 2;
    QTest::newRow("nothing to install") << int(Nothing) << 0;
}

void TestFileReplaceList::flushesOnceThenMovesThenSyncsEachFolder()
{
    QFETCH(int, batch);
    QFETCH(int, folders);
    // Forty files alternating between the two folders: odd i goes to "a", even to "b", e.g. i = 3
    // gives "many/a/3.bin". Each size differs, from 4096 bytes upward in steps of 100.
    if (batch == FortyNewFilesInTwoFolders) {
        m_replacements.clear();
        m_expected.clear();
        QDir(m_temp->path()).mkpath(QStringLiteral("many/a"));
        QDir(m_temp->path()).mkpath(QStringLiteral("many/b"));
        for (int i = 0; i < 40; ++i) {
            const QString name = QStringLiteral("many/%1/%2.bin").arg(i % 2 ? "a" : "b").arg(i);
            const QByteArray content = testPattern(4096 + i * 100, quint32(i));
            QVERIFY(writeTestFile(temp(name), content));
            m_replacements << entry(name, content);
        }
    } else if (batch == Nothing) {
        m_replacements.clear();
        m_expected.clear();
    }
    // Counts expected files that already hold their final bytes; called from the sync callback to
    // see how far the install is at that moment.
    const auto newOnes = [this] {
        int count = 0;
        for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it)
            count += readTestFile(installed(it.key())) == it.value();
        return count;
    };
    // What the files are when each call comes: none new at the flush, all new at the folder syncs.
    std::atomic<int> newAtFlush{-1};
    // Starts at the full count and keeps the smallest value any folder sync sees, so one sync that
    // comes too early lowers it; newAtFlush stays -1 if no flush happens.
    std::atomic<int> newAtFolderSyncs{int(m_expected.size())};
    SyncCalls &calls = SyncCalls::instance();
    calls.start(QFile::encodeName(QFileInfo(m_install->path()).canonicalFilePath()).toStdString());
    // fileSystem is true for the file system flush and false for a single folder's sync.
    calls.before = [&](bool fileSystem, const std::string &) {
        if (fileSystem)
            newAtFlush = newOnes();
        else
            newAtFolderSyncs = qMin(newAtFolderSyncs.load(), newOnes());
    };
    installAllWatchingSyncs();
    // installAllWatchingSyncs reports its failures with QVERIFY, which return only from that
    // helper, so the test stops here.
    if (QTest::currentTestFailed())
        return;

    // No per-file sync, one flush when anything is installed, and one sync per affected folder;
    // every file is still old at the flush and new at every folder sync.
    QCOMPARE(calls.files.load(), 0);
    QCOMPARE(calls.fileSystems.load(), m_expected.isEmpty() ? 0 : 1);
    QCOMPARE(calls.folders.load(), folders);
    if (!m_expected.isEmpty()) {
        QCOMPARE(newAtFlush.load(), 0);
        QCOMPARE(newAtFolderSyncs.load(), int(m_expected.size()));
    }
}

void TestFileReplaceList::packedDownloadsGoBeforeTheFlush_data()
{
    QTest::addColumn<int>("spentCase");
    QTest::addColumn<QStringList>("keptDownloads");
    // Plain downloads are installed as they are and stay in the download directory in every row.
    const QStringList plain{"docs/readme.txt", "new/deep/file.txt", "cache"};
    QTest::newRow("packed files and a patch go, plain files stay") << int(PlainRelease) << plain;
    QTest::newRow("a post-install command's packed file stays")
        << int(PackedPostInstallCommand) << plain + QStringList{"data/packed.pak._lzma2_"};
    // A second entry unpacks the same download to "data/copy.pak"; the download may go only after
    // both entries are staged, and is gone by the flush.
    QTest::newRow("a download two entries unpack goes once both are staged") << int(SharedDownload) << plain;
}

void TestFileReplaceList::packedDownloadsGoBeforeTheFlush()
{
    QFETCH(int, spentCase);
    QFETCH(QStringList, keptDownloads);
    QList<InstallCommand> commands;
    if (spentCase == PackedPostInstallCommand) {
        InstallCommand command;
        command.command = QStringLiteral("data/packed.pak._lzma2_");
        commands << command;
    }
    // Same content and digest as the unpacked "data/packed.pak", so the shared download satisfies
    // both entries.
    if (spentCase == SharedDownload)
        m_replacements << entry(QStringLiteral("data/packed.pak._lzma2_"), testPattern(45000, 4),
                                QStringLiteral("data/copy.pak"));
    // Which downloads are still there when the staged files are flushed.
    QStringList atFlush;
    SyncCalls &calls = SyncCalls::instance();
    calls.start(QFile::encodeName(QFileInfo(m_install->path()).canonicalFilePath()).toStdString());
    // Runs only for the flush, and records which packed or kept downloads still exist at that
    // moment.
    calls.before = [&](bool fileSystem, const std::string &) {
        if (!fileSystem)
            return;
        QStringList names = kPackedDownloads + keptDownloads;
        // The PackedPostInstallCommand row names "data/packed.pak._lzma2_" in both lists, so
        // duplicates are dropped before checking.
        names.removeDuplicates();
        for (const QString &name : qAsConst(names)) {
            if (QFileInfo::exists(temp(name)))
                atFlush << name;
        }
    };
    installAllWatchingSyncs(&commands);
    if (QTest::currentTestFailed())
        return;
    // Both lists are sorted so the comparison ignores the order names were collected in.
    atFlush.sort();
    keptDownloads.sort();
    QCOMPARE(atFlush, keptDownloads);
}

void TestFileReplaceList::namesItDidNotMakeAreLeftAlone()
{
    // Names like those an update killed half-way leaves: the plan decides which of them are ours
    // and deletes them in its own step; installing never removes them on a guess.
    QDir(m_install->path()).mkpath(QStringLiteral("old.mv3_previous/inner"));
    // Names that resemble leftovers of an interrupted update, plus near misses; each holds "the
    // player's" and must keep it after the run.
    const QStringList names{"data/packed.pak.mv3_previous",
                            "docs/readme.txt.mv3_new.part-1a2b3c-7",
                            "keep.txt.mv3_new_2",
                            "old.mv3_previous/inner/a",
                            "bin/mv3client_linux_amd64.mv3_new",
                            "notes.mv3_newer",
                            "keep.mv3_previous.txt",
                            "docs/mv3_new"};
    for (const QString &name : names)
        QVERIFY(writeTestFile(installed(name), "the player's"));

    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QVERIFY(runTaskToEnd(&list));
    QVERIFY2(list.state == TaskSpecification::Finished, qPrintable(spyTexts(messages).join('\n')));
    for (const QString &name : names)
        QCOMPARE(readTestFile(installed(name)), QByteArray("the player's"));
    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it)
        QCOMPARE(readTestFile(installed(it.key())), it.value());
}

void TestFileReplaceList::pathsOfAnotherKindAreNeverDeletedUnlisted()
{
    // A folder where the release puts a file, with no deletion saying so: the player's folder
    // stays and the step fails.
    m_deletions.clear();
    // The installed "cache" is still a directory, and with no deletion listing it the file "cache"
    // cannot replace it; the run must fail and change nothing.
    const QMap<QString, QString> before = treeSnapshot(m_install->path());
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    QVERIFY(runTaskToEnd(&list));
    QCOMPARE(list.state, TaskSpecification::Failed);
    QCOMPARE(treeSnapshot(m_install->path()), before);
}

void TestFileReplaceList::fileOfTwoGiBAndMoreIsInstalledAndChecked()
{
    // Sizes beyond 31 bits must survive every step: copy, digest check, journal.
    const qint64 size = (qint64(1) << 31) + 4097;
    const QString source = temp(QStringLiteral("huge.pak"));
    QFile sparse(source);
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    // Resizing and writing only the last 4 bytes leaves a sparse file, so the test needs little
    // disk space.
    QVERIFY(sparse.resize(size));
    QVERIFY(sparse.seek(size - 4));
    QCOMPARE(sparse.write("tail", 4), qint64(4));
    sparse.close();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    const QByteArray zeros(1 << 20, '\0');
    // Hashes the same bytes the file holds without a 2 GiB buffer: 2147487741 zeros in 1 MiB
    // pieces, 2048 full ones and a last of 4093, then the tail; no piece passed to int exceeds 1
    // MiB.
    for (qint64 left = size - 4; left > 0; left -= zeros.size())
        hash.addData(zeros.constData(), int(qMin<qint64>(left, zeros.size())));
    hash.addData("tail", 4);

    ReplaceEntry e;
    e.section = QStringLiteral("s");
    e.fileName = QStringLiteral("huge.pak");
    // A plain entry, so only the download's digest is given.
    e.downloadSha512 = QString::fromLatin1(hash.result().toHex());
    m_replacements = {e};
    FileReplaceListTaskSpecification list(&m_replacements, &m_deletions, m_config, nullptr, 0.4);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    list.execute();
    // Copying and hashing over 2 GiB can take long, so the wait allows five minutes.
    QVERIFY(finished.wait(300000));
    QCOMPARE(QFileInfo(installed(QStringLiteral("huge.pak"))).size(), size);
    QFile result(installed(QStringLiteral("huge.pak")));
    QVERIFY(result.open(QIODevice::ReadOnly));
    // The tail must sit at the same offset past 2^31 in the installed copy.
    QVERIFY(result.seek(size - 4));
    QCOMPARE(result.read(4), QByteArray("tail"));
}

QTEST_GUILESS_MAIN(TestFileReplaceList)
#include "tst_filereplacelist.moc"
