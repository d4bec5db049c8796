// Tests the release builder's cache, its shards and their assembly, with the tool as child processes.
#include "releasebuilder.h"
#include "releasetoolrun.h"
#include "synccalls.h"
#include "syncbatch.h"
#include "testfiles.h"
#include "testkeys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Results the check of an in-process build restored: each is a container unpacked or a patch
// applied into its scratch folder, under a number, and renamed into place there.
std::atomic<int> g_restored{0};

bool isRestoredResult(const char *path)
{
    const char *name = std::strrchr(path, '/');
    if (!name || !std::strstr(path, ".scratch-") || !name[1])
        return false;
    for (const char *c = name + 1; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

} // namespace

extern "C" int rename(const char *from, const char *to) noexcept
{
    static const auto real = reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(RTLD_NEXT, "rename"));
    if (isRestoredResult(to))
        ++g_restored;
    return real(from, to);
}

namespace {

bool put(const QString &path, const QByteArray &bytes)
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && writeTestFile(path, bytes);
}

// Bytes no compressor shrinks, the same on every run.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = char(generator.generate());
    return bytes;
}

// Every file below dir by relative path, the signatures left out: RSA-PSS salts each one afresh.
QMap<QString, QByteArray> servedFiles(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QLatin1String(".sig")))
            files.insert(QDir(dir).relativeFilePath(path), readTestFile(path));
    }
    return files;
}

// The entries, without the notes that a check found them right.
QStringList cacheFiles(const QString &cache, const QString &folder = QStringLiteral("entries"))
{
    QStringList files;
    QDirIterator it(cache + QLatin1Char('/') + folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (!file.endsWith(QLatin1String(".checked")))
            files << file;
    }
    files.sort();
    return files;
}

QStringList checkNotes(const QString &cache)
{
    QStringList notes;
    QDirIterator it(cache + QStringLiteral("/entries"), {QStringLiteral("*.checked")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        notes << it.next();
    return notes;
}

// "cache DIR: R entries reused, M made (D in place of damaged ones); P found right by an earlier
// check" of a build's summary.
struct CacheCounts {
    int reused = -1, made = -1, damaged = -1, proven = -1;
};

CacheCounts cacheCounts(const QByteArray &out)
{
    const QRegularExpression line(QStringLiteral(
        "\ncache .*: (\\d+) entries reused, (\\d+) made \\((\\d+) in place of damaged ones\\); (\\d+) found right"));
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(out));
    CacheCounts counts;
    if (m.hasMatch()) {
        counts.reused = m.captured(1).toInt();
        counts.made = m.captured(2).toInt();
        counts.damaged = m.captured(3).toInt();
        counts.proven = m.captured(4).toInt();
    }
    return counts;
}

// Runs the tool with a file size limit, as a full disk stops a writer part-way.
class SmallDiskProcess : public QProcess
{
public:
    explicit SmallDiskProcess(rlim_t limit) : m_limit(limit) {}

protected:
    void setupChildProcess() override
    {
        // Writes past the limit fail with an error instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{m_limit, m_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }

private:
    rlim_t m_limit;
};

QProcessEnvironment withoutKey()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("MV3_RELEASE_KEY"));
    return env;
}

// A cache and a server folder of one test.
struct Folders {
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("cache"));
    const QString out = dir.filePath(QStringLiteral("out"));
};

} // namespace

class TestReleaseCache : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cachedBuildsGiveTheSameFilesAndMakeNothingTwice();
    void onlyACheckNoteForTheSameBytesSparesTheCheck();
    void damagedEntriesAreMadeAnew_data();
    void damagedEntriesAreMadeAnew();
    void concurrentBuildsShareOneCache();
    void threeShardsAndAssemblyGiveTheSameFilesAsOneBuild();
    void assemblyNamesTheShardsThatDidNotFinish_data();
    void assemblyNamesTheShardsThatDidNotFinish();
    void shardAndCacheUsageErrors_data();
    void shardAndCacheUsageErrors();
    void pruneRemovesWhatNoBuildUsedForTheDaysGiven();
    void fullDiskLeavesThePreviousVersionAndTheCacheUsable();
    void aBuildFlushesOncePerBatchNotPerFile_data();
    void aBuildFlushesOncePerBatchNotPerFile();
    void aBatchFlushesWhenFullAndMovesEveryFileIn_data();
    void aBatchFlushesWhenFullAndMovesEveryFileIn();
    void theCheckAppliesOnlyPatchesTheBuildDidNotMake_data();
    void theCheckAppliesOnlyPatchesTheBuildDidNotMake();
    void theCheckRejectsACachedPatchThatDoesNotRestoreItsFile();

