// Tests the publisher's release builder, checker and channel writer as child processes.
#include "configuration.h"
#include "container.h"
#include "crypto.h"
#include "ensemble.h"
#include "maintaskspecification.h"
#include "releasetoolrun.h"
#include "sha512.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "updateserverclient.h"

#include "UpdateMessage.pb.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

bool put(const QString &path, const QByteArray &bytes)
{
    // Creates every missing parent folder first, so a path such as "v2c/data/changes/now" can be
    // written in one call. It returns false if either step fails.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && writeTestFile(path, bytes);
}

// Every file below dir by relative path.
QMap<QString, QByteArray> contents(const QString &dir)
{
    // The map is keyed by path relative to dir and sorted by key, so two maps compare equal
    // exactly when both trees hold the same files with the same bytes. Hidden files count too.
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path), readTestFile(path));
    }
    return files;
}

// The steps of one plan as "patch NAME", "download NAME", "delete PATH", and the bytes to fetch.
struct PlanSteps {
    // A set, so the printed plan and the compiled one compare without regard to order.
    QSet<QString> steps;
    quint64 bytes = 0;
};

// The plan that "check --against" printed for one product ini.
PlanSteps printedPlan(const QString &output, const QString &iniName)
{
    // Reads the block after the line "plan of INI for ...": each following line that starts with
    // two spaces belongs to the plan, and the first that does not ends it. A missing header gives
    // an empty plan.
    PlanSteps plan;
    const int start = output.indexOf(QStringLiteral("plan of %1 for ").arg(iniName));
    if (start < 0)
        return plan;
    // mid(1) drops the header line itself.
    const QStringList lines = output.mid(start).split(QLatin1Char('\n')).mid(1);
    // A step line such as "  download readme.txt <- SOURCE" gives "download readme.txt". A name
    // holding spaces is kept whole, because the match runs up to " <- ".
    const QRegularExpression step(QStringLiteral("^  (patch|download) +(.+) <- "));
    const QRegularExpression deletion(QStringLiteral("^  delete +(.+)$"));
    // From "  2 to patch, 1 to download, 1 to delete; 12345 bytes" only the byte total, 12345, is
    // kept.
    const QRegularExpression total(QStringLiteral("^  \\d+ to patch, \\d+ to download, \\d+ to delete; (\\d+) bytes"));
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1String("  ")))
            break;
        QRegularExpressionMatch m = step.match(line);
        if (m.hasMatch())
            plan.steps.insert(m.captured(1) + QLatin1Char(' ') + m.captured(2));
        else if ((m = deletion.match(line)).hasMatch())
            plan.steps.insert(QStringLiteral("delete ") + m.captured(1));
        else if ((m = total.match(line)).hasMatch())
            plan.bytes = m.captured(1).toULongLong();
    }
    return plan;
}

// Builds the same shape from the plan the updater itself compiled: each replacement as patch or
// download under its installed name, each deletion by path, and bytes as the sum of the download
// sizes.
PlanSteps compiledPlan(const UpdatePlan &plan)
{
    PlanSteps steps;
    for (const ReplaceEntry &entry : plan.replacements)
        steps.steps.insert(QLatin1String(entry.isPatch() ? "patch " : "download ") + entry.installedName());
    for (const DeleteEntry &entry : plan.deletions)
        steps.steps.insert(QStringLiteral("delete ") + entry.path);
    for (const DownloadEntry &entry : plan.downloads)
        steps.bytes += entry.size;
    return steps;
}

bool copyTree(const QString &from, const QString &to)
{
    // Copies every file, hidden ones too, to the same relative path below to, creating folders as
    // needed. It stops at the first failure, and QFile::copy also fails when the target already
    // exists.
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target))
            return false;
    }
    return true;
}

QByteArray unpack(const QString &container, const QString &scratch)
{
    // The scratch file is removed first, so a failed unpack cannot leave an earlier result to be
    // read. On failure the marker text is returned, so a comparison fails with readable output.
    QFile::remove(scratch);
    if (!mvpatch::UnpackContainerFile(QFile::encodeName(container).toStdString(),
                                      QFile::encodeName(scratch).toStdString()))
        return QByteArray("<not a container>");
    return readTestFile(scratch);
}

// The bytes a gzip file holds, or "<not gzip>".
QByteArray gunzipped(const QString &path)
{
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    // gzdirect is true when zlib finds no gzip header and would pass the bytes through unchanged.
    // Such a file is refused instead of being returned as if it had been unpacked.
    if (!in || gzdirect(in)) {
        if (in)
            gzclose(in);
        return QByteArray("<not gzip>");
    }
    QByteArray bytes;
    char buffer[65536];
    int got;
    // The file is read in 64 KiB pieces until gzread returns 0 at the end or -1 on an error.
    while ((got = gzread(in, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, got);
    // The bytes count only when reading stopped at a clean end and gzclose reports Z_OK; an error
    // or truncated stream gives the marker text.
    return gzclose(in) == Z_OK && got == 0 ? bytes : QByteArray("<not gzip>");
}

} // namespace

// Each test runs the release tool as a child process over the two small releases built in
// initTestCase, then reads its output folders, its messages or the updater's own results.
class TestReleaseBuild : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTripThroughTheEngine();
    void checkShowsThePlanTheUpdaterCompiles();
    void checkAgainstFailsWhereTheUpdaterWouldStop();
    void sameInputsGiveTheSameBytes();
    void forceReplacesAnExistingVersion();
    void filesAboveTheContainerLimitGoOutAsGzip();
    void buildShowsProgressAndASummary_data();
    void buildShowsProgressAndASummary();
    void badInputsFailWithoutAVersionFolder_data();
    void badInputsFailWithoutAVersionFolder();
    void checkFindsTampering_data();
    void checkFindsTampering();
    void checkRefusesPathsTheUpdaterCannotInstall_data();
    void checkRefusesPathsTheUpdaterCannotInstall();
    void channelsWriteTheVersionsAnswer();
    void channelsRefuseBadVersions_data();
    void channelsRefuseBadVersions();
    void channelsKeepTheAnswerWithinTheUpdatersCap_data();
    void channelsKeepTheAnswerWithinTheUpdatersCap();
    void channelsRefreshRefusesAnAnswerNoUpdaterReads_data();
    void channelsRefreshRefusesAnAnswerNoUpdaterReads();
    void channelsTakeTheKeyFromTheEnvironment();

private:
    // Two releases of a small program: v1 and v2 of client and updater.
    void makeReleases(const QString &root);
    QStringList buildArgs(const QString &root, const QString &version, const QString &out) const;
    // Adds a packed client file to a built version folder and signs its client ini anew, as other
    // tooling than the builder might.
    void addPackedClientFile(const QString &versionDir, const QString &path, const QByteArray &content);

    // Holds the key pair, the release folders and several per-test output folders for the whole
    // run.
    QTemporaryDir m_dir;
    // Path of the private key that keygen wrote.
    QString m_key;
    // Path of the matching public key, passed as --pub.
    QString m_pub;
    // The public key file's bytes, as verifyWithKeyBlock takes them.
    QByteArray m_pubDer;
};

void TestReleaseBuild::initTestCase()
{
    // Every test needs the release tool binary, so a missing one fails the whole case at once.
    QVERIFY(QFileInfo::exists(TestKeys::releaseTool()));
    registerCrypto();
    const QString keys = m_dir.filePath(QStringLiteral("keys"));
    // keygen writes publisher.key and publisher.pub into the folder, which the two paths below
    // name.
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), keys}).exitCode, 0);
    m_key = keys + QStringLiteral("/publisher.key");
    m_pub = keys + QStringLiteral("/publisher.pub");
    m_pubDer = readTestFile(m_pub);
    // The releases are built once and shared; tests that change an installation copy them first.
    makeReleases(m_dir.filePath(QStringLiteral("releases")));
}

