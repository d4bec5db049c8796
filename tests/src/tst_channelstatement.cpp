// Tests the signed channel statement and the downgrade refusal against a real local version server.
#include "channelstatement.h"
#include "configuration.h"
#include "crypto.h"
#include "releasetoolrun.h"
#include "spytexts.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testkeys.h"
#include "updatechecker.h"
#include "updatehistory.h"
#include "updateserverclient.h"

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Seconds in one day, used to place statement made times relative to now.
const qint64 kDay = 86400;

} // namespace

class TestChannelStatement : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void statementForms_data();
    void statementForms();
    void versionQuery_data();
    void versionQuery();
    void historyKeepsTheHighest();
    void refreshResignsTheAnswerInPlace();

private:
    // Publishes "stable" (and "beta") through the tool into dir, signed with key made at made.
    bool publish(const QString &dir, int stable, const QString &key, qint64 made, int validDays = 7,
                 const QString &secondKey = QString());

    // Temporary home of the second publisher key made in initTestCase.
    QTemporaryDir m_dir;
    TestHttpServer m_server;
    // Path of a key other than the publisher's, for the wrong-key and two-key rows.
    QString m_otherKey;
};

void TestChannelStatement::initTestCase()
{
    // Every test publishes signed statements, so without a signing key none can run.
    if (!TestKeys::canSign())
        QSKIP("this build compiles in the publisher's key; no private key to sign with");
    // No registerCrypto() here: the version query runs before the engine registers anything.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    QVERIFY(m_server.start());
    m_server.useAsUpdateServer();
    // The version server lives under the local server's root as "/mv3-client-2", so files
    // published into the root directory are what the client fetches.
    QCOMPARE(QString::fromStdString(versionServerUrl()), m_server.baseUrl() + QStringLiteral("/mv3-client-2"));
    QCOMPARE(ReleaseToolRun::run(
                 {QStringLiteral("keygen"), QStringLiteral("--out"), m_dir.filePath(QStringLiteral("other"))})
                 .exitCode,
             0);
    m_otherKey = m_dir.filePath(QStringLiteral("other/publisher.key"));
    // Forced on for every test; cleanupTestCase restores the build's default.
    Configuration::s_requireChannelStatement = true;
}

void TestChannelStatement::cleanupTestCase()
{
    Configuration::s_requireChannelStatement = MV3_CHANNEL_STATEMENT;
}

// The beta channel is always published as version 50, so the beta row expects 50.
bool TestChannelStatement::publish(const QString &dir, int stable, const QString &key, qint64 made, int validDays,
                                   const QString &secondKey)
{
    QStringList args{QStringLiteral("channels"),
                     QStringLiteral("--stable"),
                     QString::number(stable),
                     QStringLiteral("--beta"),
                     QStringLiteral("50"),
                     QStringLiteral("--key"),
                     key,
                     QStringLiteral("--made"),
                     QString::number(made),
                     QStringLiteral("--valid-days"),
                     QString::number(validDays),
                     QStringLiteral("--out"),
                     dir};
    // A second --key makes the tool sign with both keys, as the two-keys row needs.
    if (!secondKey.isEmpty())
        args << QStringLiteral("--key") << secondKey;
    const ReleaseToolRun r = ReleaseToolRun::run(args);
    // Shows the tool's stderr so a failing publish explains itself.
    if (r.exitCode != 0)
        qWarning() << r.err;
    return r.exitCode == 0;
}