private:
    // Release 1 and 2 of client and updater; 2 patches a library, keeps a file, ships one content
    // under two names and adds a plain command.
    void makeReleases();
    QStringList buildArgs(const QString &version, const QString &out, const QString &cache = QString()) const;
    ReleaseToolRun signedBuild(const QString &version, const QString &out, const QString &cache,
                               const QStringList &extra = QStringList()) const;
    // The cache's entries after a build of version into the folders; none when it failed.
    QStringList cachedBuild(const QString &version, const Folders &folders) const;
    // A build without cache into a fresh folder: what every cached build must equal.
    QMap<QString, QByteArray> referenceBuild(const QString &version);

    QTemporaryDir m_dir;
    QString m_root;
    QString m_key;
    QString m_pub;
};

void TestReleaseCache::initTestCase()
{
    QVERIFY(QFileInfo::exists(TestKeys::releaseTool()));
    const QString keys = m_dir.filePath(QStringLiteral("keys"));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), keys}).exitCode, 0);
    m_key = keys + QStringLiteral("/publisher.key");
    m_pub = keys + QStringLiteral("/publisher.pub");
    m_root = m_dir.filePath(QStringLiteral("releases"));
    makeReleases();
}

void TestReleaseCache::makeReleases()
{
    const QByteArray library = testPattern(150000, 1);
    QByteArray library2 = library;
    library2.replace(5000, 32, testPattern(32, 7));
    QVERIFY(put(m_root + "/v1c/lib/libcore.so", library));
    QVERIFY(put(m_root + "/v1c/readme.txt", "release 1\n"));
    QVERIFY(put(m_root + "/v1c/same.bin", testPattern(5000, 3)));
    QVERIFY(put(m_root + "/v1u/update", testPattern(40000, 4)));
    QVERIFY(put(m_root + "/v2c/lib/libcore.so", library2));
    QVERIFY(put(m_root + "/v2c/readme.txt", "release 2\n"));
    QVERIFY(put(m_root + "/v2c/same.bin", testPattern(5000, 3)));
    QVERIFY(put(m_root + "/v2c/copy/of-same.bin", testPattern(5000, 3)));
    QVERIFY(put(m_root + "/v2c/data/music.ogg", noise(60000, 11)));
    QVERIFY(put(m_root + "/v2c/empty", QByteArray()));
    QVERIFY(put(m_root + "/v2c/setup.sh", "#!/bin/sh\nexit 0\n"));
    QVERIFY(put(m_root + "/v2c/mv3-release.manifest", "preinstall setup.sh required\n"));
    QByteArray updater2 = testPattern(40000, 4);
    updater2.replace(20000, 10, "0123456789");
    QVERIFY(put(m_root + "/v2u/update", updater2));
}

QStringList TestReleaseCache::buildArgs(const QString &version, const QString &out, const QString &cache) const
{
    QStringList args{QStringLiteral("build"),  QStringLiteral("--version"), version, QStringLiteral("--out"), out,
                     QStringLiteral("--jobs"), QStringLiteral("2")};
    if (!cache.isEmpty())
        args << QStringLiteral("--cache") << cache;
    if (version == QLatin1String("1"))
        return args << QStringLiteral("--client") << m_root + "/v1c" << QStringLiteral("--updater") << m_root + "/v1u";
    return args << QStringLiteral("--client") << m_root + "/v2c" << QStringLiteral("--updater") << m_root + "/v2u"
                << QStringLiteral("--previous") << m_root + "/v1c:" + m_root + "/v1u";
}

ReleaseToolRun TestReleaseCache::signedBuild(const QString &version, const QString &out, const QString &cache,
                                             const QStringList &extra) const
{
    return ReleaseToolRun::run(buildArgs(version, out, cache) << QStringLiteral("--key") << m_key << extra);
}

QStringList TestReleaseCache::cachedBuild(const QString &version, const Folders &folders) const
{
    const ReleaseToolRun built = signedBuild(version, folders.out, folders.cache);
    if (built.exitCode != 0)
        qWarning("%s", built.err.constData());
    return built.exitCode == 0 ? cacheFiles(folders.cache) : QStringList();
}

QMap<QString, QByteArray> TestReleaseCache::referenceBuild(const QString &version)
{
    QTemporaryDir out;
    const ReleaseToolRun built = ReleaseToolRun::run(buildArgs(version, out.path()) << QStringLiteral("--key") << m_key
                                                                                    << QStringLiteral("--no-check"));
    return built.exitCode == 0 ? servedFiles(out.filePath(version)) : QMap<QString, QByteArray>();
}

