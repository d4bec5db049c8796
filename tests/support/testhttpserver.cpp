// Defines TestHttpServer and its per-connection responder.
#include "testhttpserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {

// The largest piece pump() writes at once; a file answer reads this much from disk per step.
const qint64 kChunk = 64 * 1024;
// Keep at most this much queued in the socket so big files stream instead of piling up in memory.
const qint64 kHighWater = 256 * 1024;
// The drip timer period. Each tick adds rate × 100 / 1000 bytes of budget, at least 1, so 50
// bytes/s gives 5 per tick and any rate below 10 bytes/s still sends about 10.
const int kDripTickMs = 100;

// Only the words after the status code; any code not listed here gets the placeholder "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Value of the first header of that name (case-insensitive), trimmed; empty when absent.
QByteArray headerValue(const QByteArray &headers, const QByteArray &name)
{
    // Request lines end in \r\n; splitting on \n leaves the \r, which trimmed() removes from the
    // value.
    const QList<QByteArray> lines = headers.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray httpDate(const QDateTime &time)
{
    // The C locale keeps day and month names in English, as HTTP dates need, whatever the system
    // locale is.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

} // namespace

// The requests of one connection and their answers; deletes itself when the connection ends.
class TestHttpConnection : public QObject
{
public:
    // Parented to the server, so connections still open go away with it; the socket in turn is
    // parented to this connection.
    TestHttpConnection(TestHttpServer *server, QTcpSocket *socket) : QObject(server), m_server(server), m_socket(socket)
    {
        socket->setParent(this);
        // As static servers do on kept connections: the tail of one answer must not wait for the
        // client's delayed acknowledgement before the next request can come.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // bytesWritten resumes pump() as the socket drains below kHighWater; disconnected tears
        // the connection down whichever side closed.
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { finish(); });
        m_drip.setInterval(kDripTickMs);
        connect(&m_drip, &QTimer::timeout, this, [this] {
            // pump() subtracts only what it actually writes, so unspent budget carries over to
            // later ticks.
            m_dripBudget += std::max<qint64>(1, m_answer.fault.dripBytesPerSecond * kDripTickMs / 1000);
            pump();
        });
    }

private:
    void onReadyRead()
    {
        // The data is read even when it will be dropped, so the socket's buffer does not keep
        // growing.
        const QByteArray data = m_socket->readAll();
        // Without keep-alive there is one request per connection; anything after it is ignored.
        if (m_started && !m_server->m_keepAlive)
            return;
        m_request += data;
        // While an answer is still going out, further bytes such as a pipelined next request only
        // accumulate in m_request; nextRequest() parses them later.
        if (!m_started)
            takeRequest();
    }

    void takeRequest()
    {
        const int end = m_request.indexOf("\r\n\r\n");
        // Without a full header block, this waits for more data, but a client that sends over 64
        // KiB without one is dropped.
        if (end < 0) {
            if (m_request.size() > 64 * 1024)
                m_socket->abort();
            return;
        }
        m_started = true;
        const QByteArray headers = m_request.left(end + 4);
        // Only the header block is consumed; bytes after it stay as the start of the next request.
        m_request.remove(0, end + 4);
        const QList<QByteArray> line = headers.left(headers.indexOf("\r\n")).split(' ');
        // The path is the request target without its query, percent-decoded, so "GET /a%20b?x=1
        // HTTP/1.1" gives "/a b". A request line with fewer than two words leaves m_path as it
        // was.
        if (line.size() >= 2)
            m_path = QUrl::fromPercentEncoding(line.at(1).split('?').first());
        // answerFor() counts the request and picks its fault before anything is sent.
        m_answer = m_server->answerFor(m_path, headers);
        m_isHead = line.value(0) == "HEAD";
        // Only a whole, unfaulted answer of known length leaves the connection open for the next
        // request; a fault keeps its close, so fault tests see what they always saw.
        m_keepOpen = m_server->m_keepAlive && !m_answer.faultActive && line.value(2).trimmed() == "HTTP/1.1" &&
                     headerValue(headers, "Connection").toLower() != "close";
        // A delayed answer is started later by the timer; nothing, not even the headers, is
        // written before then.
        if (m_answer.faultActive && m_answer.fault.delayMs > 0)
            QTimer::singleShot(m_answer.fault.delayMs, this, [this] { respond(); });
        else
            respond();
    }

    // The answer went out whole on a connection that stays open: the next request may follow.
    void nextRequest()
    {
        // Resets everything tied to the last answer but keeps m_request, which may already hold
        // the next request; takeRequest() then either answers it or waits for readyRead.
        m_file.close();
        m_answer = TestHttpServer::Answer();
        m_started = false;
        m_isHead = false;
        m_limit = 0;
        m_sent = 0;
        takeRequest();
    }

    void respond()
    {
        if (!m_answer.filePath.isEmpty()) {
            m_file.setFileName(m_answer.filePath);
            // An unreadable file becomes a 403 with a text body before the head is built, so
            // status, length and body agree.
            if (!m_file.open(QIODevice::ReadOnly)) {
                m_answer.status = 403;
                m_answer.filePath.clear();
                m_answer.body = "cannot open\n";
                m_answer.size = m_answer.body.size();
                m_answer.offset = 0;
                m_answer.length = m_answer.size;
                m_answer.extraHeaders.clear();
            }
        }
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(m_answer.status) + ' ' + reasonPhrase(m_answer.status) + "\r\n";
        if (!m_answer.location.isEmpty())
            head += "Location: " + m_answer.location.toUtf8() + "\r\n";
        const bool endless = m_answer.faultActive && m_answer.fault.endless;
        // An answer without an active fault always carries Content-Length; one with an active
        // fault carries it unless the fault omits it or is endless.
        if ((!m_answer.fault.omitContentLength && !endless) || !m_answer.faultActive)
            head += "Content-Length: " + QByteArray::number(m_answer.length) + "\r\n";
        head += m_answer.extraHeaders;
        // A kept connection gets no Connection header, since HTTP/1.1 connections stay open by
        // default.
        head += m_keepOpen ? "Content-Type: application/octet-stream\r\n\r\n"
                           : "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        m_socket->write(head);
        // A body answer needs no seek, because pump() takes it from the offset with mid().
        if (m_file.isOpen() && m_answer.offset > 0)
            m_file.seek(m_answer.offset);

        // A HEAD gets the same headers, Content-Length included, but no body.
        m_limit = m_isHead ? 0 : m_answer.length;
        if (m_answer.faultActive) {
            // The limit is the smallest of the entity length and the cutoffs, so length 1000 with
            // stallAfterBytes 300 and closeAfterBytes 500 gives 300.
            if (m_answer.fault.stallAfterBytes >= 0)
                m_limit = std::min(m_limit, m_answer.fault.stallAfterBytes);
            if (m_answer.fault.closeAfterBytes >= 0)
                m_limit = std::min(m_limit, m_answer.fault.closeAfterBytes);
            if (m_answer.fault.dripBytesPerSecond > 0)
                m_drip.start();
            // Endless lifts the limit after the cutoffs are applied, so an endless answer ignores
            // stallAfterBytes and closeAfterBytes.
            if (endless && !m_isHead)
                m_limit = std::numeric_limits<qint64>::max();
        }
        m_sending = true;
        pump();
    }

    bool dripping() const { return m_drip.isActive(); }

    void pump()
    {
        if (!m_sending || m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        // The loop stops at kHighWater queued bytes, and the bytesWritten signal calls pump()
        // again as the socket drains.
        while (m_sent < m_limit && m_socket->bytesToWrite() < kHighWater) {
            qint64 n = std::min(kChunk, m_limit - m_sent);
            if (dripping()) {
                n = std::min(n, m_dripBudget);
                // With the budget spent, the next drip tick refills it and calls pump().
                if (n <= 0)
                    return;
                m_dripBudget -= n;
            }
            QByteArray chunk;
            // Only an endless answer's limit reaches past the body, so only it gets filler.
            if (m_answer.offset + m_sent >= m_answer.size) {
                chunk = QByteArray(int(n), 'A'); // endless filler after the body
            } else if (m_file.isOpen()) {
                chunk = m_file.read(n);
                if (chunk.isEmpty()) {
                    m_socket->abort(); // file shrank under us
                    return;
                }
            } else {
                chunk = m_answer.body.mid(int(m_answer.offset + m_sent), int(n));
            }
            m_socket->write(chunk);
            m_sent += chunk.size();
            // Only body bytes are counted, never the head, both per path and in total.
            m_server->countSent(m_path, chunk.size());
        }
        // More is still to send, later, from bytesWritten or a drip tick.
        if (m_sent < m_limit)
            return;
        // A stall needs the limit to have been the stall cutoff, short of the entity's end, with
        // no close cutoff at or before it. With length 1000, stall 300 and close 200, the limit is
        // 200 and the connection closes; with stall 2000, the answer ends normally at 1000.
        const bool stall =
            m_answer.faultActive && m_answer.fault.stallAfterBytes >= 0 && m_sent == m_answer.fault.stallAfterBytes &&
            m_sent < m_answer.length &&
            !(m_answer.fault.closeAfterBytes >= 0 && m_answer.fault.closeAfterBytes <= m_answer.fault.stallAfterBytes);
        if (stall) {
            m_sending = false; // the client sees no more data and no end
            emit m_server->answerStalled(m_path);
            return;
        }
        m_sending = false;
        m_drip.stop();
        // disconnectFromHost() closes only once the queued bytes are written, so the tail still
        // reaches the client.
        if (m_keepOpen)
            nextRequest();
        else
            m_socket->disconnectFromHost();
    }

    void finish()
    {
        // This runs on a disconnect from either side and stops an answer that is still stalling or
        // dripping.
        m_sending = false;
        m_drip.stop();
        // A kept connection that is idle between requests has m_started false and closes without
        // connectionClosed.
        if (m_started)
            emit m_server->connectionClosed(m_path);
        // Deletion is deferred because this runs inside a signal of the socket this object owns.
        deleteLater();
    }

    TestHttpServer *m_server;
    QTcpSocket *m_socket;
    QByteArray m_request;
    QString m_path;
    bool m_started = false;
    bool m_isHead = false;
    bool m_keepOpen = false;
    bool m_sending = false;
    TestHttpServer::Answer m_answer;
    QFile m_file;
    // Body bytes the current answer may send, counted like m_sent from m_answer.offset; 0 for
    // HEAD.
    qint64 m_limit = 0;
    qint64 m_sent = 0;
    qint64 m_dripBudget = 0;
    QTimer m_drip;
};

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer() = default;

bool TestHttpServer::start(quint16 port)
{
    // Closing first lets start() be called again, for example with another port; connections
    // already accepted are not touched.
    if (m_server->isListening())
        m_server->close();
    return m_server->listen(QHostAddress::LocalHost, port);
}

void TestHttpServer::stop()
{
    // This only stops accepting; open connections carry on until they end.
    m_server->close();
}

quint16 TestHttpServer::port() const
{
    // 0 while not listening.
    return m_server->serverPort();
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QString TestHttpServer::updateImageUrl() const
{
    return baseUrl() + QStringLiteral("/updater-images/client/");
}

void TestHttpServer::useAsUpdateServer() const
{
    // The values are set in this process's environment, so only child processes started after this
    // call inherit them.
    qputenv("MV3_TEST_VERSION_QUERY_URL", (baseUrl() + QStringLiteral("/mv3-client-2")).toUtf8());
    qputenv("MV3_TEST_UPDATE_IMAGE_URL", updateImageUrl().toUtf8());
}

void TestHttpServer::setRoot(const QString &dir)
{
    // The root is canonical so answerFor() can compare it with resolved file paths; a folder that
    // does not exist gives an empty root, which serves no files.
    m_root = QFileInfo(dir).canonicalFilePath();
}

void TestHttpServer::setBody(const QString &path, const QByteArray &body)
{
    m_bodies.insert(path, body);
    // Each setBody moves the body's Last-Modified one second on, even when the bytes are
    // unchanged; removeBody keeps the count.
    ++m_generations[path];
}

void TestHttpServer::removeBody(const QString &path)
{
    m_bodies.remove(path);
}

void TestHttpServer::setFault(const QString &path, const Fault &fault)
{
    // Replaces any list the path had with this one fault, whereas addFault appends.
    m_faults.insert(path, {fault});
}

void TestHttpServer::addFault(const QString &path, const Fault &fault)
{
    m_faults[path].append(fault);
}

void TestHttpServer::clearFault(const QString &path)
{
    m_faults.remove(path);
}

void TestHttpServer::clearFaults()
{
    m_faults.clear();
}

int TestHttpServer::requestCount(const QString &path) const
{
    // 0 for a path never requested.
    return m_counts.value(path);
}

int TestHttpServer::totalRequestCount() const
{
    return m_total;
}

QByteArray TestHttpServer::lastRequestHeaders(const QString &path) const
{
    return m_lastHeaders.value(path);
}

qint64 TestHttpServer::bytesSent(const QString &path) const
{
    return m_sent.value(path);
}

qint64 TestHttpServer::totalBytesSent() const
{
    return m_totalSent;
}

void TestHttpServer::countSent(const QString &path, qint64 bytes)
{
    m_sent[path] += bytes;
    m_totalSent += bytes;
}

void TestHttpServer::resetCounts()
{
    // Bodies, faults, generations, root and keep-alive stay as they are.
    m_counts.clear();
    m_lastHeaders.clear();
    m_sent.clear();
    m_total = 0;
    m_totalSent = 0;
    m_connections = 0;
}

void TestHttpServer::setKeepAlive(bool on)
{
    m_keepAlive = on;
}

int TestHttpServer::connectionCount() const
{
    return m_connections;
}

QByteArray TestHttpServer::etagFor(const QString &path) const
{
    const auto body = m_bodies.constFind(path);
    // A body shadows a file at the same path; its ETag is the first 16 hex digits of its SHA-1,
    // quoted.
    if (body != m_bodies.constEnd())
        return '"' + QCryptographicHash::hash(*body, QCryptographicHash::Sha1).toHex().left(16) + '"';
    if (m_root.isEmpty() || !path.startsWith(QLatin1Char('/')))
        return QByteArray();
    const QFileInfo info(m_root + path);
    if (!info.isFile())
        return QByteArray();
    // A file's ETag is its modification time in milliseconds and its size, both in hex, so a
    // 4096-byte file's ETag ends in "-1000".
    return '"' + QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) + '-' +
           QByteArray::number(info.size(), 16) + '"';
}

void TestHttpServer::applyRange(Answer &answer, const QByteArray &headers, const QByteArray &etag,
                                const QByteArray &lastModified)
{
    answer.offset = 0;
    answer.length = answer.size;
    const Fault &fault = answer.fault;
    const bool active = answer.faultActive;
    if (!etag.isEmpty())
        answer.extraHeaders += "ETag: " + etag + "\r\n";
    if (!lastModified.isEmpty())
        answer.extraHeaders += "Last-Modified: " + lastModified + "\r\n";
    answer.extraHeaders += "Accept-Ranges: bytes\r\n";

    const QByteArray range = headerValue(headers, "Range");
    // A header not starting with "bytes=", several ranges, or a rangeAs200 fault all get the whole
    // body with 200.
    if (!range.startsWith("bytes=") || range.contains(',') || (active && fault.rangeAs200))
        return;
    const QByteArray ifRange = headerValue(headers, "If-Range");
    // If-Range is compared as an exact string with the ETag and the date; anything else gets the
    // whole body with 200.
    if (!ifRange.isEmpty() && ifRange != etag && ifRange != lastModified && !(active && fault.ignoreIfRange))
        return;
    const QList<QByteArray> ends = range.mid(6).split('-');
    bool firstOk = false;
    bool lastOk = true;
    qint64 first = ends.value(0).toLongLong(&firstOk);
    // An open end such as "bytes=100-" runs to the last byte.
    qint64 last = ends.value(1).isEmpty() ? answer.size - 1 : ends.value(1).toLongLong(&lastOk);
    // A suffix range like "bytes=-500" fails here because its empty start does not parse, so it
    // gets the whole body, as does "bytes=1-2-3".
    if (!firstOk || !lastOk || ends.size() != 2 || first < 0)
        return;
    if (first >= answer.size) {
        answer.extraHeaders += "Content-Range: bytes */" + QByteArray::number(answer.size) + "\r\n";
        answer.status = 416;
        answer.body.clear();
        answer.filePath.clear();
        answer.size = 0;
        answer.length = 0;
        return;
    }
    // A reversed range such as "bytes=50-10" is ignored, and the whole body goes out with 200.
    if (last < first)
        return;
    if (active)
        first = std::min(answer.size - 1, std::max<qint64>(0, first + fault.rangeShift));
    // The end is clamped to the last byte but never below the start. With size 100,
    // "bytes=10-99999" gives 10-99, and a start shifted past the requested end sends one byte.
    last = std::max(first, std::min(last, answer.size - 1));
    const qint64 total = active && fault.rangeTotal >= 0 ? fault.rangeTotal : answer.size;
    answer.status = 206;
    answer.offset = first;
    answer.length = last - first + 1;
    answer.extraHeaders += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                           QByteArray::number(total) + "\r\n";
}

void TestHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Every accepted connection is counted; each TestHttpConnection owns its socket and
        // deletes itself.
        ++m_connections;
        new TestHttpConnection(this, socket);
    }
}

