// Tests the fault injection of the test HTTP server that the download and update tests rely on.
#include "spytexts.h"
#include "testevents.h"
#include "testfiles.h"
#include "testhttpserver.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Exercises a TestHttpServer through Qt's network client and a raw socket, checking served files
// and fixed bodies, confinement to the root, configured faults, stalls, fixed ports, byte ranges
// and keep-alive. Most slots share one server, temporary directory and QNetworkAccessManager,
// which initTestCase prepares before any other slot runs. The get helper sends one request, waits
// for it to finish and flattens status, body, error and selected headers into a Result for
// comparison. keepAlive and fixedPortWorks start servers of their own, and data-driven slots build
// their paths from the data tag so rows never share a body or fault.
struct Result {
    // Stays 0 when the reply carries no HTTP status attribute, because toInt on an invalid variant
    // gives 0.
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool hasLength = false;
    // Empty when the header is absent, as is contentRange below.
    QByteArray location;
    QByteArray contentRange;
};

} // namespace

class TestTestHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void servesRootAndBodies();
    void refusesPathsOutsideRoot();
    void faults_data();
    void faults();
    void faultAppliesOnlyToFirstTimes();
    void stallKeepsConnectionSilent();
    void fixedPortWorks();
    void rangeRequests_data();
    void rangeRequests();
    void keepAlive_data();
    void keepAlive();

private:
    // Blocks for at most timeoutMs; extra headers are set verbatim on the request.
    Result get(const QString &path, int timeoutMs = 30000, const QList<QPair<QByteArray, QByteArray>> &headers = {});

    QTemporaryDir m_dir;
    // Bodies and faults set by one slot stay in place for later slots, so each slot uses paths of
    // its own.
    TestHttpServer m_server;
    QNetworkAccessManager m_manager;
};

void TestTestHttpServer::initTestCase()
{
    QVERIFY(m_server.start());
    QVERIFY(m_server.port() != 0);
    QCOMPARE(m_server.baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(m_server.port()));
    // The space in the directory name checks that the server percent-decodes request paths, as in
    // the %20 request below.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("root/sub dir"))));
    QVERIFY(writeTestFile(m_dir.filePath(QStringLiteral("root/sub dir/file.bin")), testPattern(700000)));
    // Written beside the served root, so only path confinement keeps a request for /../secret from
    // reaching it.
    QVERIFY(writeTestFile(m_dir.filePath(QStringLiteral("secret")), "secret"));
    // Set after the files exist.
    m_server.setRoot(m_dir.filePath(QStringLiteral("root")));
}

Result TestTestHttpServer::get(const QString &path, int timeoutMs, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QNetworkRequest request(QUrl(m_server.baseUrl() + path));
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply *reply = m_manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The wait result is ignored: on timeout the reply is read as it stands, so status may be 0
    // and the body partial.
    finished.wait(timeoutMs);
    Result r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.error = reply->error();
    r.hasLength = reply->hasRawHeader("Content-Length");
    r.location = reply->rawHeader("Location");
    r.contentRange = reply->rawHeader("Content-Range");
    // The reply belongs to the caller; deleteLater frees it once control returns to the event
    // loop.
    reply->deleteLater();
    return r;
}

void TestTestHttpServer::servesRootAndBodies()
{
    // Clears earlier slots' requests so the total of 3 below counts only the file, /fixed and
    // /nothing, including the 404.
    m_server.resetCounts();
    const Result file = get(QStringLiteral("/sub%20dir/file.bin"));
    QCOMPARE(file.status, 200);
    QCOMPARE(file.body, testPattern(700000));
    QVERIFY(file.hasLength);
    // Counts are keyed by the decoded path, with a space instead of %20.
    QCOMPARE(m_server.requestCount(QStringLiteral("/sub dir/file.bin")), 1);

    m_server.setBody(QStringLiteral("/fixed"), "fixed answer");
    QCOMPARE(get(QStringLiteral("/fixed")).body, QByteArray("fixed answer"));
    QCOMPARE(get(QStringLiteral("/nothing")).status, 404);
    QCOMPARE(m_server.totalRequestCount(), 3);
    // The stored headers begin with the raw request line.
    QVERIFY(m_server.lastRequestHeaders(QStringLiteral("/fixed")).startsWith("GET /fixed HTTP/1.1\r\n"));
}

