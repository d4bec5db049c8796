// Tests the publisher tool as a child process: key generation, signing, verification, digests.
#include "buildpaths.h"
#include "buildprogress.h"
#include "crypto.h"
#include "releasefiles.h"
#include "releasetoolrun.h"
#include "sha512.h"
#include "testfiles.h"
#include "testkeys.h"

#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {
// mkdir calls of this process while counting is on.
std::atomic<bool> g_countMkdir{false};
std::atomic<int> g_mkdirs{0};
} // namespace

extern "C" int mkdir(const char *path, mode_t mode) noexcept
{
    static const auto real = reinterpret_cast<int (*)(const char *, mode_t)>(::dlsym(RTLD_NEXT, "mkdir"));
    if (g_countMkdir)
        ++g_mkdirs;
    return real(path, mode);
}

class TestReleaseTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keygenWritesPairAndNeverReplacesAPrivateKey();
    void signatureVerifiesWithGeneratedKeyAndNotAfterABitFlip();
    void signWithoutKeyFails();
    void usageErrorsExitTwo_data();
    void usageErrorsExitTwo();
    void signRefusesUnusableKeys_data();
    void signRefusesUnusableKeys();
    void wrapperRejectsZeroLengths();
    void keyBlockVerificationRefusesUnusableInput_data();
    void keyBlockVerificationRefusesUnusableInput();
    void plantedEntriesAreNeverWrittenThrough_data();
    void plantedEntriesAreNeverWrittenThrough();
    void keygenMakesAPrivateFolderAndReplacesOnlyWhenAsked();
    void verifyUsesTheCompiledKey();
    void sha512MatchesTheUpdater();
    void bothToolsAnswerVersionAndHelp_data();
    void bothToolsAnswerVersionAndHelp();
    void terminalProgressRedrawsOneLineAtMostFourTimesASecond();
    void progressLinesCountFilesNotJobs();
    void gzipFilesRoundTripAndDamageIsFound_data();
    void gzipFilesRoundTripAndDamageIsFound();
    void parentFoldersAreMadeFromTheDeepestThatExists_data();
    void parentFoldersAreMadeFromTheDeepestThatExists();

private:
    QTemporaryDir m_dir;
};

void TestReleaseTool::initTestCase()
{
    QVERIFY(QFileInfo::exists(TestKeys::releaseTool()));
    registerCrypto();
}

void TestReleaseTool::keygenWritesPairAndNeverReplacesAPrivateKey()
{
    const QString dir = m_dir.filePath(QStringLiteral("keys"));
    QVERIFY(QDir().mkpath(dir));
    const ReleaseToolRun first = ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir});
    QCOMPARE(first.exitCode, 0);
    const QString priv = dir + QStringLiteral("/publisher.key");
    const QByteArray pub = readTestFile(dir + QStringLiteral("/publisher.pub"));
    QCOMPARE(pub.size(), 140); // RSAPublicKey: 129-byte modulus, 3-byte exponent
    QVERIFY(pub.startsWith(QByteArray::fromHex("30818902818100")));
    QVERIFY(pub.endsWith(QByteArray::fromHex("0203010001")));
    QCOMPARE(QFileInfo(priv).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    const QByteArray privBytes = readTestFile(priv);

    const ReleaseToolRun second = ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir});
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.err.contains("refusing"), second.err.constData());
    QCOMPARE(readTestFile(priv), privBytes);
}

void TestReleaseTool::signatureVerifiesWithGeneratedKeyAndNotAfterABitFlip()
{
    const QString dir = m_dir.filePath(QStringLiteral("sign"));
    QVERIFY(QDir().mkpath(dir));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir}).exitCode, 0);
    const QByteArray pub = readTestFile(dir + QStringLiteral("/publisher.pub"));
    const QString file = dir + QStringLiteral("/update_linux_amd64.ini");
    const QByteArray data = testPattern(5000, 9);
    QVERIFY(writeTestFile(file, data));

    // The key may also come from the environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MV3_RELEASE_KEY"), dir + QStringLiteral("/publisher.key"));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("sign"), file}, env).exitCode, 0);
    const QByteArray sig = readTestFile(file + QStringLiteral(".sig"));
    QCOMPARE(sig.size(), 128);
    QVERIFY(verifyWithKeyBlock(pub, data, sig));

    for (int bit : {0, 7, 39999}) {
        QByteArray flipped = data;
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        QVERIFY2(!verifyWithKeyBlock(pub, flipped, sig), qPrintable(QString::number(bit)));
    }
    QByteArray badSig = sig;
    badSig[127] = char(badSig[127] ^ 1);
    QVERIFY(!verifyWithKeyBlock(pub, data, badSig));
}