TestHttpServer::Answer TestHttpServer::answerFor(const QString &path, const QByteArray &headers)
{
    // The count includes faulty requests, so skip and times count every request of the path.
    const int count = ++m_counts[path];
    ++m_total;
    m_lastHeaders.insert(path, headers);
    // Emitted before the answer is built or sent.
    emit requestReceived(path);

    Answer answer;
    for (const Fault &fault : m_faults.value(path)) {
        // The first listed fault whose window holds this request wins. Skip 2 with times 1 hits
        // only the third request; times -1 hits every request after the skipped ones.
        if (count > fault.skip && (fault.times < 0 || count <= fault.skip + fault.times)) {
            answer.fault = fault;
            answer.faultActive = true;
            break;
        }
    }

    auto setText = [&answer](int status, const QByteArray &text) {
        answer.status = status;
        answer.body = text;
        answer.size = text.size();
        answer.length = answer.size;
    };
    // Validators as a static server sends them: they change whenever the content does.
    auto validators = [&](const QDateTime &modified) {
        const bool none = answer.faultActive && answer.fault.noValidators;
        const bool noEtag = none || (answer.faultActive && answer.fault.lastModifiedOnly);
        applyRange(answer, headers, noEtag ? QByteArray() : etagFor(path), none ? QByteArray() : httpDate(modified));
    };

    // A redirect takes precedence over a fault status.
    if (answer.faultActive && !answer.fault.redirectTo.isEmpty()) {
        setText(302, "moved\n");
        answer.location = answer.fault.redirectTo;
        return answer;
    }
    // Status 0 or 200 serves the content normally, while the fault's other settings still apply.
    if (answer.faultActive && answer.fault.status != 0 && answer.fault.status != 200) {
        setText(answer.fault.status, reasonPhrase(answer.fault.status) + '\n');
        return answer;
    }

    const auto body = m_bodies.constFind(path);
    if (body != m_bodies.constEnd()) {
        setText(200, *body);
        // A body's Last-Modified depends only on its generation, not on the clock.
        validators(QDateTime::fromSecsSinceEpoch(1700000000 + m_generations.value(path), Qt::UTC));
        return answer;
    }
    if (!m_root.isEmpty() && path.startsWith(QLatin1Char('/'))) {
        // Resolve links and ".." first so nothing outside the root can be served.
        const QFileInfo info(m_root + path);
        const QString real = info.canonicalFilePath();
        // The prefix with its trailing slash refuses the root itself and any sibling folder whose
        // name starts with the root's; a missing file has an empty canonical path.
        if (!real.isEmpty() && real.startsWith(m_root + QLatin1Char('/')) && info.isFile()) {
            answer.filePath = real;
            // The file is opened only in respond(); if it has shrunk by then, pump() aborts the
            // connection.
            answer.size = info.size();
            validators(info.lastModified());
            return answer;
        }
    }
    // This is also reached for paths not starting with "/" and when no root is set.
    setText(404, "Not Found\n");
    return answer;
}