void TestTestHttpServer::refusesPathsOutsideRoot()
{
    // Raw socket: a client library would normalise the dots away.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    QVERIFY(socket.waitForConnected(2000));
    socket.write("GET /../secret HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray answer;
    // Ends when the server closes or the header block has arrived; readAll is appended inside the
    // condition so each poll keeps what it read.
    QTRY_VERIFY_WITH_TIMEOUT(
        socket.state() != QAbstractSocket::ConnectedState || (answer += socket.readAll()).contains("\r\n\r\n"), 30000);
    // Picks up bytes that arrived after the condition last held.
    answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
}

void TestTestHttpServer::faults_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("redirect");
    // -1 means the body is not cut; in the expectation columns, -1 for expectBodySize means the
    // body is not compared and 0 for status means no override.
    QTest::addColumn<qint64>("closeAfter");
    QTest::addColumn<bool>("omitLength");
    QTest::addColumn<int>("drip");
    QTest::addColumn<int>("expectStatus");
    QTest::addColumn<int>("expectBodySize");
    QTest::addColumn<bool>("expectError");

    QTest::newRow("404") << 404 << QString() << qint64(-1) << false << 0 << 404 << -1 << true;
    QTest::newRow("500") << 500 << QString() << qint64(-1) << false << 0 << 500 << -1 << true;
    QTest::newRow("redirect") << 0 << QStringLiteral("/other") << qint64(-1) << false << 0 << 302 << -1 << false;
    // With Content-Length announced, 1000 of 5000 bytes is a truncated reply and an error.
    QTest::newRow("close mid-body") << 0 << QString() << qint64(1000) << false << 0 << 200 << 1000 << true;
    QTest::newRow("no Content-Length") << 0 << QString() << qint64(-1) << true << 0 << 200 << 5000 << false;
    // Without Content-Length the close marks the end of the body, so the same 1000 bytes arrive
    // without error.
    QTest::newRow("no Content-Length, closed early")
        << 0 << QString() << qint64(1000) << true << 0 << 200 << 1000 << false;
    QTest::newRow("drip") << 0 << QString() << qint64(-1) << false << 20000 << 200 << 5000 << false;
}

void TestTestHttpServer::faults()
{
    QFETCH(int, status);
    QFETCH(QString, redirect);
    QFETCH(qint64, closeAfter);
    QFETCH(bool, omitLength);
    QFETCH(int, drip);
    QFETCH(int, expectStatus);
    QFETCH(int, expectBodySize);
    QFETCH(bool, expectError);

    // The data tag makes the path unique per row, so one row's fault cannot affect another.
    const QString path = QStringLiteral("/f-%1").arg(QTest::currentDataTag());
    m_server.setBody(path, testPattern(5000, 3));
    TestHttpServer::Fault f;
    f.status = status;
    f.redirectTo = redirect;
    f.closeAfterBytes = closeAfter;
    f.omitContentLength = omitLength;
    f.dripBytesPerSecond = drip;
    m_server.setFault(path, f);

    QElapsedTimer clock;
    clock.start();
    const Result r = get(path);
    QCOMPARE(r.status, expectStatus);
    QCOMPARE(r.error != QNetworkReply::NoError, expectError);
    // Holds for every row, including error and redirect answers: only omitContentLength drops the
    // header.
    QCOMPARE(r.hasLength, !omitLength);
    if (expectBodySize >= 0)
        QCOMPARE(r.body, testPattern(5000, 3).left(expectBodySize));
    if (!redirect.isEmpty())
        QCOMPARE(r.location, redirect.toUtf8());
    if (drip)
        QVERIFY2(clock.elapsed() >= 150, "5000 bytes at 20000 B/s take about 250 ms");
}

void TestTestHttpServer::faultAppliesOnlyToFirstTimes()
{
    m_server.setBody(QStringLiteral("/twice"), "ok");
    TestHttpServer::Fault f;
    f.status = 404;
    // times=2 faults the first two requests, so the third gets the real body.
    f.times = 2;
    m_server.setFault(QStringLiteral("/twice"), f);
    QCOMPARE(get(QStringLiteral("/twice")).status, 404);
    QCOMPARE(get(QStringLiteral("/twice")).status, 404);
    QCOMPARE(get(QStringLiteral("/twice")).body, QByteArray("ok"));
    // Faulted requests are counted as well, giving 3.
    QCOMPARE(m_server.requestCount(QStringLiteral("/twice")), 3);
}