void TestReleaseBuild::makeReleases(const QString &root)
{
    // library2 keeps most of the library's bytes, changing 64 bytes at offset 1000 and appending
    // 3000, so it is 203000 bytes long and makes a small patch against v1.
    const QByteArray library = testPattern(200000, 1);
    QByteArray library2 = library;
    library2.replace(1000, 64, testPattern(64, 7));
    library2.append(testPattern(3000, 8));
    // v1
    QVERIFY(put(root + "/v1c/lib/libcore.so", library));
    QVERIFY(put(root + "/v1c/readme.txt", "release 1\n"));
    QVERIFY(put(root + "/v1c/dropped/old.dat", testPattern(100, 2)));
    QVERIFY(put(root + "/v1c/data/changes", "was a file\n"));
    QVERIFY(put(root + "/v1c/same.bin", testPattern(5000, 3)));
    QVERIFY(put(root + "/v1u/update", testPattern(40000, 4)));
    // v2: a patched library, a changed text, an unchanged file, an empty file, a new folder
    // where a file was, a file name with a space and UTF-8, and install commands.
    QVERIFY(put(root + "/v2c/lib/libcore.so", library2));
    QVERIFY(put(root + "/v2c/readme.txt", "release 2\n"));
    QVERIFY(put(root + "/v2c/data/changes/now", "a folder\n"));
    QVERIFY(put(root + "/v2c/same.bin", testPattern(5000, 3)));
    QVERIFY(put(root + "/v2c/empty", QByteArray()));
    QVERIFY(put(root + QStringLiteral("/v2c/Daten f\u00fcr alle/%percent;#.txt"), "x"));
    QVERIFY(put(root + "/v2c/setup.sh", "#!/bin/sh\nexit 0\n"));
    // The manifest lists the install steps: a required preinstall with two arguments and an
    // optional postinstall without any. roundTripThroughTheEngine shows the manifest itself is not
    // installed.
    QVERIFY(put(root + "/v2c/mv3-release.manifest", "# install steps\n"
                                                    "preinstall setup.sh required --dir=__MV3_DIR__ --mode\n"
                                                    "postinstall setup.sh optional\n"));
    QByteArray updater2 = testPattern(40000, 4);
    // Ten bytes changed at offset 20000, so the updater also gets a patch from v1 to v2.
    updater2.replace(20000, 10, "0123456789");
    QVERIFY(put(root + "/v2u/update", updater2));
}

QStringList TestReleaseBuild::buildArgs(const QString &root, const QString &version, const QString &out) const
{
    // Two jobs, so the build also runs its parallel path.
    QStringList args{QStringLiteral("build"),
                     QStringLiteral("--version"),
                     version,
                     QStringLiteral("--key"),
                     m_key,
                     QStringLiteral("--pub"),
                     m_pub,
                     QStringLiteral("--out"),
                     out,
                     QStringLiteral("--jobs"),
                     QStringLiteral("2")};
    // Version "1" builds from the v1 folders. Any other version builds from v2, with the v1 client
    // and updater joined by a colon as the previous release to patch from.
    if (version == QLatin1String("1"))
        return args << QStringLiteral("--client") << root + "/v1c" << QStringLiteral("--updater") << root + "/v1u";
    return args << QStringLiteral("--client") << root + "/v2c" << QStringLiteral("--updater") << root + "/v2u"
                << QStringLiteral("--previous") << root + "/v1c:" + root + "/v1u";
}

void TestReleaseBuild::roundTripThroughTheEngine()
{
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    const QString out = m_dir.filePath(QStringLiteral("roundtrip"));
    QVERIFY(QDir().mkpath(out));
    // Both versions are built into one folder, v1 and then v2, as a publisher would.
    for (const QString &version : {QStringLiteral("1"), QStringLiteral("2")}) {
        const ReleaseToolRun built = ReleaseToolRun::run(buildArgs(root, version, out));
        QVERIFY2(built.exitCode == 0, built.err.constData());
    }
    const ReleaseToolRun checked =
        ReleaseToolRun::run({QStringLiteral("check"), out + "/2", QStringLiteral("--pub"), m_pub,
                             QStringLiteral("--previous"), root + "/v1c", QStringLiteral("--previous"), root + "/v1u"});
    QVERIFY2(checked.exitCode == 0, checked.err.constData());
    // Every patch was applied to its old content, in both product inis.
    const QRegularExpression counts(QStringLiteral("(\\d+) patches \\((\\d+) applied"));
    auto match = counts.globalMatch(QString::fromUtf8(checked.out));
    int products = 0;
    while (match.hasNext()) {
        const QRegularExpressionMatch m = match.next();
        QCOMPARE(m.captured(1), m.captured(2));
        QVERIFY(m.captured(1).toInt() >= 1);
        ++products;
    }
    QCOMPARE(products, 2);
    // Only the version folders: nothing of the staging is left beside them.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("1"), QStringLiteral("2")}));

    // Read the release as the updater does: unpack, verify, then every line.
    const QString scratch = m_dir.filePath(QStringLiteral("scratch"));
    const QString v2 = out + "/2/";
    // The signature covers the unpacked ini, which is verified against the public key bytes just
    // as the updater reads it.
    const QByteArray ini = unpack(v2 + "mv3_client_linux_amd64.ini._lzma2_", scratch + ".ini");
    QVERIFY(verifyWithKeyBlock(m_pubDer, ini, readTestFile(v2 + "mv3_client_linux_amd64.ini.sig")));
    QVERIFY(put(scratch + ".ini", ini));
    // childGroups() is sorted by name, which fixes the order of the expected list.
    QSettings settings(scratch + ".ini", QSettings::IniFormat);
    // The second phase installs the new updater too, so the client's ini carries its lines.
    QCOMPARE(settings.childGroups(),
             QStringList({QStringLiteral("client"), QStringLiteral("delete"), QStringLiteral("postinstall"),
                          QStringLiteral("preinstall"), QStringLiteral("update")}));

    const QMap<QString, QByteArray> v1Files = contents(root + "/v1c");
    const QMap<QString, QByteArray> v2Files = contents(root + "/v2c");
    QSet<QString> installed;
    int patches = 0;
    settings.beginGroup(QStringLiteral("client"));
    for (const QString &key : settings.allKeys()) {
        // Each value reads "DIGEST::SIZE" for a plain file. A packed file or a patch adds three
        // more fields; the code checks the third against a content digest and uses the fifth as
        // the installed path.
        const QStringList f = settings.value(key).toString().split(QStringLiteral("::"));
        const QString served = v2 + "client/" + key;
        QString digest;
        QCOMPARE(Sha512::hashFile(served, digest), Sha512::Ok);
        QCOMPARE(digest, f.at(0));
        QCOMPARE(QFileInfo(served).size(), f.at(1).toLongLong());
        // For a patch, the third field is the digest of the old v1 content. Applying the served
        // patch to that content must give the v2 bytes, and only libcore.so is counted.
        if (key.endsWith(QLatin1String("_patch_"))) {
            QCOMPARE(f.size(), 5);
            const QString old = scratch + ".old";
            QVERIFY(put(old, v1Files.value(f.at(4))));
            QCOMPARE(Sha512::hashHex(v1Files.value(f.at(4))), f.at(2));
            QFile::remove(scratch + ".new");
            QCOMPARE(mvpatch::ApplyEnsemblePatch(QFile::encodeName(old).toStdString(),
                                                 QFile::encodeName(served).toStdString(),
                                                 QFile::encodeName(scratch + ".new").toStdString()),
                     mvpatch::PATCH_OK);
            QCOMPARE(readTestFile(scratch + ".new"), v2Files.value(f.at(4)));
            patches += f.at(4) == QLatin1String("lib/libcore.so");
        } else if (f.size() == 5) {
            QCOMPARE(key, f.at(4) + QStringLiteral("._lzma2_"));
            QCOMPARE(unpack(served, scratch + ".file"), v2Files.value(f.at(4)));
            QCOMPARE(Sha512::hashHex(v2Files.value(f.at(4))), f.at(2));
            installed.insert(f.at(4));
        } else {
            // Commands stay plain: the updater runs them from where they were downloaded.
            QCOMPARE(f.size(), 2);
            QCOMPARE(key, QStringLiteral("setup.sh"));
            QCOMPARE(readTestFile(served), v2Files.value(key));
            installed.insert(key);
        }
    }
    settings.endGroup();
    QCOMPARE(patches, 1);
    // The patch branch adds nothing to installed, so a patched file such as lib/libcore.so must
    // also have its own container line for the two sets to match. Unchanged and empty files are
    // served too; only the manifest is left out.
    QSet<QString> expected;
    for (const QString &path : v2Files.keys())
        expected.insert(path);
    expected.remove(QStringLiteral("mv3-release.manifest"));
    QCOMPARE(installed, expected);

    // Files that v1 had and v2 lacks; "data/changes" is a parent of a v2 path and stays.
    settings.beginGroup(QStringLiteral("delete"));
    QCOMPARE(settings.allKeys(), QStringList({QStringLiteral("dropped/old.dat")}));
    QCOMPARE(settings.value(QStringLiteral("dropped/old.dat")).toInt(), 1);
    settings.endGroup();
    // The value lists the platform and then the arguments joined by "::". The required preinstall
    // carries no third field, while the optional postinstall ends with "optional" and has an empty
    // argument field.
    QCOMPARE(settings.value(QStringLiteral("preinstall/setup.sh")).toStringList(),
             QStringList({QStringLiteral("linux64"), QStringLiteral("--dir=__MV3_DIR__::--mode")}));
    QCOMPARE(settings.value(QStringLiteral("postinstall/setup.sh")).toStringList(),
             QStringList({QStringLiteral("linux64"), QString(), QStringLiteral("optional")}));

    // The updater's own ini: its file and its patch, and no deletions of its own.
    const QByteArray updaterIni = unpack(v2 + "update_linux_amd64.ini._lzma2_", scratch + ".uini");
    QVERIFY(verifyWithKeyBlock(m_pubDer, updaterIni, readTestFile(v2 + "update_linux_amd64.ini.sig")));
    QSettings updater(scratch + ".uini", QSettings::IniFormat);
    QCOMPARE(updater.childGroups(), QStringList({QStringLiteral("update")}));
    // The client group is closed here, so each key holds its group prefix, and the same key looks
    // up the line in the client's ini.
    QCOMPARE(updater.allKeys().size(), 2);
    // Line for line the same in the client's ini.
    for (const QString &key : updater.allKeys())
        QCOMPARE(settings.value(key), updater.value(key));
}

