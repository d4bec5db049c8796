// Tests both signature schemes against OpenSSL: OpenSSL signs and the updater verifies, the publisher tool signs and
// OpenSSL verifies.
#include "crypto.h"
#include "testfiles.h"
#include "testkeys.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Outcome of one child process. exitCode keeps -1 when the process did not end normally within the
// wait, so a check for 0 or 1 fails then too. out holds stdout and stderr together.
struct Run {
    int exitCode = -1;
    QByteArray out;
};

// Waits up to 120000 ms, which is two minutes. Key generation at 3072 bits can take a while. The
// output is read even on a timeout or crash, so failure messages still show what the process
// printed.
Run run(const QString &program, const QStringList &args)
{
    QProcess process;
    // Merging the channels lets one buffer carry both the "Verified OK" line and any error text
    // into QVERIFY2.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Run r;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        r.exitCode = process.exitCode();
    r.out = process.readAll();
    return r;
}

// Returns an empty string when no openssl is on the PATH; initTestCase relies on that to skip the
// whole class.
QString openssl()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

// The PSS options OpenSSL needs to sign or verify in a scheme.
QStringList pssOptions(const QString &digest, int salt)
{
    // The same digest names both the message hash and MGF1, and the salt is given in bytes. For
    // the rsa3072-sha256 row this gives -sha256, rsa_pss_saltlen:32 and rsa_mgf1_md:sha256.
    return {QStringLiteral("-") + digest,
            QStringLiteral("-sigopt"),
            QStringLiteral("rsa_padding_mode:pss"),
            QStringLiteral("-sigopt"),
            QStringLiteral("rsa_pss_saltlen:%1").arg(salt),
            QStringLiteral("-sigopt"),
            QStringLiteral("rsa_mgf1_md:") + digest};
}

} // namespace

class TestSignatureSchemes : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void interoperateWithOpenSsl_data();
    void interoperateWithOpenSsl();
    void modernKeyNeverVerifiesTheLegacyHash();
    void releaseWithModernKeyPassesCheck();

private:
    QTemporaryDir m_dir;
};

void TestSignatureSchemes::initTestCase()
{
    // QSKIP in initTestCase skips every test function of the class, not just this one.
    if (openssl().isEmpty())
        QSKIP("no openssl program to interoperate with");
    QVERIFY(QFileInfo::exists(TestKeys::releaseTool()));
    // Runs once, before any test calls verifyWithKeyBlock.
    registerCrypto();
}

void TestSignatureSchemes::interoperateWithOpenSsl_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<int>("salt");
    // Each row pairs a scheme name for the publisher tool with the key size, digest and salt that
    // OpenSSL must use to produce or accept the same signatures.
    QTest::newRow("rsa1024-sha1") << "rsa1024-sha1" << 1024 << "sha1" << 8;
    QTest::newRow("rsa3072-sha256") << "rsa3072-sha256" << 3072 << "sha256" << 32;
}