void TestTestHttpServer::stallKeepsConnectionSilent()
{
    m_server.setBody(QStringLiteral("/stall"), testPattern(100000));
    TestHttpServer::Fault f;
    // 4000 of the 100000 bytes are sent, then the answer neither continues nor closes.
    f.stallAfterBytes = 4000;
    m_server.setFault(QStringLiteral("/stall"), f);
    // Spies exist before the request so no early emission is missed.
    QSignalSpy stalled(&m_server, &TestHttpServer::answerStalled);
    QSignalSpy closed(&m_server, &TestHttpServer::connectionClosed);
    QNetworkReply *reply = m_manager.get(QNetworkRequest(QUrl(m_server.baseUrl() + QStringLiteral("/stall"))));
    QVERIFY(stalled.wait(30000));
    QCOMPARE(stalled.takeFirst().at(0).toString(), QStringLiteral("/stall"));
    // Everything the server sent arrives; after that it neither sends nor closes.
    QTRY_COMPARE_WITH_TIMEOUT(reply->bytesAvailable(), qint64(4000), 30000);
    // A complete answer on another connection lets the loop deliver whatever else was on its way.
    m_server.setBody(QStringLiteral("/sentinel"), "s");
    QCOMPARE(get(QStringLiteral("/sentinel")).body, QByteArray("s"));
    // Only the sentinel's connection closes; the stalled one stays open.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 30000);
    // Flushes pending events so any late data for the stalled reply would already be counted
    // before the checks below.
    TestEvents::drainPosted();
    QVERIFY(reply->isRunning());
    QCOMPARE(reply->bytesAvailable(), qint64(4000));
    QCOMPARE(spyTexts(closed), QStringList{QStringLiteral("/sentinel")});

    // The client going away is seen by the server.
    reply->abort();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 2, 30000);
    QCOMPARE(closed.last().at(0).toString(), QStringLiteral("/stall"));
    reply->deleteLater();
}