void TestReleaseBuild::checkShowsThePlanTheUpdaterCompiles()
{
    // The updater here accepts only releases signed with its compiled-in key, so without that
    // private key the test cannot run.
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    // Signed with the key compiled into the updater, so that the update task accepts it.
    const QString key = TestKeys::privateKey();
    // The public key is expected beside the private one.
    const QString pub = QFileInfo(key).absolutePath() + QStringLiteral("/publisher.pub");
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    QTemporaryDir served, install;
    // The images are placed under the same path that s_updateImageUrl gives the updater below.
    const QString out = served.filePath(QStringLiteral("updater-images/client"));
    QVERIFY(QDir().mkpath(out));
    for (const QString &version : {QStringLiteral("1"), QStringLiteral("2")}) {
        QStringList args = buildArgs(root, version, out);
        // The key and pub values follow their flags in buildArgs' list, so they are replaced in
        // place.
        args[args.indexOf(QStringLiteral("--key")) + 1] = key;
        args[args.indexOf(QStringLiteral("--pub")) + 1] = pub;
        const ReleaseToolRun built = ReleaseToolRun::run(args);
        QVERIFY2(built.exitCode == 0, built.err.constData());
    }
    // An installation of release 1 with a changed text file and a stray copy of a new file.
    QVERIFY(copyTree(root + "/v1c", install.path()));
    QVERIFY(copyTree(root + "/v1u", install.path()));
    QVERIFY(writeTestFile(install.filePath(QStringLiteral("readme.txt")), "edited by hand\n"));
    QVERIFY(writeTestFile(install.filePath(QStringLiteral("empty")), QByteArray()));
    // The check must not change the installation, and neither may the updates below, which each
    // work on their own copy.
    const QMap<QString, QByteArray> before = contents(install.path());

    const ReleaseToolRun checked = ReleaseToolRun::run({QStringLiteral("check"), out + "/2", QStringLiteral("--pub"),
                                                        pub, QStringLiteral("--against"), install.path()});
    QVERIFY2(checked.exitCode == 0, checked.err.constData());
    const QString output = QString::fromUtf8(checked.out);
    QCOMPARE(contents(install.path()), before);

    TestHttpServer server;
    QVERIFY(server.start());
    server.setRoot(served.path());
    // The URL is a static setting, so it points every update task in this process at the local
    // server.
    Configuration::s_updateImageUrl = server.baseUrl() + QStringLiteral("/updater-images/client/");
    // 0 runs the updater's own phase and 1 the client's; each reads its own ini, chosen below for
    // the comparison.
    for (int clientUpdate : {0, 1}) {
        // The update may go on past its plan: it gets a copy of the installation.
        QTemporaryDir temp, copy;
        QVERIFY(copyTree(install.path(), copy.path()));
        Configuration config;
        config.m_clientUpdate = clientUpdate;
        config.m_version = 2;
        config.m_tempDir = temp.path();
        config.m_installDir = copy.path();
        QNetworkAccessManager manager;
        MainTaskSpecification task(&manager, &config, nullptr, 1.0);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        // The task ends through one of two signals, so the sum reaching 1 within 60 seconds covers
        // both.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 60000);
        // The second sub-task must have finished before task.plan is compared.
        QCOMPARE(task.subTasks().at(1)->state, TaskSpecification::Finished);

        const QString iniName =
            clientUpdate ? QStringLiteral("mv3_client_linux_amd64.ini") : QStringLiteral("update_linux_amd64.ini");
        const PlanSteps printed = printedPlan(output, iniName);
        const PlanSteps compiled = compiledPlan(task.plan);
        // For the same installation, the plan that "check --against" printed must hold the same
        // steps and the same byte total as the plan the updater compiled.
        QCOMPARE(printed.steps, compiled.steps);
        QCOMPARE(printed.bytes, compiled.bytes);
        if (clientUpdate) {
            // The library is patched and the edited readme fetched whole, while the dropped file
            // is deleted. Neither the matching empty file nor the unchanged same.bin is
            // downloaded.
            QVERIFY2(compiled.steps.contains(QStringLiteral("patch lib/libcore.so")), qPrintable(output));
            QVERIFY(compiled.steps.contains(QStringLiteral("download readme.txt")));
            QVERIFY(compiled.steps.contains(QStringLiteral("delete dropped/old.dat")));
            QVERIFY(!compiled.steps.contains(QStringLiteral("download empty")));
            QVERIFY(!compiled.steps.contains(QStringLiteral("download same.bin")));
        } else {
            // In the updater's phase only its own program changes, through its patch.
            QCOMPARE(compiled.steps, QSet<QString>{QStringLiteral("patch update")});
        }
    }
    QCOMPARE(contents(install.path()), before);
}