void TestSignatureSchemes::interoperateWithOpenSsl()
{
    QFETCH(QString, scheme);
    QFETCH(int, bits);
    QFETCH(QString, digest);
    QFETCH(int, salt);
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QByteArray content = testPattern(70000, bits);
    QVERIFY(writeTestFile(data, content));
    // The one-byte change is made on a copy, so content stays the original for the checks that
    // must pass.
    const QByteArray tampered = QByteArray(content).replace(500, 1, "!");

    // OpenSSL makes the key and signs; the updater's wrapper verifies.
    const QString pem = dir.filePath(QStringLiteral("openssl.pem"));
    const QString der = dir.filePath(QStringLiteral("openssl.pub.der"));
    Run r = run(openssl(), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                            QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:%1").arg(bits),
                            QStringLiteral("-out"), pem});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    // Writes the public key as a PKCS#1 RSAPublicKey in DER; that block is what verifyWithKeyBlock
    // is given below.
    r = run(openssl(), {QStringLiteral("rsa"), QStringLiteral("-in"), pem, QStringLiteral("-RSAPublicKey_out"),
                        QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), der});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    r = run(openssl(),
            QStringList{QStringLiteral("dgst")}
                << pssOptions(digest, salt)
                << QStringList{QStringLiteral("-sign"), pem, QStringLiteral("-out"), data + ".openssl.sig", data});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QByteArray opensslSignature = readTestFile(data + ".openssl.sig");
    // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes or 3072 / 8 = 384 bytes.
    QCOMPARE(opensslSignature.size(), bits / 8);
    QVERIFY(verifyWithKeyBlock(readTestFile(der), content, opensslSignature));
    QVERIFY(!verifyWithKeyBlock(readTestFile(der), tampered, opensslSignature));

    // The publisher tool signs with its own key and with OpenSSL's; OpenSSL verifies both.
    const QString keys = dir.filePath(QStringLiteral("keys"));
    // The tool writes publisher.key and publisher.pub into the keys folder; both paths are used
    // below.
    r = run(TestKeys::releaseTool(),
            {QStringLiteral("keygen"), QStringLiteral("--scheme"), scheme, QStringLiteral("--out"), keys});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QString opensslDer = dir.filePath(QStringLiteral("openssl.key.der"));
    // Converts OpenSSL's key to a traditional (PKCS#1) DER private key so the tool can also sign
    // with a key it did not make.
    r = run(openssl(), {QStringLiteral("rsa"), QStringLiteral("-in"), pem, QStringLiteral("-traditional"),
                        QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), opensslDer});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    // The private key the tool signs with, and the PEM public key OpenSSL checks that signature
    // against.
    struct Signer {
        QString privateKey;
        QString publicPem;
    };
    const QString toolPem = dir.filePath(QStringLiteral("tool.pub.pem"));
    // The tool's public key is a PKCS#1 DER block; -pubout turns it into the PEM form that openssl
    // dgst -verify reads.
    r = run(openssl(), {QStringLiteral("rsa"), QStringLiteral("-RSAPublicKey_in"), QStringLiteral("-inform"),
                        QStringLiteral("DER"), QStringLiteral("-in"), keys + "/publisher.pub",
                        QStringLiteral("-pubout"), QStringLiteral("-out"), toolPem});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QString opensslPub = dir.filePath(QStringLiteral("openssl.pub.pem"));
    r = run(openssl(), {QStringLiteral("rsa"), QStringLiteral("-in"), pem, QStringLiteral("-pubout"),
                        QStringLiteral("-out"), opensslPub});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    for (const Signer &signer : {Signer{keys + "/publisher.key", toolPem}, Signer{opensslDer, opensslPub}}) {
        // Removes the signature from the previous pass, so the size check and the verify below
        // cannot read a stale file.
        QFile::remove(data + ".sig");
        r = run(TestKeys::releaseTool(), {QStringLiteral("sign"), QStringLiteral("--key"), signer.privateKey, data});
        QVERIFY2(r.exitCode == 0, r.out.constData());
        QCOMPARE(readTestFile(data + ".sig").size(), bits / 8);
        const QStringList verify = QStringList{QStringLiteral("dgst")}
                                   << pssOptions(digest, salt)
                                   << QStringList{QStringLiteral("-verify"), signer.publicPem,
                                                  QStringLiteral("-signature"), data + ".sig", data};
        r = run(openssl(), verify);
        QVERIFY2(r.exitCode == 0 && r.out.contains("Verified OK"), r.out.constData());
        QVERIFY(writeTestFile(data + ".tampered", tampered));
        QStringList verifyTampered = verify;
        // The last argument is the data file; the tampered bytes are checked against the unchanged
        // signature.
        verifyTampered.last() = data + ".tampered";
        // openssl dgst -verify exits with 1 when the signature does not match.
        QCOMPARE(run(openssl(), verifyTampered).exitCode, 1);
    }
}