void TestReleaseTool::signWithoutKeyFails()
{
    const QString file = m_dir.filePath(QStringLiteral("nokey"));
    QVERIFY(writeTestFile(file, "x"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("MV3_RELEASE_KEY"));
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("sign"), file}, env);
    QCOMPARE(r.exitCode, 1);
    QVERIFY(!QFile::exists(file + QStringLiteral(".sig")));
    const ReleaseToolRun missing = ReleaseToolRun::run(
        {QStringLiteral("sign"), QStringLiteral("--key"), m_dir.filePath(QStringLiteral("none")), file});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(!QFile::exists(file + QStringLiteral(".sig")));
}

void TestReleaseTool::usageErrorsExitTwo_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no command") << QStringList();
    QTest::newRow("unknown command") << QStringList{"frobnicate"};
    QTest::newRow("keygen with a stray argument") << QStringList{"keygen", "extra"};
    QTest::newRow("keygen --out without a folder") << QStringList{"keygen", "--out"};
    QTest::newRow("sign without files") << QStringList{"sign", "--key", "k"};
    QTest::newRow("sign --key without a key") << QStringList{"sign", "file", "--key"};
    QTest::newRow("verify without files") << QStringList{"verify"};
    QTest::newRow("sha512 without files") << QStringList{"sha512"};
}

void TestReleaseTool::usageErrorsExitTwo()
{
    QFETCH(QStringList, args);
    const ReleaseToolRun r = ReleaseToolRun::run(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("usage: mv3-release"), r.err.constData());
}

void TestReleaseTool::signRefusesUnusableKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("empty key file") << QByteArray() << QByteArray("empty key file");
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << QByteArray("rsa_import");
    QTest::newRow("not DER") << QByteArray("-----BEGIN RSA PRIVATE KEY-----\n") << QByteArray("rsa_import");
}

void TestReleaseTool::signRefusesUnusableKeys()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    const QString keyPath = dir.filePath(QStringLiteral("publisher.key"));
    const QString file = dir.filePath(QStringLiteral("data"));
    QVERIFY(writeTestFile(keyPath, key));
    QVERIFY(writeTestFile(file, "x"));
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("sign"), QStringLiteral("--key"), keyPath, file});
    QVERIFY2(r.exitCode == 1, r.err.constData());
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(!QFile::exists(file + QStringLiteral(".sig")));
}

void TestReleaseTool::wrapperRejectsZeroLengths()
{
    // The library asserts on these; the wrapper must throw instead, so a check fails normally.
    rsa_key key;
    QVERIFY_EXCEPTION_THROWN(importRsaKey(key, nullptr, 0), crypt_exception);
    importRsaKey(key, verificationKeyBlock, sizeof verificationKeyBlock);
    const unsigned char data[] = {1};
    QVERIFY_EXCEPTION_THROWN(verifyRsaSignature(key, data, sizeof data, nullptr, 0), crypt_exception);
    rsa_free(&key);
}

void TestReleaseTool::keyBlockVerificationRefusesUnusableInput_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("signature");
    // The compiled block is a valid key as it stands: its filler is what padding adds.
    const QByteArray compiled(reinterpret_cast<const char *>(verificationKeyBlock), sizeof verificationKeyBlock);
    const QByteArray someSignature(128, 'x');
    QTest::newRow("key one byte larger than the block") << compiled + '\0' << someSignature;
    QTest::newRow("empty key") << QByteArray() << someSignature;
    QTest::newRow("not a key") << QByteArray(300, '\x30') << someSignature;
    QTest::newRow("empty signature") << compiled << QByteArray();
    QTest::newRow("wrong signature") << compiled << someSignature;
}

void TestReleaseTool::keyBlockVerificationRefusesUnusableInput()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, signature);
    // A refusal, never an exception: the release checker verifies whatever files it is pointed at.
    QVERIFY(!verifyWithKeyBlock(key, QByteArrayLiteral("release 9\n"), signature));
}