void TestReleaseBuild::checkAgainstFailsWhereTheUpdaterWouldStop()
{
    // A signed release whose client puts a folder where the updater has its program: every
    // player's second phase would stop, and so must the check.
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    QTemporaryDir dir, install;
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    // A release 1 is built into its own folder, so the tampering below leaves the shared outputs
    // alone.
    const ReleaseToolRun built = ReleaseToolRun::run(buildArgs(root, QStringLiteral("1"), out));
    QVERIFY2(built.exitCode == 0, built.err.constData());
    const QString v1 = out + QStringLiteral("/1/");
    const QString iniName = QStringLiteral("mv3_client_linux_amd64.ini");
    const QByteArray extra = "below the updater\n";
    QVERIFY(put(v1 + QStringLiteral("extra/update/x"), extra));
    const QString ini = dir.filePath(iniName);
    // The unpacked ini gains an [extra] section whose line has the same "DIGEST::SIZE" form, with
    // the file placed at extra/update/x in the version folder.
    QVERIFY(writeTestFile(ini, unpack(v1 + iniName + QStringLiteral("._lzma2_"), dir.filePath("scratch")) +
                                   "\n[extra]\nupdate/x=" + Sha512::hashHex(extra).toLatin1() +
                                   "::" + QByteArray::number(extra.size()) + "\n"));
    // The changed ini is packed and signed anew, so the check cannot stop at the digest or the
    // signature and must reach the clash itself.
    QVERIFY(writeTestFile(v1 + iniName + QStringLiteral("._lzma2_"), packedContainer(readTestFile(ini))));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("sign"), QStringLiteral("--key"), m_key, ini}).exitCode, 0);
    // The old signature is removed first because QFile::copy does not overwrite.
    QVERIFY(QFile::remove(v1 + iniName + QStringLiteral(".sig")));
    QVERIFY(QFile::copy(ini + QStringLiteral(".sig"), v1 + iniName + QStringLiteral(".sig")));
    QVERIFY(copyTree(root + "/v1c", install.path()));
    QVERIFY(copyTree(root + "/v1u", install.path()));

    const ReleaseToolRun checked = ReleaseToolRun::run({QStringLiteral("check"), out + "/1", QStringLiteral("--pub"),
                                                        m_pub, QStringLiteral("--against"), install.path()});
    // Exit code 1 and the clash text, naming the section and the updater's program "update" from
    // the installation.
    QCOMPARE(checked.exitCode, 1);
    QVERIFY2(checked.err.contains("Product ini path update/x (section extra) clashes with update (the updater) in the "
                                  "installation directory"),
             checked.err.constData());
}

void TestReleaseBuild::sameInputsGiveTheSameBytes()
{
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    // Release 2 is built twice into separate folders without the check, and the two trees are
    // compared file by file.
    QMap<QString, QByteArray> runs[2];
    for (int i = 0; i < 2; ++i) {
        const QString out = m_dir.filePath(QStringLiteral("repro%1").arg(i));
        QVERIFY(QDir().mkpath(out));
        const ReleaseToolRun built =
            ReleaseToolRun::run(buildArgs(root, QStringLiteral("2"), out) << QStringLiteral("--no-check"));
        QVERIFY2(built.exitCode == 0, built.err.constData());
        runs[i] = contents(out);
    }
    // Both runs must write the same set of paths before the bytes are compared.
    QCOMPARE(runs[0].keys(), runs[1].keys());
    for (const QString &name : runs[0].keys()) {
        // RSA-PSS draws a fresh salt: signatures differ, and both verify.
        if (name.endsWith(QLatin1String(".sig")))
            continue;
        QVERIFY2(runs[0].value(name) == runs[1].value(name), qPrintable(name));
    }
}

void TestReleaseBuild::forceReplacesAnExistingVersion()
{
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    const QString out = m_dir.filePath(QStringLiteral("force"));
    // The version folder already exists and holds a file from an earlier build.
    QVERIFY(QDir().mkpath(out + "/2"));
    QVERIFY(put(out + "/2/stale", "from an earlier build"));
    const ReleaseToolRun refused = ReleaseToolRun::run(buildArgs(root, QStringLiteral("2"), out));
    // Without --force the build stops with exit 1 and leaves the old folder untouched.
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("already exists (--force replaces it)"), refused.err.constData());
    QVERIFY(QFileInfo::exists(out + "/2/stale"));

    const ReleaseToolRun forced =
        ReleaseToolRun::run(buildArgs(root, QStringLiteral("2"), out) << QStringLiteral("--force"));
    // With --force the old folder is replaced as a whole: the stale file is gone, a new signature
    // is written, and "2" is the only entry.
    QVERIFY2(forced.exitCode == 0, forced.err.constData());
    QVERIFY(!QFileInfo::exists(out + "/2/stale"));
    QVERIFY(QFileInfo::exists(out + "/2/mv3_client_linux_amd64.ini.sig"));
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({"2"}));
}

