// Tests the SHA-512 and RSA-PSS checks with the build's real key and the publisher tool's signatures.
#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "composedtaskspecification.h"
#include "crypto.h"
#include "sha512.h"
#include "spytexts.h"
#include "taskrun.h"
#include "testfiles.h"
#include "testkeys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Independent SHA-512 from Qt's QCryptographicHash in lower-case hex, so the engine's own Sha512
// is checked against a second implementation and not against itself.
QString referenceSha512(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// What one check run left behind: the final task state, one entry per checkDone emission, and the
// text of every message signal. The tests compare each of these as a whole value.
struct Outcome {
    TaskSpecification::TaskState state;
    QList<bool> verdicts;
    QStringList messages;
};

// Runs one CheckSignatureTaskSpecification to its end and collects its outcome. The RSA tests pass
// an empty sha512 and the digest tests a non-empty one. Extra entries are appended so that a wrong
// task pointer or a wrong doneFrac shows up as a plain comparison failure.
Outcome runCheck(const QString &file, const QString &sha512, bool failOnError, qreal weight = 0.2)
{
    CheckSignatureTaskSpecification task(file, sha512, failOnError, nullptr, weight);
    QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
    QSignalSpy messages(&task, &TaskSpecification::message);
    // A task that never ends, or ends twice, fails the caller's state comparison.
    const bool endedOnce = runTaskToEnd(&task);
    // Running marks a run that did not end exactly once; no test expects that state.
    Outcome out{endedOnce ? task.state : TaskSpecification::Running, {}, spyTexts(messages)};
    for (const QList<QVariant> &args : done) {
        out.verdicts << args.at(0).toBool();
        if (args.at(1).value<CheckSignatureTaskSpecification *>() != &task)
            out.verdicts << false; // wrong task reported; makes the comparison fail
    }
    // A finished task must have reported its whole weight. For example, weight 0.2 with doneFrac
    // 0.15 adds "doneFrac 0.15" and breaks the message comparison.
    if (task.state == TaskSpecification::Finished && task.doneFrac != weight)
        out.messages << QStringLiteral("doneFrac %1").arg(task.doneFrac);
    return out;
}

// A minimal parent that only starts its subtasks when executed, so the parallel test can hang
// checks under one composed task and wait for its finished signal.
class Composed : public ComposedTaskSpecification
{
public:
    Composed() : ComposedTaskSpecification(4, nullptr, 1.0) {}
    void execute() override { startSubtasks(); }
};

} // namespace

class TestCheckSignature : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void sha512KnownAnswers();
    void sha512StreamsLargeFiles();
    void sha512Check_data();
    void sha512Check();
    void rsaCheck_data();
    void rsaCheck();
    void mismatchWithoutFailOnErrorStillFinishes();
    void knownDigestDecidesWithoutReading_data();
    void knownDigestDecidesWithoutReading();
    void parallelChecksKeepTheirVerdicts();
    void directCallTouchesNoTask();
    void cryptoWrapperTurnsLibraryErrorsIntoExceptions();

private:
    // Shared by all tests of the run; files are named per test or per data row, so they do not
    // collide.
    QTemporaryDir m_dir;
};

void TestCheckSignature::initTestCase()
{
    // Lets QSignalSpy store the task pointer that checkDone carries.
    qRegisterMetaType<CheckSignatureTaskSpecification *>();
    registerCrypto();
    registerCrypto(); // once per engine initialisation, so it must be repeatable
}