void TestReleaseTool::plantedEntriesAreNeverWrittenThrough_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("keygen, dangling link as the key") << "keygen"
                                                      << "publisher.key"
                                                      << "dangling" << 1;
    QTest::newRow("keygen, link as the key") << "keygen"
                                             << "publisher.key"
                                             << "link" << 1;
    QTest::newRow("keygen, link as the public key") << "keygen"
                                                    << "publisher.pub"
                                                    << "link" << 1;
    QTest::newRow("keygen, link at the old temporary name") << "keygen"
                                                            << "publisher.key.tmp"
                                                            << "link" << 0;
    QTest::newRow("keygen, readable file at the old temporary name") << "keygen"
                                                                     << "publisher.key.tmp"
                                                                     << "readable" << 0;
    QTest::newRow("sign, link at the old temporary name") << "sign"
                                                          << "data.sig.tmp"
                                                          << "link" << 0;
    QTest::newRow("sign, link as the signature") << "sign"
                                                 << "data.sig"
                                                 << "link" << 0;
}

void TestReleaseTool::plantedEntriesAreNeverWrittenThrough()
{
    QFETCH(QString, command);
    QFETCH(QString, planted);
    QFETCH(QString, kind);
    QFETCH(int, exitCode);

    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkdir(dir));
    const QString victim = root.filePath(QStringLiteral("victim"));
    QVERIFY(writeTestFile(victim, "the victim's own bytes"));
    const QString entry = dir + QLatin1Char('/') + planted;
    if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(root.filePath(QStringLiteral("nowhere")), entry));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(victim, entry));
    else
        QVERIFY(writeTestFile(entry, "") && QFile::setPermissions(entry, QFile::ReadOwner | QFile::WriteOwner |
                                                                             QFile::ReadGroup | QFile::ReadOther));

    ReleaseToolRun r;
    if (command == QLatin1String("keygen")) {
        r = ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir});
    } else {
        QCOMPARE(
            ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), root.filePath(QStringLiteral("k"))})
                .exitCode,
            0);
        QVERIFY(writeTestFile(dir + QStringLiteral("/data"), "signed bytes"));
        r = ReleaseToolRun::run({QStringLiteral("sign"), QStringLiteral("--key"),
                                 root.filePath(QStringLiteral("k/publisher.key")), dir + QStringLiteral("/data")});
    }
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    QCOMPARE(readTestFile(victim), QByteArray("the victim's own bytes"));
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("nowhere"))));
    if (exitCode != 0) {
        QVERIFY2(r.err.contains("refusing"), r.err.constData());
        QVERIFY(QFileInfo(entry).isSymLink());
    } else if (command == QLatin1String("keygen")) {
        const QFileInfo key(dir + QStringLiteral("/publisher.key"));
        QVERIFY(!key.isSymLink());
        QCOMPARE(key.permissions() & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
    } else {
        QVERIFY(!QFileInfo(dir + QStringLiteral("/data.sig")).isSymLink());
        QCOMPARE(readTestFile(dir + QStringLiteral("/data.sig")).size(), 128);
    }
}

void TestReleaseTool::keygenMakesAPrivateFolderAndReplacesOnlyWhenAsked()
{
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("new/keys"));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir}).exitCode, 0);
    QCOMPARE(QFileInfo(dir).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray first = readTestFile(dir + QStringLiteral("/publisher.key"));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir}).exitCode, 1);
    QCOMPARE(readTestFile(dir + QStringLiteral("/publisher.key")), first);
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("keygen"), QStringLiteral("--out"), dir, QStringLiteral("--force")})
                 .exitCode,
             0);
    QVERIFY(readTestFile(dir + QStringLiteral("/publisher.key")) != first);
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), (QStringList{"publisher.key", "publisher.pub"}));
}

void TestReleaseTool::verifyUsesTheCompiledKey()
{
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    const QString file = m_dir.filePath(QStringLiteral("product.ini"));
    QVERIFY(writeTestFile(file, "[files]\n"));
    QVERIFY(TestKeys::sign(file));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("verify"), file}).exitCode, 0);
    QVERIFY(writeTestFile(file, "[files]\r\n"));
    const ReleaseToolRun bad = ReleaseToolRun::run({QStringLiteral("verify"), file});
    QCOMPARE(bad.exitCode, 1);
    QVERIFY(bad.out.contains("INVALID"));
}

