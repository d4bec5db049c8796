// Tests the version query: Versions decoding and the answer UpdateChecker delivers for real server replies.
#include "configuration.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "updateserverclient.h"
#include "UpdateMessage.pb.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

using com::morvane::update::Versions;

// Partial serialization skips protobuf's initialization check, so rows that leave a field unset
// still produce bytes for parseVersions to judge.
QByteArray serialized(const Versions &versions)
{
    const std::string bytes = versions.SerializePartialAsString();
    // QByteArray takes an int size; the bodies built here are a few dozen bytes, so the cast
    // cannot overflow.
    return QByteArray(bytes.data(), int(bytes.size()));
}

// A null text leaves version_string unset rather than empty, which is how the row for a channel
// without its string is built.
void addChannel(Versions &versions, const char *name, int number, const char *text)
{
    auto *channel = versions.add_channels();
    channel->set_name(name);
    channel->set_version_number(number);
    if (text)
        channel->set_version_string(text);
}

// The well-formed reference body for both data functions: licenseagreementid 3, then stable
// 41/"4.1" and beta 42/"4.2 beta", in that order.
QByteArray twoChannels()
{
    Versions versions;
    versions.set_licenseagreementid(3);
    addChannel(versions, "stable", 41, "4.1");
    addChannel(versions, "beta", 42, "4.2 beta");
    return serialized(versions);
}

} // namespace

class tst_UpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parseVersionsResults_data();
    void parseVersionsResults();
    void queryAnswers_data();
    void queryAnswers();

private:
    // One server for the whole class, started in initTestCase; each queryAnswers row replaces its
    // body and faults.
    TestHttpServer m_server;
};

void tst_UpdateChecker::initTestCase()
{
    // The plain version query, as it is without the channel-statement build option.
    Configuration::s_requireChannelStatement = false;
    // Without this registration QSignalSpy cannot store update_available's argument, and
    // value<UpdateVersions>() in queryAnswers would get nothing.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    QVERIFY(m_server.start());
    m_server.useAsUpdateServer();
    // Confirms the checker will query the path that queryAnswers serves its bodies under.
    QCOMPARE(QString::fromStdString(versionServerUrl()), m_server.baseUrl() + QStringLiteral("/mv3-client-2"));
}

// result is parseVersions' return code: 0 for bodies that decode, 2 for malformed ones, 1 only for
// null input. names keep body order and duplicates; entries read name=number/string and come out
// sorted by name, so beta precedes stable.
void tst_UpdateChecker::parseVersionsResults_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("two channels") << twoChannels() << 0 << QStringList{"stable", "beta"}
                                  << QStringList{"beta=42/4.2 beta", "stable=41/4.1"};
    // An empty QByteArray still hands over a non-null pointer, so this counts as malformed data
    // (2), not as null input (1).
    QTest::newRow("empty body") << QByteArray() << 2 << QStringList() << QStringList();
    {
        Versions versions;
        versions.set_licenseagreementid(1);
        // A message with an id and no channels is valid and yields empty lists.
        QTest::newRow("no channels") << serialized(versions) << 0 << QStringList() << QStringList();
    }
    {
        Versions versions;
        versions.set_licenseagreementid(1);
        addChannel(versions, "stable", 41, "4.1");
        addChannel(versions, "beta", 42, nullptr);
        // One bad channel fails the whole body, and nothing from the good stable channel may
        // remain in the result.
        QTest::newRow("one channel without its string") << serialized(versions) << 2 << QStringList() << QStringList();
    }
    {
        Versions versions;
        addChannel(versions, "stable", 41, "4.1");
        // Channels alone are not enough: without the id the body is rejected.
        QTest::newRow("licenseAgreementId missing") << serialized(versions) << 2 << QStringList() << QStringList();
    }
    {
        Versions versions;
        versions.set_licenseagreementid(1);
        addChannel(versions, "beta", 42, "first");
        addChannel(versions, "beta", 43, "second");
        // channelNames keeps both occurrences, but channelVersions keeps only the first,
        // 42/"first".
        QTest::newRow("repeated name, first wins")
            << serialized(versions) << 0 << QStringList{"beta", "beta"} << QStringList{"beta=42/first"};
    }
    // Field 9 (varint 5) as a newer server might add: skipped.
    QTest::newRow("unknown field") << twoChannels() + QByteArray("\x48\x05", 2) << 0 << QStringList{"stable", "beta"}
                                   << QStringList{"beta=42/4.2 beta", "stable=41/4.1"};
    // Cutting the reference body to 12 bytes ends it partway through the message, which must fail
    // rather than give a partial result.
    QTest::newRow("truncated") << twoChannels().left(12) << 2 << QStringList() << QStringList();
    // A channel whose length runs past the end of the body.
    QTest::newRow("length past end") << QByteArray("\x08\x01\x12\x7f\x0a\x01s", 7) << 2 << QStringList()
                                     << QStringList();
}