void TestReleaseCache::cachedBuildsGiveTheSameFilesAndMakeNothingTwice()
{
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    const ReleaseToolRun first = signedBuild(QStringLiteral("1"), out, cache);
    QVERIFY2(first.exitCode == 0, first.err.constData());
    const CacheCounts one = cacheCounts(first.out);
    QCOMPARE(one.reused, 0);
    QCOMPARE(one.damaged, 0);
    // Its files and its two product inis.
    QCOMPARE(one.made, 6);

    // Release 2 reuses what did not change since release 1 and packs its two copies of that
    // content no more; five containers, three patches and both product inis are new.
    const ReleaseToolRun second = signedBuild(QStringLiteral("2"), out, cache);
    QVERIFY2(second.exitCode == 0, second.err.constData());
    const CacheCounts two = cacheCounts(second.out);
    QCOMPARE(two.reused, 1);
    QCOMPARE(two.made, 10);
    QCOMPARE(two.proven, 1);
    const QMap<QString, QByteArray> reference = referenceBuild(QStringLiteral("2"));
    QVERIFY(!reference.isEmpty());
    QCOMPARE(servedFiles(out + QStringLiteral("/2")), reference);
    QCOMPARE(servedFiles(out + QStringLiteral("/1")), referenceBuild(QStringLiteral("1")));

    // A rebuild makes nothing and serves the same bytes.
    const ReleaseToolRun again = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    const CacheCounts warm = cacheCounts(again.out);
    QCOMPARE(warm.reused, 11);
    QCOMPARE(warm.made, 0);
    // Every container, and every patch served, was restored by the check of the build before.
    // Release 1's three entries of its own are not part of release 2.
    QVERIFY(warm.proven >= 6);
    QCOMPARE(warm.proven, checkNotes(cache).size() - 3);
    QCOMPARE(servedFiles(out + QStringLiteral("/2")), reference);
}

void TestReleaseCache::onlyACheckNoteForTheSameBytesSparesTheCheck()
{
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    // No check, no notes.
    const ReleaseToolRun unchecked = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--no-check")});
    QVERIFY2(unchecked.exitCode == 0, unchecked.err.constData());
    QCOMPARE(checkNotes(cache), QStringList());
    const ReleaseToolRun checked = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QCOMPARE(cacheCounts(checked.out).proven, 0);
    const QStringList notes = checkNotes(cache);
    QVERIFY(notes.size() >= 6);
    // A note that names other bytes than its entry holds is no proof.
    for (const QString &note : notes) {
        QByteArray text = readTestFile(note);
        text[8] = text.at(8) == '0' ? '1' : '0';
        QVERIFY(writeTestFile(note, text));
    }
    const ReleaseToolRun stale = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QVERIFY2(stale.exitCode == 0, stale.err.constData());
    QCOMPARE(cacheCounts(stale.out).proven, 0);
    const ReleaseToolRun again = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QCOMPARE(cacheCounts(again.out).proven, notes.size());
    QCOMPARE(servedFiles(out + QStringLiteral("/2")), referenceBuild(QStringLiteral("2")));
}

void TestReleaseCache::damagedEntriesAreMadeAnew_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("truncated") << "truncate";
    QTest::newRow("one byte more") << "append";
    QTest::newRow("flipped last byte") << "flip";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("another tool version") << "version";
    QTest::newRow("garbage header") << "header";
    QTest::newRow("a folder in its place") << "folder";
}

void TestReleaseCache::damagedEntriesAreMadeAnew()
{
    QFETCH(QString, damage);
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    const QStringList entries = cachedBuild(QStringLiteral("2"), folders);
    QCOMPARE(entries.size(), 11);
    const QMap<QString, QString> served = treeSnapshot(out);
    for (const QString &entry : entries) {
        QByteArray bytes = readTestFile(entry);
        if (damage == QLatin1String("truncate"))
            bytes.chop(1);
        else if (damage == QLatin1String("append"))
            bytes.append('x');
        else if (damage == QLatin1String("flip"))
            bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 0x01);
        else if (damage == QLatin1String("empty"))
            bytes.clear();
        else if (damage == QLatin1String("version"))
            bytes.replace(QByteArray("\nmv3-release "), QByteArray("\nmv3-release 0.0.1-"));
        else if (damage == QLatin1String("header"))
            bytes.replace(0, 10, testPattern(10, 5));
        if (damage == QLatin1String("folder")) {
            QVERIFY(QFile::remove(entry));
            QVERIFY(QDir().mkpath(entry));
        } else {
            QVERIFY(bytes != readTestFile(entry));
            QVERIFY(writeTestFile(entry, bytes));
        }
    }
    const ReleaseToolRun rebuilt = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    if (damage == QLatin1String("folder")) {
        // Not an entry the cache can replace: the build stops and says which.
        QCOMPARE(rebuilt.exitCode, 1);
        QVERIFY2(rebuilt.err.contains((cache + QStringLiteral("/entries/")).toUtf8()), rebuilt.err.constData());
        QCOMPARE(treeSnapshot(out), served);
        return;
    }
    QVERIFY2(rebuilt.exitCode == 0, rebuilt.err.constData());
    const CacheCounts counts = cacheCounts(rebuilt.out);
    QCOMPARE(counts.reused, 0);
    QCOMPARE(counts.made, 11);
    QCOMPARE(counts.damaged, 11);
    // One line per entry, naming it.
    for (const QString &entry : entries)
        QVERIFY2(rebuilt.err.contains("cache entry " + entry.toUtf8() + " ("), rebuilt.err.constData());
    QCOMPARE(servedFiles(out + QStringLiteral("/2")), referenceBuild(QStringLiteral("2")));
    const ReleaseToolRun again = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QCOMPARE(cacheCounts(again.out).reused, 11);
}