void TestChannelStatement::statementForms_data()
{
    // A code naming the edit statementForms applies to the published statement; empty leaves it as
    // written.
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<int>("verdict");
    // Edits that break the text layout are Malformed; edits that keep the layout but alter signed
    // bytes or the signature are BadSignature.
    QTest::newRow("as written") << QByteArray() << int(ChannelStatement::Valid);
    QTest::newRow("upper-case hex") << QByteArray("upper") << int(ChannelStatement::Malformed);
    QTest::newRow("extra line") << QByteArray("extra") << int(ChannelStatement::Malformed);
    QTest::newRow("no final newline") << QByteArray("chop") << int(ChannelStatement::Malformed);
    QTest::newRow("signed times changed") << QByteArray("later") << int(ChannelStatement::BadSignature);
    QTest::newRow("signature cut") << QByteArray("cut") << int(ChannelStatement::BadSignature);
    QTest::newRow("leading zero in a time") << QByteArray("zero") << int(ChannelStatement::Malformed);
}

void TestChannelStatement::statementForms()
{
    QFETCH(QByteArray, change);
    QFETCH(int, verdict);
    QTemporaryDir dir;
    // Used both as the made time and as the check time, so the untouched statement is fresh.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(publish(dir.path(), 42, TestKeys::privateKey(), now));
    const QByteArray answer = readTestFile(dir.filePath(QStringLiteral("mv3-client-2")));
    QByteArray statement = readTestFile(dir.filePath(QStringLiteral("mv3-client-2.statement")));
    // The statement repeats the answer file as hex, so it is bound to those exact bytes.
    QVERIFY(statement.startsWith("mv3 channel statement 1\nanswer: " + answer.toHex() + "\nmade: "));
    // "upper" requires lower-case hex, "extra" adds an unknown line, "chop" drops the final
    // newline, "later" moves made by one second, "cut" removes the two characters before the last
    // one (keeping the final newline), "zero" puts a leading zero in the made time.
    if (change == "upper")
        statement.replace("answer: " + answer.toHex(), "answer: " + answer.toHex().toUpper());
    else if (change == "extra")
        statement.append("note: x\n");
    else if (change == "chop")
        statement.chop(1);
    else if (change == "later")
        statement.replace("made: " + QByteArray::number(now), "made: " + QByteArray::number(now + 1));
    else if (change == "cut")
        statement.replace(statement.size() - 3, 2, "");
    else if (change == "zero")
        statement.replace("made: ", "made: 0");
    ChannelStatement parsed;
    // The third argument is the time the statement is checked at.
    QCOMPARE(int(parsed.check(statement, answer, now, 0)), verdict);
}

