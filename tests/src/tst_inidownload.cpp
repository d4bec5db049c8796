// Tests product ini retrieval against the test HTTP server with inis signed by the build's test key.
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "container.h"
#include "crypto.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "inidownloadtaskspecification.h"
#include "spytexts.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// This version number appears both in the URL path and in Configuration::m_version, so both must
// use this same constant.
const int kVersion = 7;

QString iniName(int clientUpdate)
{
    // A nonzero clientUpdate selects the client ini name, and zero selects the updater ini name.
    return clientUpdate ? QStringLiteral("mv3_client_linux_amd64.ini") : QStringLiteral("update_linux_amd64.ini");
}

QByteArray iniText(int clientUpdate)
{
    // The two inis differ in their entry name and in the encoded testPattern line, so a signature
    // made for one cannot verify the other.
    return "[bin]\n" + iniName(clientUpdate).toUtf8() + "=" + QByteArray(128, 'a') + "::5\n" +
           testPattern(3000, clientUpdate).toBase64() + "=1\n";
}

QByteArray flippedByte(QByteArray data)
{
    // Flipping the low bit of byte 10 keeps the length unchanged but breaks the signature; the
    // argument is taken by value, so the caller's data stays intact. The data must be longer than
    // 10 bytes.
    data[10] = char(data[10] ^ 0x01);
    return data;
}

} // namespace

// initTestCase signs and packs both inis once. Each row then arranges leftovers in a fresh
// temporary directory, injects one server fault, runs the download task and checks its children,
// messages and requests, and finally reruns it against a repaired server.
class TestIniDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void retrieval_data();
    void retrieval();

private:
    // served and urlPath build the same relative path, once on disk and once as a URL; they agree
    // only because the server root is m_served.
    QString served(const QString &name) const
    {
        return m_served.path() + QStringLiteral("/updater-images/client/%1/").arg(kVersion) + name;
    }
    QString urlPath(const QString &name) const
    {
        return QStringLiteral("/updater-images/client/%1/").arg(kVersion) + name;
    }

    // m_served is the root the server answers from; m_staging keeps the plain signed inis, which
    // act as reference copies and as the source for leftovers.
    QTemporaryDir m_served;
    QTemporaryDir m_staging;
    TestHttpServer m_server;
};

void TestIniDownload::initTestCase()
{
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    registerCrypto();
    QVERIFY(m_server.start());
    // The static update image URL is pointed at the test server, so every task created later
    // downloads from it.
    Configuration::s_updateImageUrl = m_server.baseUrl() + QStringLiteral("/updater-images/client/");
    QVERIFY(QDir().mkpath(served(QString())));
    for (int clientUpdate : {0, 1}) {
        const QString plain = m_staging.filePath(iniName(clientUpdate));
        QVERIFY(writeTestFile(plain, iniText(clientUpdate)));
        QString output;
        QVERIFY2(TestKeys::sign(plain, &output), qPrintable(output));
        // sign writes the signature next to the plain file as ".sig"; only the signature and the
        // packed "._lzma2_" form are served, never the plain ini.
        QVERIFY(QFile::copy(plain + ".sig", served(iniName(clientUpdate) + ".sig")));
        QVERIFY(mvpatch::PackContainerFile(QFile::encodeName(plain).toStdString(),
                                           QFile::encodeName(served(iniName(clientUpdate) + "._lzma2_")).toStdString(),
                                           false));
    }
    m_server.setRoot(m_served.path());
}

