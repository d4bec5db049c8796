// Defines SingleInstanceChecker, the local-socket guard that lets one updater run per installation and user.
#include "singleinstancechecker.h"

#include "configuration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool answers(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    return socket.waitForConnected(1000);
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent) : QObject(parent), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString path = serverPath();
    if (path.isEmpty()) {
        qWarning() << "No private folder for the single-instance socket; other instances cannot find this one";
        return;
    }
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server->listen(path))
        return;
    // A killed instance leaves its socket file behind; nobody answers on it any more.
    if (m_server->serverError() == QAbstractSocket::AddressInUseError && !answers(path)) {
        qDebug() << "Removing stale single-instance socket" << path;
        QLocalServer::removeServer(path);
        if (m_server->listen(path))
            return;
    }
    qWarning() << "Single-instance guard cannot listen on" << path << ":" << m_server->errorString();
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_server->close();
    if (m_socket)
        m_socket->close();
}

QString SingleInstanceChecker::serverName()
{
    // Executable path and home together: one name per installation and user, and the updater
    // started from a temporary directory is not mistaken for the installed one.
    QString key = QCoreApplication::applicationFilePath().toLower() + QDir::homePath();
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const quint16 checksum = qChecksum(bytes.constData(), uint(bytes.size()));
    return QStringLiteral("MV3ClientUpdate") + QString::number(checksum, 16);
}

QString SingleInstanceChecker::serverPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    if (!runtime.isEmpty() && Configuration::isPrivateDirectory(runtime)) {
        folder = runtime;
    } else {
        folder = QDir::tempPath() + QStringLiteral("/morvane_runtime_") + QString::number(::geteuid());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
        if (!Configuration::isPrivateDirectory(folder))
            return QString();
    }
    return folder + QLatin1Char('/') + serverName();
}

bool SingleInstanceChecker::sendToRunningInstance(const QString &message)
{
    const QString path = serverPath();
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000))
        return false;
    const qint64 written = socket.write(message.toLatin1());
    const bool sent = written > 0 && socket.waitForBytesWritten(1000);
    socket.close();
    return sent;
}

void SingleInstanceChecker::onNewConnection()
{
    if (m_socket) {
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_socket = m_server->nextPendingConnection();
    if (m_socket)
        connect(m_socket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_socket)
        return;
    QByteArray bytes = m_socket->readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QString message = QString::fromLatin1(bytes);
    emit otherInstanceActivate(message);
    m_socket->deleteLater();
    m_socket = nullptr;
}