// Only SHA-256 with a 32-byte salt passes for a 3072-bit key. The two other valid PSS signatures
// are rejected, so the key size alone fixes the scheme.
void TestSignatureSchemes::modernKeyNeverVerifiesTheLegacyHash()
{
    // A 3072-bit key signs with SHA-1 and an 8-byte salt: valid PSS, but not the key's scheme.
    QTemporaryDir dir;
    const QString pem = dir.filePath(QStringLiteral("k.pem"));
    const QString data = dir.filePath(QStringLiteral("data"));
    QVERIFY(writeTestFile(data, "release 9\n"));
    QCOMPARE(run(openssl(),
                 {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                  QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:3072"), QStringLiteral("-out"), pem})
                 .exitCode,
             0);
    QCOMPARE(run(openssl(), {QStringLiteral("rsa"), QStringLiteral("-in"), pem, QStringLiteral("-RSAPublicKey_out"),
                             QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), pem + ".der"})
                 .exitCode,
             0);
    // Each tuple is a digest, a salt in bytes, and whether the wrapper must accept the signature.
    for (const auto &[digest, salt, valid] :
         {std::make_tuple(QStringLiteral("sha1"), 8, false), std::make_tuple(QStringLiteral("sha256"), 8, false),
          std::make_tuple(QStringLiteral("sha256"), 32, true)}) {
        QCOMPARE(run(openssl(),
                     QStringList{QStringLiteral("dgst")}
                         << pssOptions(digest, salt)
                         << QStringList{QStringLiteral("-sign"), pem, QStringLiteral("-out"), data + ".sig", data})
                     .exitCode,
                 0);
        // The signature file is overwritten on each pass, so each check reads the signature that
        // was just made.
        QCOMPARE(verifyWithKeyBlock(readTestFile(pem + ".der"), "release 9\n", readTestFile(data + ".sig")), valid);
    }
}

// Builds release 5 signed with a 3072-bit key, checks it with that key, and then checks it again
// with a key made without --scheme.
void TestSignatureSchemes::releaseWithModernKeyPassesCheck()
{
    QTemporaryDir dir;
    const QString keys = dir.filePath(QStringLiteral("keys"));
    QCOMPARE(run(TestKeys::releaseTool(), {QStringLiteral("keygen"), QStringLiteral("--scheme"),
                                           QStringLiteral("rsa3072-sha256"), QStringLiteral("--out"), keys})
                 .exitCode,
             0);
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("client/bin"))));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("updater"))));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("out"))));
    QVERIFY(writeTestFile(dir.filePath(QStringLiteral("client/bin/program")), testPattern(4000, 3)));
    QVERIFY(writeTestFile(dir.filePath(QStringLiteral("updater/update")), testPattern(4000, 4)));
    // The tool takes the client and updater folders and the key pair, and writes the release into
    // out/5.
    Run r = run(TestKeys::releaseTool(),
                {QStringLiteral("build"), QStringLiteral("--version"), QStringLiteral("5"), QStringLiteral("--client"),
                 dir.filePath(QStringLiteral("client")), QStringLiteral("--updater"),
                 dir.filePath(QStringLiteral("updater")), QStringLiteral("--key"), keys + "/publisher.key",
                 QStringLiteral("--pub"), keys + "/publisher.pub", QStringLiteral("--out"),
                 dir.filePath(QStringLiteral("out"))});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QString version = dir.filePath(QStringLiteral("out/5"));
    // 384 bytes is 3072 / 8, so the ini was signed with the modern key's scheme.
    QCOMPARE(QFileInfo(version + "/mv3_client_linux_amd64.ini.sig").size(), 384);
    r = run(TestKeys::releaseTool(),
            {QStringLiteral("check"), version, QStringLiteral("--pub"), keys + "/publisher.pub"});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    // The same release does not pass for a legacy key.
    const QString legacy = dir.filePath(QStringLiteral("legacy"));
    // No --scheme is given here, which gives the key the test treats as legacy.
    QCOMPARE(run(TestKeys::releaseTool(), {QStringLiteral("keygen"), QStringLiteral("--out"), legacy}).exitCode, 0);
    r = run(TestKeys::releaseTool(),
            {QStringLiteral("check"), version, QStringLiteral("--pub"), legacy + "/publisher.pub"});
    // The check exits with 1 and names the failing file with "does not verify".
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains("does not verify"), r.out.constData());
}

// Builds a main with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestSignatureSchemes)
#include "tst_signatureschemes.moc"