void TestReleaseBuild::filesAboveTheContainerLimitGoOutAsGzip()
{
    // With the limit lowered, a file of 1.5 MB takes the path of one of 4 GiB and more.
    QTemporaryDir dir;
    const QString root = dir.path();
    // big2 differs from big1 only in 100 bytes at offset 700000, so a patch would be small, yet
    // the file must still be served whole.
    const QByteArray big1 = mixedContent(1500000, 1);
    QByteArray big2 = big1;
    big2.replace(700000, 100, mixedContent(100, 2));
    QVERIFY(put(root + "/g1c/data/big.pak", big1));
    QVERIFY(put(root + "/g2c/data/big.pak", big2));
    for (const char *release : {"g1", "g2"}) {
        QVERIFY(put(root + "/" + release + "c/readme.txt", QByteArray("text of ") + release + "\n"));
        QVERIFY(put(root + "/" + release + "u/update", testPattern(40000, 4)));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The limit reaches the tool only through its environment, so 1000000 bytes applies to this
    // run alone.
    env.insert(QStringLiteral("MV3_TEST_MAX_CONTAINER_SIZE"), QStringLiteral("1000000"));
    const QString out = root + "/out";
    QVERIFY(QDir().mkpath(out));
    ReleaseToolRun built;
    for (const QString &version : {QStringLiteral("1"), QStringLiteral("2")}) {
        const QString release = root + "/g" + version;
        QStringList args{"build", "--version", version,    "--key",       m_key,       "--pub",       m_pub,
                         "--out", out,         "--client", release + "c", "--updater", release + "u", "--quiet"};
        if (version == QLatin1String("2"))
            args << QStringLiteral("--previous") << root + "/g1c:" + root + "/g1u";
        // built keeps the result of the last run, release 2, whose summary is checked below.
        built = ReleaseToolRun::run(args, env);
        QVERIFY2(built.exitCode == 0, built.err.constData());
    }
    const QString summary = QString::fromUtf8(built.out);
    // The summary counts files of the last build by how each is served; with the lowered limit
    // exactly one goes out as gzip.
    QVERIFY2(summary.contains(QStringLiteral("\nserved as: 2 container, 1 gzip, 0 plain, ")), qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral(
                 "\nclient/data/big.pak: 1500000 bytes, larger than a container holds (1000000), packed with gzip\n")),
             qPrintable(summary));
    const ReleaseToolRun checked =
        ReleaseToolRun::run({QStringLiteral("check"), out + "/2", QStringLiteral("--pub"), m_pub,
                             QStringLiteral("--previous"), root + "/g1c", QStringLiteral("--previous"), root + "/g1u"});
    QVERIFY2(checked.exitCode == 0, checked.err.constData());

    // The changed file is served whole, gzip-compressed, and never as a patch.
    const QString v2 = out + "/2/";
    QVERIFY(put(dir.filePath("client.ini"), unpack(v2 + "mv3_client_linux_amd64.ini._lzma2_", dir.filePath("x"))));
    QSettings ini(dir.filePath("client.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("client"));
    // No client line may serve big.pak in any other form, such as a patch or a container; only
    // "data/big.pak.gz" is allowed.
    for (const QString &key : ini.allKeys())
        QVERIFY2(!key.startsWith(QLatin1String("data/big.pak.")) || key == QLatin1String("data/big.pak.gz"),
                 qPrintable(key));
    // The fields are the gzip file's digest and size, then the digest and size of big2, 1500000,
    // and the path where it is installed.
    const QStringList f = ini.value(QStringLiteral("data/big.pak.gz")).toString().split(QStringLiteral("::"));
    QCOMPARE(f.size(), 5);
    QCOMPARE(f.at(1).toLongLong(), QFileInfo(v2 + "client/data/big.pak.gz").size());
    QCOMPARE(f.mid(2), QStringList({Sha512::hashHex(big2), QStringLiteral("1500000"), QStringLiteral("data/big.pak")}));
    // The served file must unzip to exactly big2.
    QCOMPARE(gunzipped(v2 + "client/data/big.pak.gz"), big2);
}

void TestReleaseBuild::buildShowsProgressAndASummary_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::newRow("progress") << false;
    QTest::newRow("--quiet") << true;
}

void TestReleaseBuild::buildShowsProgressAndASummary()
{
    QFETCH(bool, quiet);
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    QTemporaryDir dir;
    // Neither the folder nor its parent exists yet.
    const QString out = dir.filePath(QStringLiteral("www/images"));
    QStringList flags{QStringLiteral("--no-check")};
    if (quiet)
        flags << QStringLiteral("--quiet");
    for (const QString &version : {QStringLiteral("1"), QStringLiteral("2")}) {
        // Versions 1 and 2 are built, and then version 2 again with --force; only the last run's
        // output is checked.
        const ReleaseToolRun built = ReleaseToolRun::run(buildArgs(root, version, out) << flags);
        QVERIFY2(built.exitCode == 0, built.err.constData());
    }
    const ReleaseToolRun built =
        ReleaseToolRun::run(buildArgs(root, QStringLiteral("2"), out) << flags << QStringLiteral("--force"));
    QVERIFY2(built.exitCode == 0, built.err.constData());

    // Not a terminal: one line per finished file, each file once.
    QStringList finished;
    // A progress line reads like "[3/8] readme.txt (10 B, 0:00)". The 8 is the seven v2 client
    // files left after the manifest, plus the updater's program.
    const QRegularExpression line(QStringLiteral("^\\[(\\d+)/8\\] (.+) \\(\\d+(\\.\\d)? k?B, \\d+:\\d\\d\\)$"));
    for (const QString &text : QString::fromUtf8(built.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = line.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text));
        // The counter starts at 1 and rises by one per line, so no file is reported twice or
        // skipped. With --quiet, stderr must hold no line at all.
        QCOMPARE(m.captured(1).toInt(), finished.size() + 1);
        finished << m.captured(2);
    }
    finished.sort();
    const QStringList everyFile = quiet ? QStringList()
                                        : QStringList{QStringLiteral("Daten f\u00fcr alle/%percent;#.txt"),
                                                      QStringLiteral("data/changes/now"),
                                                      QStringLiteral("empty"),
                                                      QStringLiteral("lib/libcore.so"),
                                                      QStringLiteral("readme.txt"),
                                                      QStringLiteral("same.bin"),
                                                      QStringLiteral("setup.sh"),
                                                      QStringLiteral("update")};
    QCOMPARE(finished, everyFile);

    // The whole release is every served file but the patches; the largest served files come in order.
    const QString versionDir = out + QStringLiteral("/2");
    // full adds up every served file that is not a patch, in both product folders; sizes holds
    // every served file, largest first.
    qint64 full = 0;
    QList<qint64> sizes;
    for (const QString &product : {QStringLiteral("client"), QStringLiteral("update")}) {
        QDirIterator it(versionDir + QLatin1Char('/') + product, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            sizes << info.size();
            if (!info.fileName().endsWith(QLatin1String("_patch_")))
                full += info.size();
        }
    }
    std::sort(sizes.begin(), sizes.end(), std::greater<qint64>());
    const QString summary = QString::fromUtf8(built.out);
    // One row per previous release, named as given.
    const QRegularExpression previous(QStringLiteral("^ +(\\d+) +(\\d+) +(\\d+) +(\\d+) +(\\d+\\.\\d)%  ") +
                                      QRegularExpression::escape(root + "/v1c") + QStringLiteral("$"));
    const QRegularExpressionMatch m =
        previous.match(summary.section(QStringLiteral("update from\n"), 1).section(QStringLiteral("\n\n"), 0, 0));
    QVERIFY2(m.hasMatch(), qPrintable(summary));
    // The fourth number is the whole release. The second, what a player on release 1 downloads,
    // must be smaller than the third.
    QCOMPARE(m.captured(4).toLongLong(), full);
    QVERIFY2(m.captured(2).toLongLong() < m.captured(3).toLongLong(), qPrintable(summary));
    // The percentage is the second number over the whole release, to one decimal: 20000 of 250000
    // would read "8.0".
    QCOMPARE(m.captured(5), QString::number(100.0 * m.captured(2).toDouble() / double(full), 'f', 1));
    // What a player on release 1 downloads is what the updater's plan for that installation fetches.
    QTemporaryDir install;
    QVERIFY(copyTree(root + "/v1c", install.path()));
    QVERIFY(copyTree(root + "/v1u", install.path()));
    const ReleaseToolRun checked = ReleaseToolRun::run({QStringLiteral("check"), versionDir, QStringLiteral("--pub"),
                                                        m_pub, QStringLiteral("--against"), install.path()});
    QVERIFY2(checked.exitCode == 0, checked.err.constData());
    // The download figure in the summary must equal the byte total of the plan that "check
    // --against" prints for a v1 installation.
    QCOMPARE(printedPlan(QString::fromUtf8(checked.out), QStringLiteral("mv3_client_linux_amd64.ini")).bytes,
             m.captured(2).toULongLong());
    const int largest = summary.indexOf(QStringLiteral("  largest files of the update\n"));
    QVERIFY2(largest >= 0, qPrintable(summary));
    // Every non-empty line after the header is taken, so the list must close the summary with
    // exactly five rows.
    const QStringList listed = summary.mid(largest).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
    QCOMPARE(listed.size(), 5);
    for (int i = 0; i < listed.size(); ++i) {
        // Each row reads "SIZE  PATH", split on two spaces. The path is relative to the version
        // folder, and its size is the i-th largest of all served files.
        const QStringList fields = listed[i].trimmed().split(QStringLiteral("  "));
        QCOMPARE(fields.size(), 2);
        QCOMPARE(fields[0].toLongLong(), sizes[i]);
        QCOMPARE(QFileInfo(versionDir + QLatin1Char('/') + fields[1]).size(), sizes[i]);
    }
}