void TestReleaseTool::sha512MatchesTheUpdater()
{
    const QString file = m_dir.filePath(QStringLiteral("payload"));
    QVERIFY(writeTestFile(file, testPattern(3 * Sha512::kChunkSize + 5, 2)));
    QString hex;
    QCOMPARE(Sha512::hashFile(file, hex), Sha512::Ok);
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("sha512"), file});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(QString::fromLatin1(r.out), hex + QStringLiteral("  ") + file + QLatin1Char('\n'));
}

void TestReleaseTool::bothToolsAnswerVersionAndHelp_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray version(MV3_PROJECT_VERSION);
    QTest::newRow("mv3-release --version")
        << TestKeys::releaseTool() << "--version" << QByteArray("mv3-release " + version + "\n");
    QTest::newRow("mv3-release --help") << TestKeys::releaseTool() << "--help" << QByteArray("usage: mv3-release");
    QTest::newRow("mv3-keytool --version")
        << BuildPaths::keyTool() << "--version" << QByteArray("mv3-keytool " + version + "\n");
    QTest::newRow("mv3-keytool --help") << BuildPaths::keyTool() << "--help" << QByteArray("usage: mv3-keytool");
}

void TestReleaseTool::bothToolsAnswerVersionAndHelp()
{
    QFETCH(QString, tool);
    QFETCH(QString, option);
    QFETCH(QByteArray, expected);
    QProcess process;
    process.start(tool, {option});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(out.startsWith(expected), out.constData());
    QCOMPARE(process.readAllStandardError(), QByteArray());
    QCOMPARE(process.exitCode(), 0);
}

void TestReleaseTool::terminalProgressRedrawsOneLineAtMostFourTimesASecond()
{
    double now = 100;
    QStringList drawn;
    BuildProgress progress(
        true, [&now] { return now; }, [&drawn](const std::string &text) { drawn << QString::fromStdString(text); });
    progress.start(3, 3000);
    QCOMPARE(drawn, QStringList{"\r\033[K0/3 files, 0 B of 3.0 kB, 0:00"});
    // Within a quarter second of the last redraw nothing is drawn.
    now = 100.1;
    progress.working("pack a");
    QCOMPARE(drawn.size(), 1);
    now = 110;
    unsigned parts = 1;
    progress.partDone(parts, "a", 1000);
    // A third done in ten seconds: twenty to go.
    QCOMPARE(drawn.last(), QStringLiteral("\r\033[K1/3 files, 1.0 kB of 3.0 kB, 0:10, 0:20 left: pack a"));
    // A name from the release folder can neither drive the terminal nor wrap the line.
    now = 111;
    progress.working("pack \033[2J" + std::string(200, 'x') + "/last");
    QVERIFY2(!drawn.last().mid(4).contains(QChar(0x1b)), qPrintable(drawn.last()));
    QVERIFY2(drawn.last().endsWith(QStringLiteral("xx/last")), qPrintable(drawn.last()));
    QCOMPARE(drawn.last().size() - 4, 79);
    // The last file is always drawn, however soon it follows.
    unsigned two = 1, three = 1;
    progress.partDone(two, "b", 1000);
    QCOMPARE(drawn.size(), 3);
    progress.partDone(three, "c", 1000);
    QVERIFY2(drawn.last().startsWith(QStringLiteral("\r\033[K3/3 files, 3.0 kB of 3.0 kB, 0:11")),
             qPrintable(drawn.last()));
    progress.finish();
    QCOMPARE(drawn.last(), QStringLiteral("\r\033[K"));
}

void TestReleaseTool::progressLinesCountFilesNotJobs()
{
    double now = 0;
    QStringList lines;
    BuildProgress progress(
        false, [&now] { return now; }, [&lines](const std::string &text) { lines << QString::fromStdString(text); });
    progress.start(2, 5000000);
    progress.working("pack big");
    QCOMPARE(lines, QStringList());
    // A file packed and patched against two releases is one file, finished with its last job.
    unsigned parts = 3;
    progress.partDone(parts, "big", 4500000);
    progress.partDone(parts, "big", 4500000);
    QCOMPARE(lines, QStringList());
    now = 61;
    progress.partDone(parts, "big", 4500000);
    unsigned one = 1;
    progress.partDone(one, "small\nfile", 12);
    progress.finish();
    QCOMPARE(lines, QStringList({"[1/2] big (4.5 MB, 1:01)\n", "[2/2] small?file (12 B, 1:01)\n"}));
}