void TestChannelStatement::versionQuery_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("channel");
    // Installed before: "<channel>=<version>" and the last channel, or empty.
    QTest::addColumn<QString>("history");
    // Expected m_version; compared only on rows with no refusal.
    QTest::addColumn<int>("version");
    // Text that the fatalError message must contain; empty means the configuration must become
    // ready.
    QTest::addColumn<QString>("refusal");

    QTest::newRow("valid statement") << "valid"
                                     << "stable" << QString() << 42 << QString();
    // Made 8 days ago with the default 7-day validity, so it expired a day ago.
    QTest::newRow("expired statement") << "expired"
                                       << "stable" << QString() << 0
                                       << "The version server's channel statement expired on";
    // Made 7 days and 60 seconds ago: expired for only a minute and still accepted.
    QTest::newRow("expired within the clock skew") << "skew"
                                                   << "stable" << QString() << 42 << QString();
    QTest::newRow("statement for another answer")
        << "otheranswer"
        << "stable" << QString() << 0 << "The version server's answer is not the one its channel statement signs.";
    QTest::newRow("statement signed with another key")
        << "otherkey"
        << "stable" << QString() << 0
        << "The version server's channel statement is not signed with the publisher's key.";
    // While the publisher key changes, one of two signatures is enough.
    QTest::newRow("signed with another key and the publisher's") << "twokeys"
                                                                 << "stable" << QString() << 42 << QString();
    // The statement was made 2 days ago, but one made a day ago is already recorded as seen.
    QTest::newRow("replayed older statement") << "replay"
                                              << "stable" << QString() << 0 << "before the one already seen from";
    QTest::newRow("no statement") << "nostatement"
                                  << "stable" << QString() << 0 << "The version server sent no channel statement.";
    QTest::newRow("garbage statement") << "garbage"
                                       << "stable" << QString() << 0
                                       << "The version server's channel statement is malformed.";
    // The server streams without end; "endless" hits the statement and "endlessanswer" the answer,
    // and both must be refused as cut off.
    QTest::newRow("endless statement") << "endless"
                                       << "stable" << QString() << 0 << "it was cut off.";
    QTest::newRow("endless version answer") << "endlessanswer"
                                            << "stable" << QString() << 0 << "it was cut off.";
    // Refused only because the last channel installed was stable as well.
    QTest::newRow("downgrade on the same channel")
        << "valid"
        << "stable"
        << "stable=43,last=stable" << 0
        << "The update server offers version 42 on the stable channel, below version 43 installed before.";
    // After a switch to beta, 42 is allowed even though stable had 43.
    QTest::newRow("downgrade after a channel switch") << "valid"
                                                      << "stable"
                                                      << "stable=43,last=beta" << 42 << QString();
    // An equal version is not a downgrade.
    QTest::newRow("same version again") << "valid"
                                        << "stable"
                                        << "stable=42,last=stable" << 42 << QString();
    // History is kept per channel: beta has no record, so 50 passes despite stable's 43.
    QTest::newRow("beta ahead of what stable had") << "valid"
                                                   << "beta"
                                                   << "stable=43,last=stable" << 50 << QString();
    // A version named on the command line is taken as given, even below what stable had.
    QTest::newRow("downgrade named on the command line") << "named"
                                                         << "stable"
                                                         << "stable=43,last=stable" << 41 << QString();
    // With the option off the updater behaves as it always did.
    QTest::newRow("option off: no statement") << "off:nostatement"
                                              << "stable" << QString() << 42 << QString();
    QTest::newRow("option off: downgrade") << "off:valid"
                                           << "stable"
                                           << "stable=43,last=stable" << 42 << QString();
}