void TestCheckSignature::sha512KnownAnswers()
{
    // Fixed expected digests for the empty input and for the three bytes abc, so Sha512 is also
    // checked against constants and not only against QCryptographicHash.
    QCOMPARE(Sha512::hashHex(QByteArray()),
             QStringLiteral("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"));
    QCOMPARE(Sha512::hashHex("abc"),
             QStringLiteral("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
}

void TestCheckSignature::sha512StreamsLargeFiles()
{
    // Sizes around the chunk size catch off-by-one errors at chunk borders.
    for (int size :
         {Sha512::kChunkSize - 1, Sha512::kChunkSize, Sha512::kChunkSize + 1, 3 * Sha512::kChunkSize + 12345}) {
        const QByteArray data = testPattern(size, size);
        const QString path = m_dir.filePath(QStringLiteral("big%1").arg(size));
        QVERIFY(writeTestFile(path, data));
        QString hex;
        // For every size, including one byte either side of a chunk border, the file hash must
        // equal the one-shot reference over the whole buffer.
        QCOMPARE(Sha512::hashFile(path, hex), Sha512::Ok);
        QCOMPARE(hex, referenceSha512(data));

        // The same bytes fed in uneven pieces, as a copy hashes them on the way.
        Sha512::Stream stream;
        // Piece sizes grow 1, 10, 37, 118, 361, …, starting at offsets 0, 1, 11, 48, 166, so the
        // pieces do not line up with chunk borders. qMin trims the last piece to size - at.
        for (int at = 0, piece = 1; at < size; at += piece, piece = piece * 3 + 7)
            stream.add(data.constData() + at, size_t(qMin(piece, size - at)));
        QCOMPARE(stream.hexDigest(), referenceSha512(data));
    }
}

void TestCheckSignature::sha512Check_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("fileKind"); // 0 regular, 1 missing, 2 directory
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("workerText"); // %1 = path

    const QByteArray data = testPattern(100000, 1);
    const QString digest = referenceSha512(data);
    QString tamperedDigest = digest;
    // Sets one hex digit to a value it cannot already have, so the digest surely differs while
    // keeping its length of 128.
    tamperedDigest[5] = tamperedDigest[5] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    QByteArray tampered = data;
    // Flips one bit well inside the 100000 bytes, so the size stays the same and only the content
    // differs.
    tampered[77777] = char(tampered[77777] ^ 0x04);

    QTest::newRow("matching") << data << digest << 0 << true << QString();
    // The reference is lower case, so this row shows that the comparison ignores hex case.
    QTest::newRow("upper-case expected digest") << data << digest.toUpper() << 0 << true << QString();
    QTest::newRow("empty file") << QByteArray() << referenceSha512(QByteArray()) << 0 << true << QString();
    QTest::newRow("tampered file") << tampered << digest << 0 << false << QString();
    QTest::newRow("wrong digest") << data << tamperedDigest << 0 << false << QString();
    // One hex digit short, 127 of 128; it must be refused, not matched as a prefix.
    QTest::newRow("truncated digest") << data << digest.left(127) << 0 << false << QString();
    QTest::newRow("missing file") << QByteArray() << digest << 1 << false
                                  << QStringLiteral("Could not open file %1 for reading");
    // Kind 2 makes the path a directory, so opening fails even though something exists at that
    // path.
    QTest::newRow("unreadable file") << QByteArray() << digest << 2 << false
                                     << QStringLiteral("Could not open file %1 for reading");
}

void TestCheckSignature::sha512Check()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QFETCH(int, fileKind);
    QFETCH(bool, pass);
    QFETCH(QString, workerText);

    // The data tag in the name gives every row its own file; for kind 1 nothing is created, so the
    // path does not exist.
    const QString path = m_dir.filePath(QStringLiteral("sha-%1").arg(QTest::currentDataTag()));
    if (fileKind == 0)
        QVERIFY(writeTestFile(path, content));
    else if (fileKind == 2)
        QVERIFY(QDir().mkpath(path));

    const Outcome out = runCheck(path, expected, true);
    QCOMPARE(out.verdicts, QList<bool>{pass});
    QCOMPARE(out.state, pass ? TaskSpecification::Finished : TaskSpecification::Failed);
    // Expected messages, in order: the worker's own text if the row has one, then the common
    // failure line whenever the check fails.
    QStringList messages;
    if (!workerText.isEmpty())
        messages << workerText.arg(path);
    if (!pass)
        messages << QStringLiteral("Signature check failed for %1").arg(path);
    QCOMPARE(out.messages, messages);
}

void TestCheckSignature::rsaCheck_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("sigChange"); // see below
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("workerText"); // %1 = path

    // The enumerators count 0 to 8 in the same order as the numbered cases of the switch in
    // rsaCheck, which is the mapping the int column relies on.
    enum { Keep, FlipFileBit, FlipSigBit, Truncate127, Extend129, NoSig, EmptySig, OtherFilesSig, FileIsDir };
    // An ini-like text of 21 bytes plus 40000 hex characters, so byte 100, which case 1 flips,
    // lies inside it.
    const QByteArray ini = "[general]\nversion=42\n" + testPattern(20000, 7).toHex();
    QTest::newRow("signed by the publisher tool") << ini << int(Keep) << true << QString();
    QTest::newRow("empty file, signed") << QByteArray() << int(Keep) << true << QString();
    QTest::newRow("flipped bit in file") << ini << int(FlipFileBit) << false << QString();
    QTest::newRow("flipped bit in signature") << ini << int(FlipSigBit) << false << QString();
    QTest::newRow("signature one byte short") << ini << int(Truncate127) << false << QString();
    QTest::newRow("signature one byte long") << ini << int(Extend129) << false << QString();
    QTest::newRow("empty signature") << ini << int(EmptySig) << false << QString();
    QTest::newRow("another file's signature") << ini << int(OtherFilesSig) << false << QString();
    QTest::newRow("missing signature") << ini << int(NoSig) << false
                                       << QStringLiteral("Could not open file %1.sig for reading");
    QTest::newRow("unreadable file") << ini << int(FileIsDir) << false
                                     << QStringLiteral("Could not open file %1 for reading");
}