void TestReleaseTool::gzipFilesRoundTripAndDamageIsFound_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("intact") << QString();
    QTest::newRow("cut in half") << "half";
    QTest::newRow("without its trailer") << "trailer";
    QTest::newRow("wrong checksum") << "checksum";
    QTest::newRow("two members") << "twice";
    QTest::newRow("empty") << "empty";
}

void TestReleaseTool::gzipFilesRoundTripAndDamageIsFound()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    const QByteArray content = mixedContent(3 << 20, 4);
    const std::string plain = QFile::encodeName(dir.filePath("plain")).toStdString();
    const std::string packed = QFile::encodeName(dir.filePath("packed.gz")).toStdString();
    QVERIFY(writeTestFile(dir.filePath("plain"), content));
    std::string error;
    QVERIFY2(gzipReleaseFile(plain, packed, error), error.c_str());
    QByteArray gz = readTestFile(dir.filePath("packed.gz"));
    // No name and a zero time stamp: the same input gives the same bytes on any day.
    QCOMPARE(gz.left(10).toHex(), QByteArray("1f8b0800000000000203"));
    if (damage == QLatin1String("half"))
        gz.truncate(gz.size() / 2);
    else if (damage == QLatin1String("trailer"))
        gz.chop(8);
    else if (damage == QLatin1String("checksum"))
        gz[gz.size() - 6] = char(gz.at(gz.size() - 6) ^ 0x40);
    else if (damage == QLatin1String("twice"))
        gz += gz;
    else if (damage == QLatin1String("empty"))
        gz.clear();
    QVERIFY(writeTestFile(dir.filePath("packed.gz"), gz));

    QVERIFY(QFile::remove(dir.filePath("plain")));
    const bool ok = gunzipReleaseFile(packed, plain, error);
    const bool whole = damage.isEmpty() || damage == QLatin1String("twice");
    QCOMPARE(ok, whole);
    if (ok) {
        QCOMPARE(readTestFile(dir.filePath("plain")), damage.isEmpty() ? content : content + content);
        return;
    }
    QCOMPARE(QString::fromStdString(error), dir.filePath("packed.gz") + ": corrupt gzip data");
    // Nothing is left of the output, not even its temporary.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"packed.gz"});
}

void TestReleaseTool::parentFoldersAreMadeFromTheDeepestThatExists_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("mkdirs");
    QTest::newRow("folder there") << "a/b/c/d"
                                  << "a/b/c/d/file" << 0;
    QTest::newRow("one folder new, deep in the tree") << "a/b/c/d"
                                                      << "a/b/c/d/e/file" << 1;
    // Each missing level is tried once from below, then made once from above.
    QTest::newRow("three folders new") << "a"
                                       << "a/b/c/d/file" << 5;
}

// Thousands of files of a release each go to a folder below a deep output folder: a mkdir per
// level from the root for each new folder cost more than writing the file.
void TestReleaseTool::parentFoldersAreMadeFromTheDeepestThatExists()
{
    QFETCH(QString, existing);
    QFETCH(QString, file);
    QFETCH(int, mkdirs);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(existing)));
    std::string error;
    g_mkdirs = 0;
    g_countMkdir = true;
    const bool made = makeParentFolders(dir.filePath(file).toStdString(), error);
    g_countMkdir = false;
    QVERIFY2(made, error.c_str());
    QVERIFY(QFileInfo(QFileInfo(dir.filePath(file)).path()).isDir());
    QCOMPARE(g_mkdirs.load(), mkdirs);
    // A file where a folder should be is named.
    QVERIFY(writeTestFile(dir.filePath("blocked"), "x"));
    QVERIFY(!makeParentFolders(dir.filePath("blocked/sub/file").toStdString(), error));
    QVERIFY2(error.find("blocked") != std::string::npos, error.c_str());
}

QTEST_GUILESS_MAIN(TestReleaseTool)
#include "tst_releasetool.moc"