void TestReleaseCache::concurrentBuildsShareOneCache()
{
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("cache"));
    QProcess builds[2];
    for (int i = 0; i < 2; ++i) {
        builds[i].start(TestKeys::releaseTool(), buildArgs(QStringLiteral("2"), dir.filePath(QString::number(i)), cache)
                                                     << QStringLiteral("--key") << m_key);
    }
    for (QProcess &build : builds) {
        QVERIFY(build.waitForFinished(300000));
        QVERIFY2(build.exitStatus() == QProcess::NormalExit && build.exitCode() == 0,
                 build.readAllStandardError().constData());
    }
    const QMap<QString, QByteArray> reference = referenceBuild(QStringLiteral("2"));
    QCOMPARE(servedFiles(dir.filePath(QStringLiteral("0/2"))), reference);
    QCOMPARE(servedFiles(dir.filePath(QStringLiteral("1/2"))), reference);
    // Whatever either wrote is whole, and nothing half-written is left.
    const QStringList entries = cacheFiles(cache);
    QCOMPARE(entries.size(), 11);
    const ReleaseToolRun third = ReleaseToolRun::run(
        buildArgs(QStringLiteral("2"), dir.filePath(QStringLiteral("2")), cache) << QStringLiteral("--key") << m_key);
    QVERIFY2(third.exitCode == 0, third.err.constData());
    const CacheCounts counts = cacheCounts(third.out);
    QCOMPARE(counts.reused, 11);
    QCOMPARE(counts.made, 0);
    QCOMPARE(cacheFiles(cache), entries);
}