void TestReleaseBuild::badInputsFailWithoutAVersionFolder_data()
{
    // fault reads "kind" or "kind:detail"; message is text that stderr must contain. CLIENT and
    // UPDATER in it are replaced by the real folder paths.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing client folder") << "missing"
                                           << "not a readable folder";
    QTest::newRow("symbolic link") << "symlink"
                                   << "symbolic links are refused";
    QTest::newRow("equals sign") << "name:a=b"
                                 << "contains \"=\"";
    QTest::newRow("comma") << "name:a,b"
                           << "contains \",\"";
    QTest::newRow("backslash") << "name:a\\b"
                               << "contains a backslash";
    QTest::newRow("colon") << "name:a::b"
                           << "contains \":\"";
    QTest::newRow("trailing space") << "name:dir /file"
                                    << "starts or ends with white space";
    QTest::newRow("leading space") << "name: lead"
                                   << "starts or ends with white space";
    QTest::newRow("patch ending") << "name:x_patch_"
                                  << "ends with \"_patch_\"";
    QTest::newRow("not UTF-8") << "latin1"
                               << "not valid UTF-8";
    QTest::newRow("fifo") << "fifo"
                          << "not a regular file or folder";
    QTest::newRow("empty release") << "empty"
                                   << "holds no files";
    QTest::newRow("missing key") << "key:missing"
                                 << "cannot read the private key";
    QTest::newRow("empty key") << "key:empty"
                               << "empty key file";
    QTest::newRow("garbage key") << "key:garbage"
                                 << "not a usable private key";
    QTest::newRow("public key given as private") << "key:public"
                                                 << "not a private key";
    QTest::newRow("key of another pair") << "key:other"
                                         << "is not the private half of";
    QTest::newRow("manifest names a missing command") << "manifest:preinstall nothere required"
                                                      << "is not a file";
    QTest::newRow("manifest argument with a comma") << "manifest:preinstall run.sh required a,b"
                                                    << "refused";
    QTest::newRow("manifest unknown line") << "manifest:install run.sh"
                                           << "expected \"plain PATH\"";
    QTest::newRow("plain file changed") << "plainchanged"
                                        << "a plain file changed since";
    QTest::newRow("version zero") << "version:0"
                                  << "from 1 to 2147483647";
    QTest::newRow("output folder is a file") << "out:file"
                                             << "cannot create";
    // CLIENT and UPDATER stand for the two release folders.
    QTest::newRow("client folder named like the updater's program")
        << "name:update/readme.txt"
        << "\"update/readme.txt\" from CLIENT needs a folder where \"update\" from UPDATER is a file";
    QTest::newRow("updater file below a client file")
        << "updater:bin/program/helper"
        << "\"bin/program/helper\" from UPDATER needs a folder where \"bin/program\" from CLIENT is a file";
    QTest::newRow("client and updater ship one file") << "updater:run.sh"
                                                      << "\"run.sh\" is installed twice, from UPDATER and from CLIENT";
    QTest::newRow("client settings file") << "name:update.ini"
                                          << "\"update.ini\" from CLIENT would overwrite the player's settings";
    QTest::newRow("updater settings file") << "updater:update.ini"
                                           << "\"update.ini\" from UPDATER would overwrite the player's settings";
}

void TestReleaseBuild::badInputsFailWithoutAVersionFolder()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    const QString updater = dir.filePath(QStringLiteral("updater"));
    QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    // A valid base release is built first: a client with bin/program and run.sh, and an updater
    // with its program. Each row then spoils one thing.
    QVERIFY(put(client + "/bin/program", testPattern(3000, 5)));
    QVERIFY(put(client + "/run.sh", "#!/bin/sh\n"));
    QVERIFY(put(updater + "/update", testPattern(3000, 6)));
    QString key = m_key, version = QStringLiteral("7");
    QStringList extra;

    // Only the first colon splits, so "name:a::b" keeps "a::b" whole as its detail.
    const QString kind = fault.section(QLatin1Char(':'), 0, 0);
    const QString detail = fault.section(QLatin1Char(':'), 1);
    if (kind == QLatin1String("missing")) {
        QVERIFY(QDir(client).removeRecursively());
    } else if (kind == QLatin1String("symlink")) {
        QVERIFY(QFile::link(client + "/run.sh", client + "/bin/link"));
    } else if (kind == QLatin1String("name")) {
        QVERIFY(put(client + "/" + detail, "x"));
    } else if (kind == QLatin1String("updater")) {
        QVERIFY(put(updater + "/" + detail, "x"));
    } else if (kind == QLatin1String("latin1")) {
        // The lone byte 0xE9 is not valid UTF-8, so the file is created with open(2) under its raw
        // name.
        const QByteArray name = QFile::encodeName(client) + "/caf\xe9";
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(client + "/pipe").constData(), 0644), 0);
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(QDir(client).removeRecursively());
        // The client folder holds only folders, so no file can be released.
        QVERIFY(QDir().mkpath(client + "/only/folders"));
    } else if (kind == QLatin1String("key")) {
        key = dir.filePath(QStringLiteral("bad.key"));
        if (detail == QLatin1String("empty"))
            QVERIFY(writeTestFile(key, QByteArray()));
        else if (detail == QLatin1String("garbage"))
            QVERIFY(writeTestFile(key, testPattern(600, 9)));
        else if (detail == QLatin1String("public"))
            key = m_pub;
        else if (detail == QLatin1String("other")) {
            // A second pair from keygen, whose private half does not belong to m_pub.
            QCOMPARE(ReleaseToolRun::run(
                         {QStringLiteral("keygen"), QStringLiteral("--out"), dir.filePath(QStringLiteral("k2"))})
                         .exitCode,
                     0);
            key = dir.filePath(QStringLiteral("k2/publisher.key"));
        }
    } else if (kind == QLatin1String("manifest")) {
        QVERIFY(put(client + "/mv3-release.manifest", detail.toUtf8() + "\n"));
    } else if (kind == QLatin1String("plainchanged")) {
        // The previous release has another run.sh, while the manifest marks run.sh as plain.
        const QString old = dir.filePath(QStringLiteral("old"));
        QVERIFY(put(old + "/run.sh", "#!/bin/sh\necho old\n"));
        QVERIFY(put(client + "/mv3-release.manifest", "plain run.sh\n"));
        extra << QStringLiteral("--previous") << old;
    } else if (kind == QLatin1String("version")) {
        version = detail;
    } else if (kind == QLatin1String("out")) {
        // The output path is an existing file, so the build cannot create its folder there.
        out = dir.filePath(QStringLiteral("a-file"));
        QVERIFY(put(out, "x"));
    }

    const ReleaseToolRun r = ReleaseToolRun::run(
        QStringList{QStringLiteral("build"), QStringLiteral("--version"), version, QStringLiteral("--client"), client,
                    QStringLiteral("--updater"), updater, QStringLiteral("--key"), key, QStringLiteral("--pub"), m_pub,
                    QStringLiteral("--out"), out}
        << extra);
    QCOMPARE(r.exitCode, 1);
    message.replace(QStringLiteral("UPDATER"), updater).replace(QStringLiteral("CLIENT"), client);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    // No version folder or any other entry may be left; for the file case QDir lists nothing
    // either.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // Qt cannot name a file that is not UTF-8, so it cannot remove it either.
    ::unlink((QFile::encodeName(client) + "/caf\xe9").constData());
}

void TestReleaseBuild::checkFindsTampering_data()
{
    // file is relative to the version folder; ".PATCH" stands for the single patch file in
    // client/lib, found at run time.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    QTest::newRow("flipped container byte") << "client/readme.txt._lzma2_"
                                            << "flip"
                                            << "SHA-512 differs";
    QTest::newRow("truncated patch") << "client/lib/libcore.so.PATCH"
                                     << "truncate"
                                     << "size";
    QTest::newRow("missing payload") << "client/same.bin._lzma2_"
                                     << "remove"
                                     << "client/same.bin._lzma2_: missing";
    // A link to the right bytes is still not the file the line describes.
    QTest::newRow("payload replaced by a link") << "client/same.bin._lzma2_"
                                                << "link"
                                                << "client/same.bin._lzma2_: a symbolic link, not a file";
    QTest::newRow("other signature") << "mv3_client_linux_amd64.ini.sig"
                                     << "resign"
                                     << "does not verify";
    QTest::newRow("signature of the other ini") << "update_linux_amd64.ini.sig"
                                                << "swapsig"
                                                << "does not verify";
    QTest::newRow("packed ini garbage") << "update_linux_amd64.ini._lzma2_"
                                        << "flip"
                                        << "not a valid container";
}