void TestChannelStatement::versionQuery()
{
    QFETCH(QString, setup);
    QFETCH(QString, channel);
    QFETCH(QString, history);
    QFETCH(int, version);
    QFETCH(QString, refusal);

    // A fresh config dir per row keeps one row's history out of the next.
    QTemporaryDir config, served;
    qputenv("MV3_CONFIG_DIR", config.path().toUtf8());
    if (channel == QLatin1String("beta"))
        QVERIFY(writeTestFile(config.filePath(QStringLiteral("update.ini")), "[Channel]\nbeta=true\n"));
    // Entries other than "last" are recorded first; for "stable=43,last=beta" that records stable
    // 43, then below beta is recorded at its highest (0), which makes beta the last channel.
    for (const QString &entry : history.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        const QString value = entry.section(QLatin1Char('='), 1);
        if (name != QLatin1String("last"))
            QVERIFY(UpdateHistory::recordInstalled(name, value.toUInt()));
    }
    if (history.contains(QLatin1String("last="))) {
        const QString last = history.section(QStringLiteral("last="), 1);
        QVERIFY(UpdateHistory::recordInstalled(last, UpdateHistory::highestInstalled(last)));
    }

    // The "off:" prefix is stripped so the rest of the setup runs as in the matching row with the
    // option on.
    const bool off = setup.startsWith(QLatin1String("off:"));
    if (off)
        setup = setup.mid(4);
    Configuration::s_requireChannelStatement = !off;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString dir = served.path();
    const QString statementPath = dir + QStringLiteral("/mv3-client-2.statement");
    // The server is shared by all rows, so faults and request counts from the previous row are
    // cleared.
    m_server.clearFaults();
    m_server.resetCounts();
    m_server.setRoot(dir);
    if (setup == QLatin1String("expired")) {
        QVERIFY(publish(dir, 42, TestKeys::privateKey(), now - 8 * kDay));
    } else if (setup == QLatin1String("skew")) {
        QVERIFY(publish(dir, 42, TestKeys::privateKey(), now - 7 * kDay - 60));
    } else if (setup == QLatin1String("otheranswer")) {
        QVERIFY(publish(dir, 42, TestKeys::privateKey(), now));
        // Rewrites the answer with stable 40 and no key, so the statement left from the first run
        // signs a different answer.
        QCOMPARE(ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--stable"), QStringLiteral("40"),
                                      QStringLiteral("--out"), dir})
                     .exitCode,
                 0);
    } else if (setup == QLatin1String("otherkey")) {
        QVERIFY(publish(dir, 42, m_otherKey, now));
    } else if (setup == QLatin1String("twokeys")) {
        // The statement carries the other key's signature first and the publisher's second.
        QVERIFY(publish(dir, 42, m_otherKey, now, 7, TestKeys::privateKey()));
    } else if (setup == QLatin1String("replay")) {
        QVERIFY(publish(dir, 42, TestKeys::privateKey(), now - 2 * kDay));
        QVERIFY(UpdateHistory::recordStatement(now - kDay));
    } else {
        QVERIFY(publish(dir, 42, TestKeys::privateKey(), now));
    }
    if (setup == QLatin1String("nostatement"))
        QVERIFY(QFile::remove(statementPath));
    // A hex field that is not hex and no made line.
    if (setup == QLatin1String("garbage"))
        QVERIFY(writeTestFile(statementPath, "mv3 channel statement 1\nanswer: zz\n"));
    if (setup.startsWith(QLatin1String("endless"))) {
        TestHttpServer::Fault endless;
        endless.endless = true;
        m_server.setFault(setup == QLatin1String("endless") ? QStringLiteral("/mv3-client-2.statement")
                                                            : QStringLiteral("/mv3-client-2"),
                          endless);
    }
    // Read before the query so the check at the end can see whether it moved forward.
    const qint64 seenBefore = UpdateHistory::newestStatement();

    Configuration configuration;
    QSignalSpy ready(&configuration, &Configuration::ready);
    QSignalSpy fatal(&configuration, &Configuration::fatalError);
    QStringList arguments{QStringLiteral("update")};
    if (setup == QLatin1String("named"))
        arguments << QStringLiteral("client_linux_amd64") << QStringLiteral("41");
    QVERIFY(configuration.parseCommandLineOptions(arguments));
    // Without a named version the query is asynchronous; wait up to 20 s for exactly one of the
    // two signals.
    if (setup != QLatin1String("named"))
        QTRY_COMPARE_WITH_TIMEOUT(ready.count() + fatal.count(), 1, 20000);
    // Set back at once so an "off" row cannot leave the option off for later rows.
    Configuration::s_requireChannelStatement = true;

    if (refusal.isEmpty()) {
        QVERIFY2(fatal.isEmpty(), fatal.isEmpty() ? "" : qPrintable(fatal.first().first().toString()));
        QVERIFY(configuration.m_ready);
        QCOMPARE(configuration.m_version, version);
    } else {
        QCOMPARE(fatal.count(), 1);
        QVERIFY2(fatal.first().first().toString().contains(refusal), qPrintable(fatal.first().first().toString()));
        QVERIFY(!configuration.m_ready);
        QCOMPARE(ready.count(), 0);
    }
    // Only a statement that verified moves the newest seen forward, even when the version it
    // names is then refused as a downgrade.
    const bool accepted = !off && setup != QLatin1String("named") &&
                          (refusal.isEmpty() || refusal.startsWith(QLatin1String("The update server offers")));
    QCOMPARE(UpdateHistory::newestStatement() > seenBefore, accepted && seenBefore < now);
    // Nothing but the version server's two files was asked for.
    QCOMPARE(m_server.totalRequestCount(), m_server.requestCount(QStringLiteral("/mv3-client-2")) +
                                               m_server.requestCount(QStringLiteral("/mv3-client-2.statement")));
    qunsetenv("MV3_CONFIG_DIR");
}