void tst_UpdateChecker::parseVersionsResults()
{
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(QStringList, names);
    QFETCH(QStringList, entries);

    VersionQueryResult parsed;
    // The lists are compared even when parsing fails, so a failed parse must leave both containers
    // of parsed empty.
    QCOMPARE(parseVersions(body.constData(), std::size_t(body.size()), parsed), result);
    QStringList gotNames;
    for (const std::string &name : parsed.channelNames)
        gotNames << QString::fromStdString(name);
    QStringList gotEntries;
    // Each entry is a name with a (number, string) pair, formatted the way the data rows write it.
    for (const auto &entry : parsed.channelVersions)
        gotEntries << QStringLiteral("%1=%2/%3")
                          .arg(QString::fromStdString(entry.first))
                          .arg(entry.second.first)
                          .arg(QString::fromStdString(entry.second.second));
    QCOMPARE(gotNames, names);
    QCOMPARE(gotEntries, entries);

    VersionQueryResult unused;
    // Checked on a fresh result in every row: a null pointer with length 0 returns 1, distinct
    // from 2 for bad data.
    QCOMPARE(parseVersions(nullptr, 0, unused), 1);
}

// status 0 means no fault is injected; expected holds the sorted name=number/string lines, or one
// line "refused: " plus the refusal text.
void tst_UpdateChecker::queryAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("two channels") << twoChannels() << 0 << QStringList{"beta=42/4.2 beta", "stable=41/4.1"};
    {
        Versions versions;
        versions.set_licenseagreementid(1);
        addChannel(versions, "stable", -1, "minus one");
        // The -1 stored in the protobuf field arrives as 4294967295, so the delivered number is
        // read as an unsigned 32-bit value.
        QTest::newRow("minus one as unsigned")
            << serialized(versions) << 0 << QStringList{"stable=4294967295/minus one"};
    }
    {
        Versions versions;
        versions.set_licenseagreementid(1);
        addChannel(versions, "beta", 42, "first");
        addChannel(versions, "beta", 43, "second");
        QTest::newRow("repeated beta") << serialized(versions) << 0 << QStringList{"beta=42/first"};
    }
    // An HTTP error still ends in update_available with an empty map, not in update_refused.
    QTest::newRow("404") << twoChannels() << 404 << QStringList();
    QTest::newRow("500") << twoChannels() << 500 << QStringList();
    // Non-protobuf text also gives an empty answer, not a refusal; the oversized row below appends
    // 3 << 20 = 3145728 zero bytes, far past the 65536-byte limit its expected text names.
    QTest::newRow("malformed") << QByteArray("<html>") << 0 << QStringList();
    // A server that sends far more than any Versions message is cut off, and says so.
    QTest::newRow("oversized")
        << twoChannels() + QByteArray(3 << 20, '\0') << 0
        << QStringList{QStringLiteral("refused: The answer from %1/mv3-client-2 is larger than 65536 bytes; it was "
                                      "cut off.")
                           .arg(m_server.baseUrl())};
}

void tst_UpdateChecker::queryAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QStringList, expected);

    const QString path = QStringLiteral("/mv3-client-2");
    // The server is shared across rows, so a 404 or 500 fault set by an earlier row must be
    // cleared first.
    m_server.clearFaults();
    m_server.setBody(path, body);
    if (status) {
        TestHttpServer::Fault fault;
        fault.status = status;
        m_server.setFault(path, fault);
    }

    // Created without a parent and never deleted here; the destroyed spy checks that it frees
    // itself on either outcome.
    UpdateChecker *checker = new UpdateChecker(nullptr);
    QSignalSpy answer(checker, &UpdateChecker::update_available);
    QSignalSpy refused(checker, &UpdateChecker::update_refused);
    QSignalSpy gone(checker, &QObject::destroyed);
    checker->start();
    // Exactly one of the two signals must fire, whatever the body or status.
    QTRY_COMPARE_WITH_TIMEOUT(answer.count() + refused.count(), 1, 30000);
    QStringList got;
    if (!refused.isEmpty()) {
        QCOMPARE(QStringList{QStringLiteral("refused: ") + refused.at(0).at(0).toString()}, expected);
        QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 1, 30000);
        return;
    }
    const UpdateVersions versions = answer.at(0).at(0).value<UpdateVersions>();
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
        got << it.key() + QLatin1Char('=') + it.value().first + QLatin1Char('/') + it.value().second;
    // Sorting makes the comparison independent of the map's iteration order.
    got.sort();
    QCOMPARE(got, expected);
    // The checker releases itself after answering.
    QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 1, 30000);
}

QTEST_GUILESS_MAIN(tst_UpdateChecker)
#include "tst_updatechecker.moc"