void TestReleaseBuild::checkFindsTampering()
{
    QFETCH(QString, file);
    QFETCH(QString, change);
    QFETCH(QString, message);
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    QTemporaryDir dir;
    const QString out = dir.path();
    // Release 2 is built without its own check, so only the check below judges the tampered
    // folder.
    QVERIFY2(ReleaseToolRun::run(buildArgs(root, QStringLiteral("2"), out) << QStringLiteral("--no-check")).exitCode ==
                 0,
             "build");
    const QString v2 = out + "/2/";
    if (file.endsWith(QLatin1String(".PATCH"))) {
        const QStringList patches = QDir(v2 + "client/lib").entryList({QStringLiteral("*_patch_")});
        QCOMPARE(patches.size(), 1);
        file = QStringLiteral("client/lib/") + patches.first();
    }
    const QString path = v2 + file;
    QByteArray bytes = readTestFile(path);
    if (change == QLatin1String("flip")) {
        // XOR with 0x20 changes one bit of the middle byte, enough to change the digest while
        // keeping the size.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
        QVERIFY(writeTestFile(path, bytes));
    } else if (change == QLatin1String("truncate")) {
        QVERIFY(writeTestFile(path, bytes.left(bytes.size() - 1)));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(path));
    } else if (change == QLatin1String("link")) {
        // The bytes stay the same behind a symbolic link, which the check must still refuse.
        QVERIFY(QFile::rename(path, path + ".real"));
        QVERIFY(QFile::link(path + ".real", path));
    } else if (change == QLatin1String("resign")) {
        // 128 bytes that form no valid signature.
        QVERIFY(writeTestFile(path, QByteArray(128, '\x11')));
    } else if (change == QLatin1String("swapsig")) {
        // The client ini's signature is put in place of the updater ini's, so each file is genuine
        // but matched with the wrong ini.
        QVERIFY(writeTestFile(path, readTestFile(v2 + "mv3_client_linux_amd64.ini.sig")));
    }
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("check"), out + "/2", QStringLiteral("--pub"), m_pub});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
}

void TestReleaseBuild::addPackedClientFile(const QString &versionDir, const QString &path, const QByteArray &content)
{
    const QString iniName = QStringLiteral("mv3_client_linux_amd64.ini");
    // The client ini is unpacked, given a new five-field line for the packed file, packed again
    // and signed anew. Only the new path's clash can then fail the check.
    const QString packedIni = versionDir + QLatin1Char('/') + iniName + QStringLiteral("._lzma2_");
    QTemporaryDir scratch;
    const QString ini = scratch.filePath(iniName);
    QVERIFY(put(ini, unpack(packedIni, scratch.filePath(QStringLiteral("unpacked")))));
    const QByteArray packed = packedContainer(content);
    QVERIFY(!packed.isEmpty());
    QVERIFY(put(versionDir + QStringLiteral("/client/") + path + QStringLiteral("._lzma2_"), packed));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("client/") + path + QStringLiteral("._lzma2_"),
                          QStringList{Sha512::hashHex(packed), QString::number(packed.size()), Sha512::hashHex(content),
                                      QString::number(content.size()), path}
                              .join(QStringLiteral("::")));
    }
    QVERIFY(mvpatch::PackContainerFile(QFile::encodeName(ini).toStdString(), QFile::encodeName(packedIni).toStdString(),
                                       false));
    const ReleaseToolRun signedIni = ReleaseToolRun::run({QStringLiteral("sign"), QStringLiteral("--key"), m_key, ini});
    QVERIFY2(signedIni.exitCode == 0, signedIni.err.constData());
    // The old signature is removed because QFile::copy does not overwrite.
    QFile::remove(versionDir + QLatin1Char('/') + iniName + QStringLiteral(".sig"));
    QVERIFY(
        QFile::copy(ini + QStringLiteral(".sig"), versionDir + QLatin1Char('/') + iniName + QStringLiteral(".sig")));
}

void TestReleaseBuild::checkRefusesPathsTheUpdaterCannotInstall_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("client folder named like the updater's program")
        << "update/readme.txt"
        << "mv3_client_linux_amd64.ini: \"update/readme.txt\" from [client] update/readme.txt._lzma2_ needs a folder "
           "where \"update\" from [update] update._lzma2_ is a file";
    QTest::newRow("client settings file")
        << "update.ini"
        << "mv3_client_linux_amd64.ini: \"update.ini\" from [client] update.ini._lzma2_ would overwrite the player's "
           "settings beside the updater";
}

void TestReleaseBuild::checkRefusesPathsTheUpdaterCannotInstall()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    const QString root = m_dir.filePath(QStringLiteral("releases"));
    QTemporaryDir dir;
    const ReleaseToolRun built = ReleaseToolRun::run(buildArgs(root, QStringLiteral("2"), dir.path()));
    QVERIFY2(built.exitCode == 0, built.err.constData());
    const QString v2 = dir.filePath(QStringLiteral("2"));
    addPackedClientFile(v2, path, "a file the updater cannot put there\n");
    // A failing QVERIFY inside the helper returns only from the helper, so the failure is checked
    // here before going on.
    if (QTest::currentTestFailed())
        return;
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("check"), v2, QStringLiteral("--pub"), m_pub});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    // The clash is the only problem: every line is signed and every file is served intact.
    QCOMPARE(r.err.count('\n'), 1);
}

void TestReleaseBuild::channelsWriteTheVersionsAnswer()
{
    const QString out = m_dir.filePath(QStringLiteral("channels"));
    QVERIFY(QDir().mkpath(out));
    // "42" gives a number without text, and "43:3.0.43 beta" gives a number with its display text.
    const ReleaseToolRun r =
        ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--stable"), QStringLiteral("42"),
                             QStringLiteral("--beta"), QStringLiteral("43:3.0.43 beta"), QStringLiteral("--out"), out});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QByteArray body = readTestFile(out + "/mv3-client-2");
    VersionQueryResult result;
    // parseVersions returns 0 on success. Channels keep the order they were given in, and a
    // version without text shows its number as text.
    QCOMPARE(parseVersions(body.constData(), size_t(body.size()), result), 0);
    QCOMPARE(result.channelNames, (std::vector<std::string>{"stable", "beta"}));
    QCOMPARE(result.channelVersions.at("stable"), std::make_pair(42, std::string("42")));
    QCOMPARE(result.channelVersions.at("beta"), std::make_pair(43, std::string("3.0.43 beta")));
}

