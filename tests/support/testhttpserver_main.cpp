// Runs TestHttpServer as a stand-alone program for manual checks and child-process tests.
#include "testhttpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a directory over HTTP on 127.0.0.1."));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("port"), QStringLiteral("Port (0 = ephemeral)."), QStringLiteral("port"), QStringLiteral("0")});
    parser.addOption(
        {QStringLiteral("root"), QStringLiteral("Directory to serve."), QStringLiteral("dir"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("close-after"),
                      QStringLiteral("Drop every connection after this many body bytes (0 = never)."),
                      QStringLiteral("bytes"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("keep-alive"),
                      QStringLiteral("Keep a connection open after a whole answer for the next request.")});
    parser.addOption({QStringLiteral("report-sent"),
                      QStringLiteral("Print \"request\" for each request and, when its connection has ended, \"sent\" "
                                     "and the body bytes sent so far.")});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    if (!ok || port > 65535) {
        QTextStream(stderr) << "invalid port\n";
        return 2;
    }
    const qint64 closeAfter = parser.value(QStringLiteral("close-after")).toLongLong(&ok);
    if (!ok || closeAfter < 0) {
        QTextStream(stderr) << "invalid --close-after\n";
        return 2;
    }
    TestHttpServer server;
    server.setRoot(parser.value(QStringLiteral("root")));
    server.setKeepAlive(parser.isSet(QStringLiteral("keep-alive")));
    if (closeAfter > 0) {
        // Set when a path is first asked for, before its answer is chosen.
        QObject::connect(&server, &TestHttpServer::requestReceived, &server,
                         [&server, closeAfter](const QString &path) {
                             TestHttpServer::Fault drop;
                             drop.closeAfterBytes = closeAfter;
                             server.setFault(path, drop);
                         });
    }
    if (parser.isSet(QStringLiteral("report-sent"))) {
        // One "request" line per request and one "sent" line when its connection is gone, so a
        // reader knows when the count is final.
        QObject::connect(&server, &TestHttpServer::requestReceived, &server,
                         [] { QTextStream(stdout) << "request" << Qt::endl; });
        QObject::connect(&server, &TestHttpServer::connectionClosed, &server,
                         [&server] { QTextStream(stdout) << "sent " << server.totalBytesSent() << Qt::endl; });
    }
    if (!server.start(quint16(port))) {
        QTextStream(stderr) << "cannot listen on port " << port << "\n";
        return 1;
    }
    // The first line tells a parent process where to connect.
    QTextStream(stdout) << server.baseUrl() << Qt::endl;
    return app.exec();
}