void TestCheckSignature::rsaCheck()
{
    QFETCH(QByteArray, content);
    QFETCH(int, sigChange);
    QFETCH(bool, pass);
    QFETCH(QString, workerText);
    // Without a signing key no signature can be made, so every row is skipped rather than failed.
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");

    const QString path = m_dir.filePath(QStringLiteral("rsa-%1.ini").arg(QTest::currentDataTag()));
    const QString sig = path + QStringLiteral(".sig");
    QVERIFY(writeTestFile(path, content));
    QString toolOutput;
    QVERIFY2(TestKeys::sign(path, &toolOutput), qPrintable(toolOutput));
    QByteArray signature = readTestFile(sig);
    // One modulus long: 128 bytes for the 1024-bit scheme, 384 for the 3072-bit one.
    rsa_key key;
    // The key is loaded only to learn the signature length, and it is freed right after.
    importRsaKey(key, verificationKeyBlock, sizeof verificationKeyBlock);
    const int modulusBytes = ltc_mp.count_bits(key.N) / 8;
    rsa_free(&key);
    QCOMPARE(signature.size(), modulusBytes);

    // The cases below change the file or its .sig after signing; case 0 (Keep) leaves both as the
    // tool wrote them.
    switch (sigChange) {
    case 1: { // flip one bit of the file
        QByteArray changed = content;
        changed[100] = char(changed[100] ^ 0x01);
        QVERIFY(writeTestFile(path, changed));
        break;
    }
    case 2:
        // One bit of byte 60, which lies inside the signature whatever the key size.
        signature[60] = char(signature[60] ^ 0x80);
        QVERIFY(writeTestFile(sig, signature));
        break;
    // Removing one byte here and appending a zero byte in case 4 put the length one off in either
    // direction, for example 127 or 129 for a 128-byte modulus.
    case 3: QVERIFY(writeTestFile(sig, signature.left(modulusBytes - 1))); break;
    case 4: QVERIFY(writeTestFile(sig, signature + '\0')); break;
    case 5: QVERIFY(QFile::remove(sig)); break;
    case 6: QVERIFY(writeTestFile(sig, QByteArray())); break;
    case 7: {
        const QString other = m_dir.filePath(QStringLiteral("other.ini"));
        QVERIFY(writeTestFile(other, content + "x"));
        QVERIFY(TestKeys::sign(other));
        // The file under test keeps its signed content; only its .sig is replaced by other.ini's
        // valid signature over different bytes.
        QVERIFY(writeTestFile(sig, readTestFile(other + QStringLiteral(".sig"))));
        break;
    }
    case 8:
        // The path becomes a directory while its .sig stays valid, so the failure comes from
        // opening the file, not from the signature.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path));
        break;
    default: break;
    }

    // An empty expected digest sends the task to the .sig check, as the message of the "missing
    // signature" row shows.
    const Outcome out = runCheck(path, QString(), true);
    QCOMPARE(out.verdicts, QList<bool>{pass});
    QCOMPARE(out.state, pass ? TaskSpecification::Finished : TaskSpecification::Failed);
    QStringList messages;
    if (!workerText.isEmpty())
        messages << workerText.arg(path);
    if (!pass)
        messages << QStringLiteral("Signature check failed for %1").arg(path);
    QCOMPARE(out.messages, messages);
}

void TestCheckSignature::mismatchWithoutFailOnErrorStillFinishes()
{
    const QString path = m_dir.filePath(QStringLiteral("payload.bin"));
    QVERIFY(writeTestFile(path, "payload"));
    // With failOnError false, a mismatch still ends as Finished, but the false verdict and the
    // failure message are reported all the same.
    const Outcome sha = runCheck(path, referenceSha512("other"), false, 0.2);
    QCOMPARE(sha.state, TaskSpecification::Finished);
    QCOMPARE(sha.verdicts, QList<bool>{false});
    QCOMPARE(sha.messages, QStringList{QStringLiteral("Signature check failed for %1").arg(path)});

    // The same holds for the RSA path: payload.bin was never signed, so its .sig is missing.
    const Outcome rsa = runCheck(path, QString(), false, 0.2); // no .sig at all
    QCOMPARE(rsa.state, TaskSpecification::Finished);
    QCOMPARE(rsa.verdicts, QList<bool>{false});
}

void TestCheckSignature::knownDigestDecidesWithoutReading_data()
{
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("failOnError");
    QTest::addColumn<bool>("pass");

    const QString digest = referenceSha512("the result as written");
    QString other = digest;
    // Swaps one character between 'a' and 'b', so other surely differs from digest.
    other[9] = other[9] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
    QTest::newRow("matching") << digest << true << true;
    QTest::newRow("upper-case expected digest") << digest.toUpper() << true << true;
    QTest::newRow("mismatch fails") << other << true << false;
    QTest::newRow("mismatch, not failing on error") << other << false << false;
}