void TestChannelStatement::historyKeepsTheHighest()
{
    QTemporaryDir config;
    // A folder that does not exist yet, so recording must create it.
    qputenv("MV3_CONFIG_DIR", (config.path() + QStringLiteral("/not/yet")).toUtf8());
    quint32 highest = 1;
    // With no history any version may install, and the highest is reported as 0, overwriting the 1
    // to prove it was written.
    QVERIFY(UpdateHistory::mayInstall(QStringLiteral("stable"), 5, &highest));
    QCOMPARE(highest, 0u);
    QVERIFY(UpdateHistory::recordInstalled(QStringLiteral("stable"), 7));
    // Recording 6 after 7 keeps 7 as the highest.
    QVERIFY(UpdateHistory::recordInstalled(QStringLiteral("stable"), 6));
    QCOMPARE(UpdateHistory::highestInstalled(QStringLiteral("stable")), 7u);
    QVERIFY(!UpdateHistory::mayInstall(QStringLiteral("stable"), 6, &highest));
    QCOMPARE(highest, 7u);
    // Recording on beta makes beta the last channel, after which stable 6 may install again.
    QVERIFY(UpdateHistory::recordInstalled(QStringLiteral("beta"), 3));
    QCOMPARE(UpdateHistory::lastChannel(), QStringLiteral("beta"));
    QVERIFY(UpdateHistory::mayInstall(QStringLiteral("stable"), 6, &highest));
    QVERIFY(UpdateHistory::recordStatement(100));
    // The newest statement time only moves forward: 50 after 100 leaves 100.
    QVERIFY(UpdateHistory::recordStatement(50));
    QCOMPARE(UpdateHistory::newestStatement(), qint64(100));
    qunsetenv("MV3_CONFIG_DIR");
}

void TestChannelStatement::refreshResignsTheAnswerInPlace()
{
    QTemporaryDir dir;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Made 6 days ago, so only one day of the 7-day validity is left.
    QVERIFY(publish(dir.path(), 42, TestKeys::privateKey(), now - 6 * kDay));
    const QByteArray answer = readTestFile(dir.filePath(QStringLiteral("mv3-client-2")));
    QCOMPARE(ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--refresh"), QStringLiteral("--key"),
                                  TestKeys::privateKey(), QStringLiteral("--out"), dir.path()})
                 .exitCode,
             0);
    // A refresh re-signs without touching the answer bytes.
    QCOMPARE(readTestFile(dir.filePath(QStringLiteral("mv3-client-2"))), answer);
    ChannelStatement statement;
    // Checked 6 days from now, past the old expiry at now + 1 day, so it passes only because the
    // refresh set a new made time.
    QCOMPARE(statement.check(readTestFile(dir.filePath(QStringLiteral("mv3-client-2.statement"))), answer,
                             now + 6 * kDay, now - 6 * kDay),
             ChannelStatement::Valid);
    QVERIFY(statement.m_made >= now);
    QCOMPARE(statement.m_expires, statement.m_made + 7 * kDay);
    // A refresh needs a key and takes no channels.
    const ReleaseToolRun noKey = ReleaseToolRun::run(
        {QStringLiteral("channels"), QStringLiteral("--refresh"), QStringLiteral("--out"), dir.path()});
    // A refresh needs a key and rejects channel options such as --stable.
    QVERIFY(noKey.exitCode != 0);
    QVERIFY2(noKey.err.contains("no key"), noKey.err.constData());
    QVERIFY(ReleaseToolRun::run({QStringLiteral("channels"), QStringLiteral("--refresh"), QStringLiteral("--stable"),
                                 QStringLiteral("3"), QStringLiteral("--key"), TestKeys::privateKey(),
                                 QStringLiteral("--out"), dir.path()})
                .exitCode != 0);
}

QTEST_GUILESS_MAIN(TestChannelStatement)
#include "tst_channelstatement.moc"
