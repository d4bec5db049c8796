// Declares TestHttpServer, an in-process HTTP/1.1 file server with per-path fault injection.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QTcpServer;

// Serves files below a root directory and fixed bodies on 127.0.0.1. Runs in the event loop of
// the thread that created it, so tests wait with QSignalSpy / QTRY_* instead of blocking calls.
// Every answer carries "Connection: close", one request per connection, unless keep-alive is on:
// then a whole answer without a fault leaves an HTTP/1.1 connection open for the next request, as
// static servers do, and faulty answers still close theirs. Files and bodies carry an
// ETag and a Last-Modified that change with their content, and single "Range: bytes=N-[M]"
// requests are answered with 206 unless If-Range names another version.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Fault {
        // Answer this status with a short text body instead of the file (0 = serve normally).
        int status = 0;
        // The fault applies to the first `times` requests of the path; -1 = to every request.
        int times = -1;
        // Answer 302 with this Location (absolute URL or path).
        QString redirectTo;
        // Send the headers and this many body bytes, then keep the connection open silently.
        qint64 stallAfterBytes = -1;
        // Send the headers and this many body bytes, then close the connection.
        qint64 closeAfterBytes = -1;
        // Send the body at about this rate (0 = as fast as the socket takes it).
        int dripBytesPerSecond = 0;
        // Leave out Content-Length; the end of the body is the end of the connection.
        bool omitContentLength = false;
        // Wait this long before sending anything.
        int delayMs = 0;
        // Without Content-Length, follow the body with filler bytes for as long as the client reads.
        bool endless = false;
        // The fault starts with request skip + 1 of the path (then `times` counts from there).
        int skip = 0;
        // Answer range requests with 200 and the whole body, as servers without range support do.
        bool rangeAs200 = false;
        // Serve the range even when If-Range names another version of the file.
        bool ignoreIfRange = false;
        // A 206 starts this many bytes after the requested offset (its Content-Range says so).
        qint64 rangeShift = 0;
        // A 206 states this total in its Content-Range instead of the real size (-1 = the real one).
        qint64 rangeTotal = -1;
        // Send no ETag and no Last-Modified; with lastModifiedOnly, no ETag.
        bool noValidators = false;
        bool lastModifiedOnly = false;
    };

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1; port 0 picks an ephemeral port.
    bool start(quint16 port = 0);
    void stop();
    quint16 port() const;
    // "http://127.0.0.1:<port>", without a trailing slash.
    QString baseUrl() const;
    // Points the program under test, in this process and in child processes started later, at this
    // server: the version query and the stable/beta update images (builds with MV3_TEST_HOOKS).
    void useAsUpdateServer() const;
    // The update image URL that useAsUpdateServer() sets; ends with "/".
    QString updateImageUrl() const;

    void setRoot(const QString &dir);
    void setBody(const QString &path, const QByteArray &body);
    void removeBody(const QString &path);
    void setFault(const QString &path, const Fault &fault);
    // Adds a further fault for the path; the first whose requests include the current one applies.
    void addFault(const QString &path, const Fault &fault);
    void clearFault(const QString &path);
    void clearFaults();

    // Requests received for the decoded path ("/a/b"), faulty or not.
    int requestCount(const QString &path) const;
    int totalRequestCount() const;
    // Connections accepted since the start or the last resetCounts().
    int connectionCount() const;
    // Off by default; applies to the requests read from then on.
    void setKeepAlive(bool on);
    // Raw header block of the most recent request for the path (request line included).
    QByteArray lastRequestHeaders(const QString &path) const;
    // Body bytes handed to the sockets for the path / for every path.
    qint64 bytesSent(const QString &path) const;
    qint64 totalBytesSent() const;
    void resetCounts();
    // The validators that answers for the path carry now (empty when it is not served).
    QByteArray etagFor(const QString &path) const;

signals:
    void requestReceived(const QString &path);
    // A stalled answer (Fault::stallAfterBytes) has sent its bytes and now stays silent.
    void answerStalled(const QString &path);
    // The connection that carried a request for the path has closed, whichever side closed it.
    void connectionClosed(const QString &path);

private:
    friend class TestHttpConnection;

    struct Answer {
        int status = 200;
        QByteArray body;  // used when filePath is empty
        QString filePath; // streamed from disk when set
        qint64 size = 0;
        QString location;
        Fault fault;
        bool faultActive = false;
        qint64 offset = 0; // first byte sent (206)
        qint64 length = 0; // bytes of the entity sent
        QByteArray extraHeaders;
    };

    Answer answerFor(const QString &path, const QByteArray &headers);
    // Turns a 200 answer of `size` bytes into the 206 or 416 that the request's Range asks for.
    static void applyRange(Answer &answer, const QByteArray &headers, const QByteArray &etag,
                           const QByteArray &lastModified);
    void countSent(const QString &path, qint64 bytes);
    void onNewConnection();

    QTcpServer *m_server;
    QString m_root;
    QHash<QString, QByteArray> m_bodies;
    QHash<QString, QList<Fault>> m_faults;
    QHash<QString, int> m_generations;
    QHash<QString, qint64> m_sent;
    qint64 m_totalSent = 0;
    QHash<QString, int> m_counts;
    QHash<QString, QByteArray> m_lastHeaders;
    int m_total = 0;
    int m_connections = 0;
    bool m_keepAlive = false;
};