void TestTestHttpServer::fixedPortWorks()
{
    // A server on port 0 picks a free port, which is then released for the fixed-port start.
    TestHttpServer probe;
    QVERIFY(probe.start());
    const quint16 port = probe.port();
    probe.stop();
    TestHttpServer fixed;
    QVERIFY(fixed.start(port));
    QCOMPARE(fixed.port(), port);
    fixed.setBody(QStringLiteral("/x"), "y");
    QNetworkReply *reply = m_manager.get(QNetworkRequest(QUrl(fixed.baseUrl() + QStringLiteral("/x"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QCOMPARE(reply->readAll(), QByteArray("y"));
    reply->deleteLater();
}

void TestTestHttpServer::rangeRequests_data()
{
    QTest::addColumn<QByteArray>("range");
    // "current" sends the server's ETag, "stale" a different one.
    QTest::addColumn<QString>("ifRange"); // "current", "stale" or none
    QTest::addColumn<bool>("rangeAs200");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("from");
    // from and length give the expected body slice and the expected bytesSent; the 416 row sends
    // no body, hence length 0.
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("contentRange");

    QTest::newRow("to the end") << QByteArray("bytes=100-") << QString() << false << 206 << 100 << 4900
                                << QByteArray("bytes 100-4999/5000");
    QTest::newRow("closed range") << QByteArray("bytes=100-199") << QString() << false << 206 << 100 << 100
                                  << QByteArray("bytes 100-199/5000");
    QTest::newRow("If-Range current") << QByteArray("bytes=4000-") << QStringLiteral("current") << false << 206 << 4000
                                      << 1000 << QByteArray("bytes 4000-4999/5000");
    QTest::newRow("If-Range stale: whole file")
        << QByteArray("bytes=4000-") << QStringLiteral("stale") << false << 200 << 0 << 5000 << QByteArray();
    QTest::newRow("beyond the end") << QByteArray("bytes=5000-") << QString() << false << 416 << 0 << 0
                                    << QByteArray("bytes */5000");
    QTest::newRow("server without ranges")
        << QByteArray("bytes=100-") << QString() << true << 200 << 0 << 5000 << QByteArray();
}

void TestTestHttpServer::rangeRequests()
{
    QFETCH(QByteArray, range);
    QFETCH(QString, ifRange);
    QFETCH(bool, rangeAs200);
    QFETCH(int, status);
    QFETCH(int, from);
    QFETCH(int, length);
    QFETCH(QByteArray, contentRange);

    const QString path = QStringLiteral("/r-%1").arg(QTest::currentDataTag());
    const QByteArray body = testPattern(5000, 4);
    m_server.setBody(path, body);
    const QByteArray etag = m_server.etagFor(path);
    // ETags are sent quoted, so the same bytes can be echoed in If-Range.
    QVERIFY(etag.startsWith('"') && etag.endsWith('"'));
    if (rangeAs200) {
        TestHttpServer::Fault f;
        f.rangeAs200 = true;
        m_server.setFault(path, f);
    }
    QList<QPair<QByteArray, QByteArray>> headers{{"Range", range}};
    if (ifRange == QLatin1String("current"))
        headers.append(qMakePair(QByteArray("If-Range"), etag));
    else if (ifRange == QLatin1String("stale"))
        headers.append(qMakePair(QByteArray("If-Range"), QByteArray("\"old\"")));
    // Reset just before the request whose bytesSent is compared below.
    m_server.resetCounts();
    const Result r = get(path, 30000, headers);
    QCOMPARE(r.status, status);
    QCOMPARE(r.contentRange, contentRange);
    if (status != 416)
        QCOMPARE(r.body, body.mid(from, length));
    // bytesSent covers body bytes only: 4900 for bytes=100-, 0 for the 416 answer.
    QCOMPARE(m_server.bytesSent(path), qint64(length));
    // A new body is a new version.
    m_server.setBody(path, testPattern(5000, 5));
    // Replacing the body must change the ETag so that an old If-Range turns stale.
    QVERIFY(m_server.etagFor(path) != etag);
}

// Expands to a main() that runs the slots under a QCoreApplication; the slot definitions below are
// already declared, so their position does not matter.
QTEST_GUILESS_MAIN(TestTestHttpServer)
void TestTestHttpServer::keepAlive_data()
{
    QTest::addColumn<bool>("on");
    QTest::addColumn<int>("faultyRequest"); // 0 = none
    // Expected number of connections the server accepted for the four requests.
    QTest::addColumn<int>("connections");

    // Without keep-alive each of the four requests opens a new connection.
    QTest::newRow("off: a connection per request") << false << 0 << 4;
    QTest::newRow("on: one connection") << true << 0 << 1;
    // A faulty answer says "Connection: close" and ends its connection; the requests after it
    // need a new one. (A 404, not a cut body: a client may silently resend a request whose kept
    // connection broke.)
    QTest::newRow("on: a fault still closes") << true << 2 << 2;
}

// The requests are sent one after another, each waiting to finish, so with keep-alive the client
// can reuse its idle connection instead of opening parallel ones.
void TestTestHttpServer::keepAlive()
{
    QFETCH(bool, on);
    QFETCH(int, faultyRequest);
    QFETCH(int, connections);

    // A server and a client of its own, so no connection outlives the test.
    TestHttpServer server;
    QVERIFY(server.start());
    server.setKeepAlive(on);
    QNetworkAccessManager manager;
    const QString path = QStringLiteral("/kept");
    // The body is the same for every request, so each good reply is compared against it in full.
    const QByteArray body = testPattern(300000, 5);
    server.setBody(path, body);
    if (faultyRequest > 0) {
        TestHttpServer::Fault f;
        f.status = 404;
        // skip lets that many requests pass before the fault applies: faultyRequest 2 gives skip
        // 1, so request 1 succeeds and request 2 gets the 404.
        f.skip = faultyRequest - 1;
        f.times = 1;
        server.setFault(path, f);
    }
    for (int i = 1; i <= 4; ++i) {
        QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(server.baseUrl() + path)));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
        if (i == faultyRequest) {
            QVERIFY(reply->error() != QNetworkReply::NoError);
        } else {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), body);
        }
        reply->deleteLater();
    }
    // The faulted request is counted too, so all four appear.
    QCOMPARE(server.requestCount(path), 4);
    // In the fault row, requests 1 and 2 share the first connection and 3 and 4 need a second,
    // giving 2.
    QCOMPARE(server.connectionCount(), connections);
}

#include "tst_testhttpserver.moc"
