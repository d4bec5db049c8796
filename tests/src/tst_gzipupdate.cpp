// Runs the real two-phase update against releases whose large files mv3-release served gzip-compressed.
#include "buildpaths.h"
#include "releasetoolrun.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "testprocesses.h"
#include "updatersession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Files above this many bytes take the path of files of 4 GiB and more: the big data file and the
// updater program.
const char kLimit[] = "1000000";
// 1,500,000 bytes is above kLimit, so big.pak is packed with gzip instead of being put into a
// container.
const int kBigSize = 1500000;

// rwxr-xr-x permissions, used for the updater program and for the client run script.
const QFile::Permissions kProgram = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

bool put(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    // An empty permissions value converts to false, so setPermissions runs only when permissions
    // were actually given.
    return QDir().mkpath(QFileInfo(path).path()) && writeTestFile(path, bytes) &&
           (!permissions || QFile::setPermissions(path, permissions));
}

// Relative path to content digest of every file below the roots; the publisher's manifest is
// never installed.
QMap<QString, QByteArray> digests(const QStringList &roots)
{
    // Keys are paths relative to each root, so files from several roots merge into one map; when
    // two roots share a relative path, the later root's digest replaces the earlier one.
    QMap<QString, QByteArray> map;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            map.insert(QDir(root).relativeFilePath(file),
                       QCryptographicHash::hash(readTestFile(file), QCryptographicHash::Sha512).toHex());
        }
    }
    return map;
}

} // namespace

// initTestCase builds three signed releases once. Each data row then installs an older release,
// serves the built images over HTTP, runs the updater and compares the result with the newer
// release.
class TestGzipUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void updatesFilesServedAsGzip_data();
    void updatesFilesServedAsGzip();

private:
    QString path(const QString &sub) const { return m_root.filePath(sub); }
    QString release(int number) const { return path(QStringLiteral("rel%1").arg(number)); }
    void makeRelease(int number, const QByteArray &updater, const QByteArray &big);
    void buildRelease(int number);

    QTemporaryDir m_root;
    QStringList m_keys;
};

// The run script writes "release N" into client-started under the test root, so the test can see
// which release the updater finally started.
void TestGzipUpdate::makeRelease(int number, const QByteArray &updater, const QByteArray &big)
{
    const QByteArray text = "release " + QByteArray::number(number);
    QVERIFY(put(release(number) + "/updater/update", updater, kProgram));
    QVERIFY(put(release(number) + "/client/data/big.pak", big));
    QVERIFY(put(release(number) + "/client/data/note.txt", text + "\n"));
    QVERIFY(put(release(number) + "/client/mv3client_runscript.sh",
                "#!/bin/sh\necho " + text + " > '" + QFile::encodeName(path("client-started")) + "'\n", kProgram));
}

void TestGzipUpdate::buildRelease(int number)
{
    // The release tool writes version number into www/updater-images/client.
    QStringList args{"build",
                     "--version",
                     QString::number(number),
                     "--client",
                     release(number) + "/client",
                     "--updater",
                     release(number) + "/updater",
                     "--out",
                     path("www/updater-images/client")};
    // Every earlier release is listed, newest first; for release 3 that means rel2 and then rel1,
    // each given as a client and updater pair joined by a colon.
    for (int previous = number - 1; previous >= 1; --previous)
        args << "--previous" << release(previous) + "/client:" + release(previous) + "/updater";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lowering the container limit through the environment lets a 1.5 MB file take the path meant
    // for files of 4 GiB and more.
    env.insert(QStringLiteral("MV3_TEST_MAX_CONTAINER_SIZE"), QLatin1String(kLimit));
    const ReleaseToolRun built = ReleaseToolRun::run(args + m_keys, env);
    QVERIFY2(built.exitCode == 0, built.err.constData());
    // The build must report big.pak by its exact size and the limit, which proves it was gzipped
    // rather than put into a container.
    QVERIFY2(built.out.contains("client/data/big.pak: " + QByteArray::number(kBigSize) +
                                " bytes, larger than a container holds (" + kLimit + "), packed with gzip\n"),
             built.out.constData());
    // Checked as the updater reads it, with the gzip files unpacked and compared.
    QStringList check{"check", path("www/updater-images/client/") + QString::number(number), "--pub", m_keys.last()};
    // Unlike build, check takes the client and updater of each earlier release as two separate
    // --previous arguments.
    for (int previous = number - 1; previous >= 1; --previous)
        check << "--previous" << release(previous) + "/client"
              << "--previous" << release(previous) + "/updater";
    const ReleaseToolRun checked = ReleaseToolRun::run(check);
    QVERIFY2(checked.exitCode == 0, checked.err.constData());
}