void TestReleaseCache::threeShardsAndAssemblyGiveTheSameFilesAsOneBuild()
{
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    int made = 0;
    for (int shard = 1; shard <= 3; ++shard) {
        // A machine of the farm holds no key.
        const ReleaseToolRun run =
            ReleaseToolRun::run(buildArgs(QStringLiteral("2"), out, cache)
                                    << QStringLiteral("--shard") << QStringLiteral("%1/3").arg(shard),
                                withoutKey());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^shard %1/3: 0 cache entries reused, (\\d+) made\n$").arg(shard))
                .match(QString::fromUtf8(run.out));
        QVERIFY2(m.hasMatch(), run.out.constData());
        // The expensive patches are dealt first, one to each of two shards.
        QVERIFY(m.captured(1).toInt() >= 1);
        made += m.captured(1).toInt();
        // A shard writes no version folder.
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
    QCOMPARE(made, 9);
    const ReleaseToolRun assembled =
        signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--assemble"), QStringLiteral("3")});
    QVERIFY2(assembled.exitCode == 0, assembled.err.constData());
    const CacheCounts counts = cacheCounts(assembled.out);
    QCOMPARE(counts.reused, 9);
    // The shards made every file's; the assembly packs the product inis.
    QCOMPARE(counts.made, 2);
    QCOMPARE(servedFiles(out + QStringLiteral("/2")), referenceBuild(QStringLiteral("2")));
}

void TestReleaseCache::assemblyNamesTheShardsThatDidNotFinish_data()
{
    QTest::addColumn<QStringList>("shards");
    QTest::addColumn<QString>("message");
    QTest::newRow("shard 2 missing") << QStringList{"1/3", "3/3"} << "shard 2/3 did not finish: CACHE/shards/2/2-of-3";
    QTest::newRow("none ran") << QStringList() << "shard 1/3 did not finish";
    QTest::newRow("shards of another count") << QStringList{"1/2", "2/2"} << "shard 3/3 did not finish";
    QTest::newRow("shard 3 of other inputs")
        << QStringList{"1/3", "2/3", "3/3:other"} << "shard 3/3 was built from other release folders or settings";
}

void TestReleaseCache::assemblyNamesTheShardsThatDidNotFinish()
{
    QFETCH(QStringList, shards);
    QFETCH(QString, message);
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    for (const QString &shard : shards) {
        QStringList args = buildArgs(QStringLiteral("2"), out, cache)
                           << QStringLiteral("--shard") << shard.section(QLatin1Char(':'), 0, 0);
        // Built without the previous release: other patches, other inputs.
        if (shard.endsWith(QLatin1String(":other"))) {
            const int previous = args.indexOf(QStringLiteral("--previous"));
            args.erase(args.begin() + previous, args.begin() + previous + 2);
        }
        const ReleaseToolRun run = ReleaseToolRun::run(args, withoutKey());
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    const ReleaseToolRun assembled =
        signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--assemble"), QStringLiteral("3")});
    QCOMPARE(assembled.exitCode, 1);
    message.replace(QStringLiteral("CACHE"), cache);
    QVERIFY2(assembled.err.contains(message.toUtf8()), assembled.err.constData());
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestReleaseCache::shardAndCacheUsageErrors_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("message");
    QTest::newRow("shard without cache") << QStringList{"--shard", "1/2"} << "give --cache";
    QTest::newRow("assembly without cache") << QStringList{"--assemble", "2"} << "give --cache";
    QTest::newRow("shard zero") << QStringList{"--cache", "C", "--shard", "0/2"} << "--shard: expected K/N";
    QTest::newRow("shard past the count") << QStringList{"--cache", "C", "--shard", "3/2"} << "--shard: expected K/N";
    QTest::newRow("shard without count") << QStringList{"--cache", "C", "--shard", "1"} << "--shard: expected K/N";
    QTest::newRow("no shards to assemble")
        << QStringList{"--cache", "C", "--assemble", "0"} << "--assemble: expected the number of shards";
    QTest::newRow("shard and assembly") << QStringList{"--cache", "C", "--shard", "1/2", "--assemble", "2"}
                                        << "either a shard";
    QTest::newRow("prune without days") << QStringList{"prune"} << "usage:";
    QTest::newRow("prune with bad days") << QStringList{"prune", "--keep-days", "-1"} << "--keep-days: expected";
}

void TestReleaseCache::shardAndCacheUsageErrors()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, message);
    QTemporaryDir dir;
    extra.replaceInStrings(QRegularExpression(QStringLiteral("^C$")), dir.filePath(QStringLiteral("cache")));
    const QStringList args = extra.first() == QLatin1String("prune")
                                 ? QStringList{QStringLiteral("cache"), QStringLiteral("prune"), dir.path()}
                                       << extra.mid(1)
                                 : buildArgs(QStringLiteral("2"), dir.filePath(QStringLiteral("out")))
                                       << QStringLiteral("--key") << m_key << extra;
    const ReleaseToolRun run = ReleaseToolRun::run(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestReleaseCache::pruneRemovesWhatNoBuildUsedForTheDaysGiven()
{
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    const ReleaseToolRun built = signedBuild(QStringLiteral("1"), out, cache);
    QVERIFY2(built.exitCode == 0, built.err.constData());
    const QStringList entries = cacheFiles(cache);
    // Four of its files and two of its product inis.
    QCOMPARE(entries.size(), 6);
    // Every entry was made ten days ago, and a build then left a half-written one behind.
    const QString leftover = entries.first() + QStringLiteral(".part-1f-0");
    QVERIFY(writeTestFile(leftover, "half"));
    const time_t tenDaysAgo = time(nullptr) - 10 * 86400;
    const utimbuf old{tenDaysAgo, tenDaysAgo};
    for (const QString &file : entries + QStringList{leftover})
        QCOMPARE(::utime(QFile::encodeName(file).constData(), &old), 0);
    // Files of others in the folder are never touched.
    QVERIFY(writeTestFile(cache + QStringLiteral("/notes.txt"), "mine"));
    QVERIFY(writeTestFile(QFileInfo(entries.first()).absolutePath() + QStringLiteral("/README"), "mine"));
    QCOMPARE(::utime(QFile::encodeName(cache + QStringLiteral("/notes.txt")).constData(), &old), 0);

    // Release 2 uses the one entry it shares with release 1: that one is used today.
    const ReleaseToolRun second = signedBuild(QStringLiteral("2"), out, cache);
    QVERIFY2(second.exitCode == 0, second.err.constData());
    QCOMPARE(cacheCounts(second.out).reused, 1);
    const QStringList afterSecond = cacheFiles(cache);

    const ReleaseToolRun pruned = ReleaseToolRun::run(
        {QStringLiteral("cache"), QStringLiteral("prune"), cache, QStringLiteral("--keep-days"), QStringLiteral("7")});
    QVERIFY2(pruned.exitCode == 0, pruned.err.constData());
    const QStringList left = cacheFiles(cache);
    QSet<QString> removed;
    for (const QString &file : afterSecond) {
        if (!left.contains(file))
            removed.insert(file);
    }
    // Release 1's own three entries, its inis and the leftover are gone; the shared one and release
    // 2's stay.
    QCOMPARE(removed.size(), 6);
    QVERIFY(removed.contains(leftover));
    // Eleven entries of release 2 (its inis among them) and the stranger's file.
    QCOMPARE(left.size(), 11 + 1);
    QVERIFY(left.contains(QFileInfo(entries.first()).absolutePath() + QStringLiteral("/README")));
    QVERIFY(QFileInfo::exists(cache + QStringLiteral("/notes.txt")));
    // Each removal is named, with the total.
    for (const QString &file : removed)
        QVERIFY2(pruned.out.contains("removed " + QDir(cache).relativeFilePath(file).toUtf8() + " ("),
                 pruned.out.constData());
    QVERIFY2(pruned.out.contains("removed 6 files ("), pruned.out.constData());
    // Release 2 still builds from what is left, and release 1 makes only what was removed.
    const ReleaseToolRun warm = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QCOMPARE(cacheCounts(warm.out).made, 0);
    const ReleaseToolRun cold = signedBuild(QStringLiteral("1"), out, cache, {QStringLiteral("--force")});
    QCOMPARE(cacheCounts(cold.out).made, 5);

    // A folder that is not a cache is left alone.
    const ReleaseToolRun refused = ReleaseToolRun::run(
        {QStringLiteral("cache"), QStringLiteral("prune"), out, QStringLiteral("--keep-days"), QStringLiteral("0")});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("not a build cache"), refused.err.constData());
}

void TestReleaseCache::fullDiskLeavesThePreviousVersionAndTheCacheUsable()
{
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    const QStringList entriesBefore = cachedBuild(QStringLiteral("1"), folders);
    QCOMPARE(entriesBefore.size(), 6);
    const QMap<QString, QString> before = treeSnapshot(out);

    // Release 2 packs a 60 kB file that no compressor shrinks: the disk fills while it is written,
    // whether as a new version or in place of the previous one.
    for (const QString &version : {QStringLiteral("2"), QStringLiteral("1")}) {
        QStringList args = buildArgs(QStringLiteral("2"), out, cache)
                           << QStringLiteral("--key") << m_key << QStringLiteral("--force");
        args[args.indexOf(QStringLiteral("--version")) + 1] = version;
        SmallDiskProcess build(48 * 1024);
        build.start(TestKeys::releaseTool(), args);
        QVERIFY(build.waitForFinished(300000));
        QCOMPARE(build.exitStatus(), QProcess::NormalExit);
        QCOMPARE(build.exitCode(), 1);
        QVERIFY(!build.readAllStandardError().isEmpty());
        QCOMPARE(treeSnapshot(out), before);
        // Nothing half-written in the cache; what was finished may stay.
        for (const QString &file : cacheFiles(cache))
            QVERIFY2(!file.contains(QLatin1String(".part-")), qPrintable(file));
        for (const QString &entry : entriesBefore)
            QVERIFY(QFileInfo::exists(entry));
    }
    const ReleaseToolRun check =
        ReleaseToolRun::run({QStringLiteral("check"), out + QStringLiteral("/1"), QStringLiteral("--pub"), m_pub});
    QVERIFY2(check.exitCode == 0, check.err.constData());
    // With room again, the build takes every entry as it is: none is damaged.
    const ReleaseToolRun second = signedBuild(QStringLiteral("2"), out, cache);
    QVERIFY2(second.exitCode == 0, second.err.constData());
    QCOMPARE(cacheCounts(second.out).damaged, 0);
    QCOMPARE(servedFiles(out + QStringLiteral("/2")), referenceBuild(QStringLiteral("2")));
}

namespace {

// Entries under their own names, neither temporaries nor notes.
int namedEntries(const QString &cache)
{
    int named = 0;
    for (const QString &file : cacheFiles(cache))
        named += !file.contains(QLatin1String(".part-"));
    return named;
}

} // namespace

void TestReleaseCache::aBuildFlushesOncePerBatchNotPerFile_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("entriesMade");
    QTest::newRow("first release") << "1" << 6;
    QTest::newRow("second release, patched against the first") << "2" << 11;
}

