// Defines SingleInstanceChecker, the local-socket guard that lets one updater run per installation and user.
#include "singleinstancechecker.h"

#include "configuration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool answers(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    return socket.waitForConnected(1000);
}

// Running unguarded is worth a line where the player can see it, not only in the optional log.
void warnUnguarded(const QString &why)
{
    qWarning().noquote() << why;
    std::fprintf(stderr, "update: %s\n", qPrintable(why));
}

// A socket file of ours on which nobody listens: its updater was killed. A refused connection
// says so at once; a listener accepts into its backlog without running its event loop.
bool isStaleSocket(const QString &path)
{
    struct stat status;
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address{};
    if (::lstat(bytes.constData(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid() ||
        size_t(bytes.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
                         (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return refused;
}

// Every second phase runs from a folder of its own and so listens under a name of its own.
void removeStaleSockets(const QString &folder, const QString &own)
{
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("MV3ClientUpdate*")}, QDir::System | QDir::Hidden)) {
        const QString path = dir.absoluteFilePath(name);
        if (name != own && isStaleSocket(path)) {
            qDebug() << "Removing stale single-instance socket" << path;
            QFile::remove(path);
        }
    }
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent) : QObject(parent), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString path = serverPath();
    if (path.isEmpty()) {
        warnUnguarded(QStringLiteral("No private folder for the single-instance socket; other updaters cannot find "
                                     "this one"));
        return;
    }
    removeStaleSockets(QFileInfo(path).absolutePath(), serverName());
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
    warnUnguarded(QStringLiteral("Single-instance guard cannot listen on %1: %2; other updaters cannot find this one")
                      .arg(path, m_server->errorString()));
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
        // Anyone can make this name in the shared temporary directory; nobody but the player can
        // make one in the player's home.
        folder = QDir::tempPath() + QStringLiteral("/morvane_runtime_") + QString::number(::geteuid());
        int fd = Configuration::openPrivateDirectory(folder);
        if (fd < 0) {
            folder = QDir::homePath() + QStringLiteral("/.morvane_update_run");
            fd = Configuration::openPrivateDirectory(folder);
        }
        if (fd < 0)
            return QString();
        ::close(fd);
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