void TestIniDownload::retrieval_data()
{
    QTest::addColumn<int>("clientUpdate");
    // Leftovers in the temporary directory: "ini", "sig", "tampered ini", "short sig", "packed".
    QTest::addColumn<QStringList>("leftovers");
    // Server answers replaced: "packed" (an error page with status 200), "sig" (another file's signature).
    QTest::addColumn<QString>("badAnswer");
    // The expected weights list the task's children in order. Leftovers remove steps: with the ini
    // left over there are two children, with the signature left over three, with both left over
    // one, and with nothing left over four.
    QTest::addColumn<QList<qreal>>("weights");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("failureTexts");

    const QString check = QStringLiteral("Could not verify the product ini file. Aborting");
    const QList<qreal> all{0.3333, 1.0, 0.3333, 0.3334};
    for (int mode : {1, 0}) {
        const QByteArray m = mode ? " (client)" : " (updater)";
        QTest::newRow((QByteArray("nothing left over") + m).constData())
            << mode << QStringList() << QString() << all << true << QStringList();
        QTest::newRow((QByteArray("unpacked ini left over") + m).constData())
            << mode << QStringList{"ini"} << QString() << QList<qreal>{0.3333, 0.6667} << true << QStringList();
        QTest::newRow((QByteArray("signature left over") + m).constData())
            << mode << QStringList{"sig"} << QString() << QList<qreal>{0.3333, 1.0, 0.6667} << true << QStringList();
        QTest::newRow((QByteArray("both left over") + m).constData())
            << mode << QStringList{"ini", "sig"} << QString() << QList<qreal>{1.0} << true << QStringList();
    }
    // A tampered ini with a valid signature is not downloaded again, so it reaches the signature
    // check and fails there.
    QTest::newRow("tampered leftover ini") << 1 << QStringList{"tampered ini", "sig"} << QString() << QList<qreal>{1.0}
                                           << false << QStringList{"sig", check};
    // Keeping only the first 60 bytes of the signature stands for a file left incomplete when the
    // process was killed.
    QTest::newRow("signature cut short by a kill")
        << 1 << QStringList{"ini", "short sig"} << QString() << QList<qreal>{1.0} << false << QStringList{"sig", check};
    QTest::newRow("error page served as the packed ini")
        << 0 << QStringList() << QString("packed") << all << false << QStringList{"unpack"};
    QTest::newRow("signature of another file")
        << 0 << QStringList() << QString("sig") << all << false << QStringList{"sig", check};
    // The placeholder "%1" is later replaced by the ini name, and "%2" by the path of the packed
    // file in the temporary directory.
    QTest::newRow("packed ini missing on the server")
        << 1 << QStringList() << QString("missing") << all << false << QStringList{"Unable to download %1._lzma2_"};
    // A server that never ends, or announces more than a product ini can be, is cut off at once.
    const QString cutPacked =
        QStringLiteral("%1._lzma2_ is larger than the limit of 16777216 bytes; the transfer was cut off");
    const QString cutSig = QStringLiteral("%1.sig is larger than the limit of 4096 bytes; the transfer was cut off");
    QTest::newRow("endless packed ini") << 1 << QStringList() << QString("endless packed") << all << false
                                        << QStringList{cutPacked, "Unable to download %1._lzma2_"};
    QTest::newRow("endless signature") << 0 << QStringList() << QString("endless sig") << all << false
                                       << QStringList{cutSig, "Unable to download %1.sig"};
    QTest::newRow("signature announcing more than the limit")
        << 1 << QStringList() << QString("big sig") << all << false << QStringList{cutSig};
    QTest::newRow("small packed ini that unpacks beyond the limit")
        << 0 << QStringList() << QString("bomb") << all << false
        << QStringList{QStringLiteral("%2 unpacks to more than the limit of 16777216 bytes"), "unpack"};
}