// The build runs in this process, where every sync call is counted.
void TestReleaseCache::aBuildFlushesOncePerBatchNotPerFile()
{
    QFETCH(QString, version);
    QFETCH(int, entriesMade);
    const Folders folders;
    QVERIFY(QDir().mkpath(folders.out));
    ReleaseBuilder::Options options;
    options.version = version.toLongLong();
    options.clientDir = (m_root + "/v" + version + "c").toStdString();
    options.updaterDir = (m_root + "/v" + version + "u").toStdString();
    if (version == QLatin1String("2"))
        options.previous.push_back({(m_root + "/v1c").toStdString(), (m_root + "/v1u").toStdString()});
    options.keyPath = m_key.toStdString();
    options.outDir = folders.out.toStdString();
    options.cacheDir = folders.cache.toStdString();
    options.threads = 2;

    SyncCalls &calls = SyncCalls::instance();
    std::mutex mutex;
    // At each flush of a file system: entries under their names, and whether the version is served.
    QList<QPair<int, bool>> atFlush;
    QStringList filesSynced;
    calls.start(folders.dir.path().toStdString());
    calls.before = [&](bool fileSystem, const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!fileSystem) {
            if (QFileInfo(QString::fromStdString(path)).isFile())
                filesSynced << QString::fromStdString(path);
            return;
        }
        atFlush.append({namedEntries(folders.cache), QFileInfo::exists(folders.out + "/" + version)});
    };
    ReleaseBuilder builder(options);
    std::string error;
    const bool built = builder.run(error);
    calls.stop();
    QVERIFY2(built, error.c_str());
    QCOMPARE(namedEntries(folders.cache), entriesMade);

    // No entry and no served file is synced on its own (the signatures are, as every key file):
    // one flush for the files' entries, one for the product inis', one for the staged folder,
    // however many files.
    for (const QString &path : filesSynced) {
        const bool own = path.startsWith(folders.cache + "/entries/") ||
                         (path.contains(QLatin1String(".building-")) && !path.contains(QLatin1String(".sig.part-")));
        QVERIFY2(!own, qPrintable(path));
    }
    QCOMPARE(calls.fileSystems.load(), 3);
    QCOMPARE(atFlush.size(), 3);
    // Every flush comes before the names it makes safe: the files' entries take theirs after
    // the first, the inis' after the second, and the version folder appears after the last.
    QCOMPARE(atFlush.at(0), qMakePair(0, false));
    QCOMPARE(atFlush.at(1), qMakePair(entriesMade - 2, false));
    QCOMPARE(atFlush.at(2), qMakePair(entriesMade, false));
    QVERIFY(calls.folders.load() > 0);
    QCOMPARE(servedFiles(folders.out + "/" + version), referenceBuild(version));
}