void TestReleaseBuild::channelsRefuseBadVersions_data()
{
    // Value errors end with exit code 1 and usage errors with 2; message only has to appear
    // somewhere in stderr.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString expected =
        QStringLiteral("expected a version from 1 to 2147483647, optionally followed by \":TEXT\", not ");
    const QString oneLine =
        QStringLiteral(": the text shown to players may not hold line breaks or other control characters");
    QTest::newRow("negative") << QStringList{"--stable", "-1"} << 1 << "--stable: " + expected + "\"-1\"";
    QTest::newRow("too large") << QStringList{"--stable", "2147483648"} << 1
                               << "--stable: " + expected + "\"2147483648\"";
    QTest::newRow("not a number") << QStringList{"--beta", "4x"} << 1 << "--beta: " + expected + "\"4x\"";
    QTest::newRow("empty text") << QStringList{"--alpha", "5:"} << 1 << "--alpha: " + expected + "\"5:\"";
    QTest::newRow("line break in the text")
        << QStringList{"--stable", "5:3.0.5\nsecond line"} << 1 << "--stable" + oneLine;
    QTest::newRow("carriage return in the text") << QStringList{"--beta", "5:3.0.5\r"} << 1 << "--beta" + oneLine;
    // "\x1b" is the escape character, a control character inside the text.
    QTest::newRow("escape sequence in the text") << QStringList{"--alpha", "5:\x1b[31mred"} << 1 << "--alpha" + oneLine;
    // U+2028, a line separator outside ASCII, is refused like "\n".
    QTest::newRow("line separator in the text")
        << QStringList{"--stable", QStringLiteral("5:one\u2028two")} << 1 << "--stable" + oneLine;
    QTest::newRow("negative licence id") << QStringList{"--stable", "1", "--license-id", "-1"} << 1
                                         << "--license-id: expected a number from 0 to 2147483647, not \"-1\"";
    QTest::newRow("licence id not a number") << QStringList{"--stable", "1", "--license-id", "x"} << 1
                                             << "--license-id: expected a number from 0 to 2147483647, not \"x\"";
    QTest::newRow("no channel") << QStringList{} << 2
                                << "mv3-release: no channel: give --stable, --beta or --alpha, or --refresh to sign "
                                   "the answer already written";
    QTest::newRow("channel given twice") << QStringList{"--stable", "1", "--beta", "2", "--stable", "3"} << 2
                                         << "mv3-release: --stable is given 2 times; a channel has one version";
    QTest::newRow("refresh with a channel")
        << QStringList{"--refresh", "--alpha", "3"} << 2
        << "mv3-release: --refresh signs the answer already written and takes no channel";
    QTest::newRow("unknown option") << QStringList{"--stable", "1", "--gamma", "2"} << 2 << "usage: mv3-release";
}

void TestReleaseBuild::channelsRefuseBadVersions()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const ReleaseToolRun r =
        ReleaseToolRun::run(QStringList{QStringLiteral("channels"), QStringLiteral("--out"), dir.path()} << args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    // A mistake that one line explains does not drown in the whole usage text.
    if (!message.startsWith(QLatin1String("usage:")))
        QVERIFY2(!r.err.contains("usage:"), r.err.constData());
    // A refused run writes no answer.
    QVERIFY(!QFileInfo::exists(dir.path() + "/mv3-client-2"));
}

void TestReleaseBuild::channelsKeepTheAnswerWithinTheUpdatersCap_data()
{
    QTest::addColumn<int>("overCap");
    QTest::newRow("answer of exactly 64 KiB") << 0;
    QTest::newRow("answer one byte over 64 KiB") << 1;
}

void TestReleaseBuild::channelsKeepTheAnswerWithinTheUpdatersCap()
{
    QFETCH(int, overCap);
    const int cap = 64 * 1024;
    // The display text that makes the answer exactly cap bytes: its length field keeps three bytes
    // for every length near the cap, so the rest of the message has a fixed size.
    const auto answerSize = [](int textLength) {
        // Builds a Versions message with one "stable" channel and a text of the given length, and
        // returns its serialized size.
        com::morvane::update::Versions versions;
        versions.set_licenseagreementid(0);
        com::morvane::update::Channel *channel = versions.add_channels();
        channel->set_name("stable");
        channel->set_version_number(42);
        channel->set_version_string(std::string(size_t(textLength), 'x'));
        return int(versions.ByteSizeLong());
    };
    // Overhead is measured with a 60000-byte text; a length varint takes three bytes from 16384 up
    // to 2097151, which covers 60000 and every length near 64 KiB. The text length is the cap
    // minus that overhead plus overCap.
    const int textLength = cap - (answerSize(60000) - 60000) + overCap;
    // Checks that the arithmetic holds, before the tool is asked to write an answer of that size.
    QCOMPARE(answerSize(textLength), cap + overCap);

    QTemporaryDir dir;
    const QString display(textLength, QLatin1Char('x'));
    const ReleaseToolRun r =
        ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--stable"), QStringLiteral("42:") + display,
                             QStringLiteral("--key"), m_key, QStringLiteral("--out"), dir.path()});
    const QString answer = dir.filePath(QStringLiteral("mv3-client-2"));
    // One byte over the cap fails with exit 1 and writes neither the answer nor its statement.
    if (overCap) {
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("the answer would be %1 bytes, more than the %2 an updater reads")
                                    .arg(cap + 1)
                                    .arg(cap)
                                    .toUtf8()),
                 r.err.constData());
        QVERIFY(!QFileInfo::exists(answer));
        QVERIFY(!QFileInfo::exists(answer + QStringLiteral(".statement")));
        return;
    }
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QByteArray body = readTestFile(answer);
    // At exactly the cap the answer is written, parses with the text intact and gets a statement,
    // because a key was given.
    QCOMPARE(body.size(), cap);
    VersionQueryResult result;
    QCOMPARE(parseVersions(body.constData(), size_t(body.size()), result), 0);
    QCOMPARE(result.channelVersions.at("stable"), std::make_pair(42, display.toStdString()));
    QVERIFY(QFileInfo::exists(answer + QStringLiteral(".statement")));
}

void TestReleaseBuild::channelsRefreshRefusesAnAnswerNoUpdaterReads_data()
{
    QTest::addColumn<QByteArray>("answer");
    // Besides that one number, the message holds no channel.
    com::morvane::update::Versions noChannel;
    noChannel.set_licenseagreementid(0);
    std::string noChannelBytes;
    QVERIFY(noChannel.SerializeToString(&noChannelBytes));
    QTest::newRow("not a message") << QByteArray("<html>not found</html>");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("message without a channel") << QByteArray::fromStdString(noChannelBytes);
}

void TestReleaseBuild::channelsRefreshRefusesAnAnswerNoUpdaterReads()
{
    QFETCH(QByteArray, answer);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mv3-client-2"));
    QVERIFY(writeTestFile(path, answer));
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--refresh"),
                                                  QStringLiteral("--key"), m_key, QStringLiteral("--out"), dir.path()});
    // Refresh refuses each body: exit 1 and a message naming the file, no statement written, and
    // the answer left byte for byte.
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains((path + QStringLiteral(": not a version answer with a channel")).toUtf8()),
             r.err.constData());
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".statement")));
    QCOMPARE(readTestFile(path), answer);
}

void TestReleaseBuild::channelsTakeTheKeyFromTheEnvironment()
{
    QTemporaryDir dir;
    const QString statement = dir.filePath(QStringLiteral("mv3-client-2.statement"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The key reaches the tool only through MV3_RELEASE_KEY, with no --key in either run.
    env.insert(QStringLiteral("MV3_RELEASE_KEY"), m_key);
    const ReleaseToolRun written = ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--stable"),
                                                        QStringLiteral("7"), QStringLiteral("--out"), dir.path()},
                                                       env);
    QVERIFY2(written.exitCode == 0, written.err.constData());
    QVERIFY(QFileInfo::exists(statement));
    // The statement is removed, so only the refresh can bring it back.
    QVERIFY(QFile::remove(statement));
    // The refresh a cron job runs, with the key only in its environment.
    const ReleaseToolRun refreshed = ReleaseToolRun::run(
        {QStringLiteral("channels"), QStringLiteral("--refresh"), QStringLiteral("--out"), dir.path()}, env);
    QVERIFY2(refreshed.exitCode == 0, refreshed.err.constData());
    QVERIFY(QFileInfo::exists(statement));
}

QTEST_GUILESS_MAIN(TestReleaseBuild)
#include "tst_releasebuild.moc"