void TestIniDownload::retrieval()
{
    QFETCH(int, clientUpdate);
    QFETCH(QStringList, leftovers);
    QFETCH(QString, badAnswer);
    QFETCH(QList<qreal>, weights);
    QFETCH(bool, ok);
    QFETCH(QStringList, failureTexts);

    const QString name = iniName(clientUpdate);
    QTemporaryDir temp;
    const QString ini = temp.filePath(name);
    const QString staged = m_staging.filePath(name);
    if (leftovers.contains("ini"))
        QVERIFY(QFile::copy(staged, ini));
    if (leftovers.contains("tampered ini"))
        QVERIFY(writeTestFile(ini, flippedByte(readTestFile(staged))));
    if (leftovers.contains("sig"))
        QVERIFY(QFile::copy(staged + ".sig", ini + ".sig"));
    if (leftovers.contains("short sig"))
        QVERIFY(writeTestFile(ini + ".sig", readTestFile(staged + ".sig").left(60)));
    // Faults, counts and the bodies set by earlier rows for both inis are cleared, so that nothing
    // from one row leaks into the next.
    m_server.clearFaults();
    m_server.resetCounts();
    for (int mode : {0, 1}) {
        m_server.removeBody(urlPath(iniName(mode) + "._lzma2_"));
        m_server.removeBody(urlPath(iniName(mode) + ".sig"));
    }
    if (badAnswer == QLatin1String("packed"))
        m_server.setBody(urlPath(name + "._lzma2_"), "<html>Service unavailable</html>");
    if (badAnswer == QLatin1String("sig"))
        m_server.setBody(urlPath(name + ".sig"), readTestFile(m_staging.filePath(iniName(!clientUpdate)) + ".sig"));
    if (badAnswer == QLatin1String("missing")) {
        TestHttpServer::Fault notFound;
        notFound.status = 404;
        m_server.setFault(urlPath(name + "._lzma2_"), notFound);
    }
    if (badAnswer.startsWith(QLatin1String("endless"))) {
        TestHttpServer::Fault endless;
        endless.endless = true;
        m_server.setFault(urlPath(name + (badAnswer.endsWith(QLatin1String("sig")) ? ".sig" : "._lzma2_")), endless);
    }
    if (badAnswer == QLatin1String("big sig"))
        m_server.setBody(urlPath(name + ".sig"), QByteArray(4097, 's'));
    if (badAnswer == QLatin1String("bomb")) {
        const QString bomb = m_staging.filePath(QStringLiteral("bomb"));
        // (16 << 20) + 1 is 16777217 bytes, one byte over the unpack limit.
        QVERIFY(writeTestFile(bomb, QByteArray((16 << 20) + 1, '[')));
        QVERIFY(mvpatch::PackContainerFile(QFile::encodeName(bomb).toStdString(),
                                           QFile::encodeName(bomb + "._lzma2_").toStdString(), false));
        // The packed form must stay small, so only its unpacked size, not its download size, can
        // trigger the limit.
        QVERIFY(QFileInfo(bomb + "._lzma2_").size() < 65536);
        m_server.setBody(urlPath(name + "._lzma2_"), readTestFile(bomb + "._lzma2_"));
    }
    const bool packedFails = badAnswer == QLatin1String("packed") || badAnswer == QLatin1String("missing") ||
                             badAnswer == QLatin1String("endless packed") || badAnswer == QLatin1String("bomb");

    Configuration config;
    config.m_clientUpdate = clientUpdate;
    config.m_version = kVersion;
    config.m_tempDir = temp.path();
    QNetworkAccessManager manager;
    // Each call builds a fresh task against the same temporary directory. It returns the final
    // state, the child weights read right after execute, and how many times the task reported its
    // end.
    auto run = [&](QStringList *texts) {
        IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QList<qreal> childWeights;
        for (const TaskSpecification *child : task.subTasks())
            childWeights << child->weight;
        // On failure, QTRY returns without a value, which a lambda returning a tuple cannot do;
        // the inner lambda absorbs that return, and the end count still shows the failure
        // afterwards.
        [&]() { QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 30000); }();
        // The failed check child reports its own end right after the verdict, in the same call;
        // the count below shows it did not decide a second time.
        *texts = spyTexts(messages);
        return std::make_tuple(task.state, childWeights, finished.count() + canceled.count());
    };
    QStringList texts;
    const auto [state, childWeights, ends] = run(&texts);
    QCOMPARE(ends, 1);
    QCOMPARE(childWeights.size(), weights.size());
    for (int i = 0; i < weights.size(); ++i)
        QVERIFY2(qAbs(childWeights.at(i) - weights.at(i)) < 1e-9, qPrintable(QString::number(i)));
    // The first message is the task's own title, whatever the outcome.
    QCOMPARE(texts.first(), QStringLiteral("Download / check product ini"));
    // The packed ini is fetched only when no ini was left over, even a tampered one. The signature
    // is fetched only when no signature was left and the packed step succeeded.
    QCOMPARE(m_server.requestCount(urlPath(name + "._lzma2_")) > 0,
             !leftovers.contains("ini") && !leftovers.contains("tampered ini"));
    QCOMPARE(m_server.requestCount(urlPath(name + ".sig")) > 0,
             !leftovers.contains("sig") && !leftovers.contains("short sig") && !packedFails);
    // Refused for its size: no second attempt.
    if (badAnswer.startsWith(QLatin1String("endless")) || badAnswer == QLatin1String("big sig")) {
        const QString refused = name + (badAnswer == QLatin1String("endless packed") ? "._lzma2_" : ".sig");
        QCOMPARE(m_server.requestCount(urlPath(refused)), 1);
        QVERIFY(!QFileInfo::exists(temp.filePath(refused)));
    }
    if (ok) {
        QCOMPARE(state, TaskSpecification::Finished);
        QCOMPARE(readTestFile(ini), iniText(clientUpdate));
        return;
    }
    QCOMPARE(state, TaskSpecification::Failed);
    // The keywords "sig" and "unpack" expand to full messages; any other text has its placeholder
    // filled with either the packed path or the ini name.
    for (const QString &expected : failureTexts) {
        QString text = expected;
        if (expected == QLatin1String("sig"))
            text = QStringLiteral("Signature check failed for %1").arg(ini);
        else if (expected == QLatin1String("unpack"))
            text = QStringLiteral("Could not unpack '%1' to '%2'").arg(ini + "._lzma2_", ini);
        else if (expected.contains(QLatin1String("%2")))
            text = expected.arg(ini + "._lzma2_");
        else if (expected.contains(QLatin1String("%1")))
            text = expected.arg(name);
        QVERIFY2(texts.contains(text), qPrintable(texts.join(QLatin1Char('|'))));
    }
    // A refused signature leaves the verified-later ini behind; it is checked again when reused.
    if (badAnswer != QLatin1String("missing") && !badAnswer.endsWith(QLatin1String("sig"))) {
        // A failed unpack or check leaves nothing that would fail the next run the same way.
        QCOMPARE(QDir(temp.path()).entryList(QDir::Files), QStringList());
    }

    // The next run fetches everything again and recovers once the server is right.
    m_server.removeBody(urlPath(name + "._lzma2_"));
    // With real bodies restored and faults cleared, the second run must succeed, even from
    // whatever the first run left in the temporary directory.
    m_server.removeBody(urlPath(name + ".sig"));
    m_server.clearFaults();
    const auto [again, againWeights, againEnds] = run(&texts);
    Q_UNUSED(againWeights);
    QCOMPARE(againEnds, 1);
    QCOMPARE(again, TaskSpecification::Finished);
    QCOMPARE(readTestFile(ini), iniText(clientUpdate));
}

QTEST_GUILESS_MAIN(TestIniDownload)
#include "tst_inidownload.moc"