void TestCheckSignature::knownDigestDecidesWithoutReading()
{
    QFETCH(QString, expected);
    QFETCH(bool, failOnError);
    QFETCH(bool, pass);

    // No file at all: the verdict can only come from the digest the writer took.
    const QString path = m_dir.filePath(QStringLiteral("never-written"));
    CheckSignatureTaskSpecification task(path, expected, failOnError, nullptr, 0.2);
    // Set before execute(); it equals the expected digest in the two matching rows and differs
    // from it in the two mismatch rows.
    task.m_KnownDigest = referenceSha512("the result as written");
    QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // Decided inside execute(), without a job on the pool and its hand-back.
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), pass);
    // Only a mismatch with failOnError set ends Failed; the last row shows that a mismatch without
    // it still finishes.
    QCOMPARE(task.state, pass || !failOnError ? TaskSpecification::Finished : TaskSpecification::Failed);
    QCOMPARE(spyTexts(messages),
             pass ? QStringList() : QStringList{QStringLiteral("Signature check failed for %1").arg(path)});
}

void TestCheckSignature::parallelChecksKeepTheirVerdicts()
{
    Composed parent;
    QHash<CheckSignatureTaskSpecification *, bool> expected;
    QHash<CheckSignatureTaskSpecification *, bool> got;
    // Twelve checks: i = 0, 3, 6 and 9 get a wrong expectation, and the other eight a good one.
    for (int i = 0; i < 12; ++i) {
        const QByteArray data = testPattern(200000 + i, i);
        const QString path = m_dir.filePath(QStringLiteral("par%1").arg(i));
        QVERIFY(writeTestFile(path, data));
        const bool good = i % 3 != 0;
        QString digest = good ? referenceSha512(data) : referenceSha512(data + "!");
        // With a signing key, i = 1, 5 and 9 use the RSA path. i = 9 is also a bad one, so its
        // file is rewritten after signing to break the signature.
        bool rsa = TestKeys::canSign() && i % 4 == 1;
        if (rsa) {
            QVERIFY(TestKeys::sign(path));
            if (!good)
                QVERIFY(writeTestFile(path, data + "!"));
            digest.clear();
        }
        // failOnError false keeps a failing check from failing the parent; each check carries 1/12
        // of the parent's weight of 1.0.
        auto *task = new CheckSignatureTaskSpecification(path, digest, false, &parent, 1.0 / 12);
        connect(task, &CheckSignatureTaskSpecification::checkDone, this,
                [&got](bool pass, CheckSignatureTaskSpecification *t) { got.insert(t, pass); });
        parent.addSubTask(task);
        expected.insert(task, good);
    }
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    parent.execute();
    QVERIFY(finished.wait(20000));
    QCOMPARE(got, expected);
    QCOMPARE(parent.doneFrac, 1.0);
}

void TestCheckSignature::directCallTouchesNoTask()
{
    const QString path = m_dir.filePath(QStringLiteral("direct"));
    QVERIFY(writeTestFile(path, "content"));
    // CheckSigFunc runs the same check synchronously, outside any task; an upper-case expected
    // digest still passes.
    CheckSigFunc good(path, referenceSha512("content").toUpper());
    QVERIFY(good.run());
    // This is the digest of different content, one byte longer, so run() must return false.
    CheckSigFunc bad(path, referenceSha512("contents"));
    QVERIFY(!bad.run());
}

void TestCheckSignature::cryptoWrapperTurnsLibraryErrorsIntoExceptions()
{
    rsa_key key;
    // Sixteen bytes that the key import must refuse by throwing, not by returning an error code.
    const unsigned char garbage[16] = {0x30, 0x0e, 0x02, 0x01};
    try {
        // If the import unexpectedly succeeds, the key is freed before the test fails.
        importRsaKey(key, garbage, sizeof garbage);
        rsa_free(&key);
        QFAIL("garbage imported as a key");
    } catch (const crypt_exception &e) {
        // The message starts with the name of the library call that failed.
        QVERIFY2(QByteArray(e.what()).startsWith("rsa_import: "), e.what());
    }

    importRsaKey(key, verificationKeyBlock, sizeof verificationKeyBlock);
    // Null pointers with length 0 must reach the library's length checks, not its abort().
    try {
        verifyRsaSignature(key, nullptr, 0, nullptr, 0);
        rsa_free(&key);
        QFAIL("empty signature accepted");
    } catch (const crypt_exception &e) {
        // The key is freed on both branches, since either one ends the test.
        rsa_free(&key);
        QVERIFY2(QByteArray(e.what()).startsWith("rsa_verify_hash: "), e.what());
    }
}

QTEST_GUILESS_MAIN(TestCheckSignature)
#include "tst_checksignature.moc"