void TestGzipUpdate::initTestCase()
{
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    QString pub = TestKeys::privateKey();
    // The public key path is the private key path with its trailing ".key" replaced by ".pub".
    pub.replace(QRegularExpression(QStringLiteral("\\.key$")), QStringLiteral(".pub"));
    m_keys = QStringList{QStringLiteral("--key"), TestKeys::privateKey(), QStringLiteral("--pub"), pub};
    const QString stripped = path(QStringLiteral("update-stripped"));
    if (QProcess::execute(QStringLiteral("objcopy"), {"--strip-debug", BuildPaths::updateProgram(), stripped}) != 0)
        QVERIFY(QFile::copy(BuildPaths::updateProgram(), stripped));
    const QByteArray updater = readTestFile(stripped);
    QVERIFY(updater.size() > QByteArray(kLimit).toInt());
    // Release 2 changes the big file and the updater; release 3 keeps both and changes the rest.
    const QByteArray big = mixedContent(kBigSize, 1);
    QByteArray changed = big;
    // 100 bytes at offset 750000 are replaced by other content; the size stays at kBigSize, which
    // the build output check in buildRelease relies on.
    changed.replace(kBigSize / 2, 100, mixedContent(100, 2));
    makeRelease(1, updater, big);
    // Releases 2 and 3 share the same updater and big file, so the update from 2 to 3 has no
    // reason to fetch either of them.
    makeRelease(2, updater + "release 2 updater", changed);
    makeRelease(3, updater + "release 2 updater", changed);
    for (int number = 1; number <= 3; ++number) {
        buildRelease(number);
        // Builds stop at the first failure, because each later build lists the earlier releases as
        // --previous.
        if (QTest::currentTestFailed())
            return;
    }
}

void TestGzipUpdate::cleanup()
{
    // A test that failed halfway must not leave an updater running from files about to go.
    killProcessesRunningFrom(m_root.path());
}

void TestGzipUpdate::updatesFilesServedAsGzip_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("bigChanged");
    QTest::newRow("big file changed") << 1 << 2 << true;
    QTest::newRow("big file unchanged") << 2 << 3 << false;
}

void TestGzipUpdate::updatesFilesServedAsGzip()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, bigChanged);
    // Each target version gets its own tree, run2 or run3, so the two rows do not share state.
    const QString base = path(QStringLiteral("run%1").arg(to));
    const QString install = base + "/install";
    for (const char *sub : {"install", "tmp", "config", "home"})
        QVERIFY(QDir().mkpath(base + "/" + QLatin1String(sub)));
    for (const QString &product : {QStringLiteral("/client"), QStringLiteral("/updater")}) {
        QDirIterator it(release(from) + product, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString target = install + "/" + QDir(release(from) + product).relativeFilePath(file);
            QVERIFY(QDir().mkpath(QFileInfo(target).path()) && QFile::copy(file, target));
        }
    }
    // The update log starts out empty; the log lambda below reads it again on each call.
    QVERIFY(writeTestFile(base + "/tmp/mv3_update_log", QByteArray()));
    // Removing the marker ensures that only a start from this run can satisfy the wait below.
    QFile::remove(path("client-started"));
    // A channels file that points stable at the target version is signed and written under www,
    // next to the images.
    const ReleaseToolRun channels = ReleaseToolRun::run(
        {"channels", "--stable", QString::number(to), "--key", TestKeys::privateKey(), "--out", path("www")});
    QVERIFY2(channels.exitCode == 0, channels.err.constData());

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(path(QStringLiteral("www")));
    server.useAsUpdateServer();
    QProcess phaseOne;
    QVERIFY(UpdaterSession::startFirstPhase(phaseOne, base,
                                            UpdaterSession::environment(base, BuildPaths::dialogPilotPluginPath())));
    const auto log = [&base]() { return UpdaterSession::log(base); };
    // The second phase runs detached and ends by starting the new release's run script.
    const QByteArray started = "release " + QByteArray::number(to) + "\n";
    QTRY_VERIFY2_WITH_TIMEOUT(readTestFile(path("client-started")) == started || log().contains("box\t"),
                              qPrintable(log()), 120000);
    // Waiting until no process runs from this tree lets the installed files settle before they are
    // hashed.
    QTRY_VERIFY2_WITH_TIMEOUT(processesRunningFrom(base).isEmpty(), qPrintable(log()), 30000);
    QVERIFY2(!log().contains(QStringLiteral("box\t")), qPrintable(log()));

    // Byte for byte the new release, updater included.
    QMap<QString, QByteArray> installed = digests({install});
    // Map equality requires the same set of relative paths and the same SHA-512 digest for each
    // one.
    QCOMPARE(installed, digests({release(to) + "/client", release(to) + "/updater"}));
    // A changed big file is fetched whole, as gzip, and replaces the installed one; an unchanged
    // one is not fetched at all. Neither it nor the updater is ever patched.
    const QString version = QStringLiteral("/updater-images/client/%1/").arg(to);
    // In the 1→2 row the changed big file and updater are each requested exactly once; in the 2→3
    // row neither is requested at all.
    QCOMPARE(server.requestCount(version + "client/data/big.pak.gz"), bigChanged ? 1 : 0);
    QCOMPARE(server.requestCount(version + "update/update.gz"), bigChanged ? 1 : 0);
    QCOMPARE(log().contains(QStringLiteral("add/replace data/big.pak.gz")), bigChanged);
    // This matches patch file names for big.pak or update: a dot, 16 hex digits, then "_patch_".
    const QRegularExpression patched(QStringLiteral("(big\\.pak|update)\\.[0-9a-f]{16}_patch_"));
    // On failure, the message shows 400 log characters beginning 200 before the match.
    QVERIFY2(!log().contains(patched), qPrintable(log().mid(log().indexOf(patched) - 200, 400)));
}

QTEST_GUILESS_MAIN(TestGzipUpdate)
#include "tst_gzipupdate.moc"