void TestReleaseCache::aBatchFlushesWhenFullAndMovesEveryFileIn_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("flushes");
    QTest::newRow("all in one") << 100 << 7 << 1;
    QTest::newRow("full twice, the rest at the end") << 3 << 7 << 3;
    QTest::newRow("full at the last file") << 7 << 7 << 1;
    QTest::newRow("one at a time") << 1 << 4 << 4;
}

void TestReleaseCache::aBatchFlushesWhenFullAndMovesEveryFileIn()
{
    QFETCH(int, limit);
    QFETCH(int, files);
    QFETCH(int, flushes);
    QTemporaryDir dir;
    // Files in two folders, one of them replacing what is there.
    QVERIFY(put(dir.filePath(QStringLiteral("b/0")), "old"));
    SyncCalls &calls = SyncCalls::instance();
    calls.start(dir.path().toStdString());
    {
        SyncBatch batch(static_cast<size_t>(limit));
        for (int i = 0; i < files; ++i) {
            const QString target = dir.filePath(QStringLiteral("%1/%2").arg(i % 2 ? "a" : "b").arg(i));
            const std::string temporary = SyncBatch::temporaryFor(target.toStdString());
            QVERIFY(put(QString::fromStdString(temporary), "file " + QByteArray::number(i)));
            std::string error;
            QVERIFY2(batch.add(temporary, target.toStdString(), error), error.c_str());
            // Nothing takes its name before its batch is flushed.
            QCOMPARE(readTestFile(target) == "file " + QByteArray::number(i), (i + 1) % limit == 0);
        }
        std::string error;
        QVERIFY2(batch.flush(error), error.c_str());
    }
    calls.stop();
    QCOMPARE(calls.fileSystems.load(), flushes);
    QCOMPARE(calls.files.load(), 0);
    QStringList left;
    QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        left << QDir(dir.path()).relativeFilePath(it.next());
    QCOMPARE(left.size(), files);
    for (int i = 0; i < files; ++i)
        QCOMPARE(readTestFile(dir.filePath(QStringLiteral("%1/%2").arg(i % 2 ? "a" : "b").arg(i))),
                 "file " + QByteArray::number(i));
}

void TestReleaseCache::theCheckAppliesOnlyPatchesTheBuildDidNotMake_data()
{
    QTest::addColumn<bool>("fromCache");
    QTest::newRow("patches made by this build") << false;
    QTest::newRow("patches from a cache no check vouched for") << true;
}

// The generator applies every patch it makes before it hands it over; the check applies only
// the patches the build took from elsewhere. Every container is still unpacked.
void TestReleaseCache::theCheckAppliesOnlyPatchesTheBuildDidNotMake()
{
    QFETCH(bool, fromCache);
    const Folders folders;
    QVERIFY(QDir().mkpath(folders.out));
    if (fromCache) {
        // An unchecked build leaves no notes: its entries are reused, and checked, as strangers.
        const ReleaseToolRun filled = signedBuild(QStringLiteral("2"), folders.dir.filePath(QStringLiteral("filled")),
                                                  folders.cache, {QStringLiteral("--no-check")});
        QVERIFY2(filled.exitCode == 0, filled.err.constData());
    }
    ReleaseBuilder::Options options;
    options.version = 2;
    options.clientDir = (m_root + "/v2c").toStdString();
    options.updaterDir = (m_root + "/v2u").toStdString();
    options.previous.push_back({(m_root + "/v1c").toStdString(), (m_root + "/v1u").toStdString()});
    options.keyPath = m_key.toStdString();
    options.outDir = folders.out.toStdString();
    options.cacheDir = folders.cache.toStdString();
    options.threads = 2;
    ReleaseBuilder builder(options);
    std::string error;
    g_restored = 0;
    QVERIFY2(builder.run(error), error.c_str());
    const int restored = g_restored.load();

    // The client's ini lists the updater's lines too, so those are checked twice.
    int containers = 0, patches = 0;
    QDirIterator it(folders.out + QStringLiteral("/2"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(folders.out + QStringLiteral("/2")).relativeFilePath(it.next());
        const int lines = path.startsWith(QLatin1String("update/")) ? 2 : 1;
        if (path.contains(QLatin1Char('/')) && path.endsWith(QLatin1String("._lzma2_")))
            containers += lines;
        else if (path.endsWith(QLatin1String("_patch_")))
            patches += lines;
    }
    QVERIFY(patches >= 2);
    QCOMPARE(restored, containers + (fromCache ? patches : 0));
    QCOMPARE(servedFiles(folders.out + QStringLiteral("/2")), referenceBuild(QStringLiteral("2")));
}

// A patch entry whose bytes were changed and whose header was made to agree: the cache takes it,
// and the check, which did not see it made, applies it and finds it wrong.
void TestReleaseCache::theCheckRejectsACachedPatchThatDoesNotRestoreItsFile()
{
    const Folders folders;
    const QString &cache = folders.cache, &out = folders.out;
    QCOMPARE(cachedBuild(QStringLiteral("2"), folders).size(), 11);
    int rewritten = 0;
    for (const QString &entry : cacheFiles(cache)) {
        QByteArray bytes = readTestFile(entry);
        const QList<QByteArray> head = bytes.left(4096).split('\n');
        if (head.size() < 4 || !head.at(1).contains("ensemble patch"))
            continue;
        const int start = head.at(0).size() + head.at(1).size() + head.at(2).size() + 3;
        // Inside the compressed body, past the patch's own header.
        const int at = start + (bytes.size() - start) / 2;
        bytes[at] = char(bytes.at(at) ^ 0x40);
        const QByteArray digest = QCryptographicHash::hash(bytes.mid(start), QCryptographicHash::Sha512).toHex() + ' ' +
                                  QByteArray::number(bytes.size() - start);
        bytes.replace(start - head.at(2).size() - 1, head.at(2).size(), digest);
        QVERIFY(writeTestFile(entry, bytes));
        QFile::remove(entry + QStringLiteral(".checked"));
        ++rewritten;
    }
    QVERIFY(rewritten >= 2);
    const ReleaseToolRun rebuilt = signedBuild(QStringLiteral("2"), out, cache, {QStringLiteral("--force")});
    QCOMPARE(rebuilt.exitCode, 1);
    QVERIFY2(rebuilt.err.contains("does not pass the check"), rebuilt.err.constData());
    QVERIFY2(rebuilt.err.contains("_patch_"), rebuilt.err.constData());
}

QTEST_GUILESS_MAIN(TestReleaseCache)
#include "tst_releasecache.moc"
