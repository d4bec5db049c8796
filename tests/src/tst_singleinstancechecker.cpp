// Tests SingleInstanceChecker: a stale socket left by a killed instance, and where the socket lives.
#include "singleinstancechecker.h"
#include "testprocesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What a killed instance leaves behind: a bound socket file that nobody listens on.
bool leaveStaleSocket(const QString &path)
{
    // Binding creates the socket file. Closing without listen or unlink leaves a file that refuses
    // every connection, as a killed process would.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The length must stay below sun_path's size, so the zero from address{} still ends the path.
    if (fd < 0 || size_t(bytes.size()) >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    // True only when bind worked and the socket file is there.
    return bound && QFileInfo::exists(path);
}

} // namespace

class tst_SingleInstanceChecker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void staleSocketIsReplaced();
    void socketLivesInAPrivateFolder_data();
    void socketLivesInAPrivateFolder();
    void guardNeverRunsWithoutAPrivateFolder_data();
    void guardNeverRunsWithoutAPrivateFolder();
    void staleSocketsAreSwept();

private:
    // init makes a fresh folder before each test function; reset deletes the previous one along
    // with its sockets.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SingleInstanceChecker::init()
{
    // Short paths: a socket path must fit in about 100 bytes.
    m_dir.reset(new QTemporaryDir(QStringLiteral("/tmp/sic-XXXXXX")));
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkdir(m_dir->filePath(QStringLiteral("run"))));
    QVERIFY(QDir().mkdir(m_dir->filePath(QStringLiteral("tmp"))));
    // Mode 0700 makes run a private runtime folder; socketLivesInAPrivateFolder changes the mode
    // per row.
    QVERIFY(::chmod(QFile::encodeName(m_dir->filePath(QStringLiteral("run"))).constData(), 0700) == 0);
    qputenv("XDG_RUNTIME_DIR", m_dir->filePath(QStringLiteral("run")).toUtf8());
    // TMPDIR redirects the fallback folder into the test folder, so nothing outside it is touched.
    qputenv("TMPDIR", m_dir->filePath(QStringLiteral("tmp")).toUtf8());
}

void tst_SingleInstanceChecker::staleSocketIsReplaced()
{
    const QString path = SingleInstanceChecker::serverPath();
    // With a private XDG_RUNTIME_DIR the socket sits straight inside it.
    QCOMPARE(path, m_dir->filePath(QStringLiteral("run/")) + SingleInstanceChecker::serverName());
    QVERIFY(leaveStaleSocket(path));
    // Nobody listens on the stale file, so the send fails.
    QVERIFY(!SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#")));

    // Constructing the checker must replace the stale file and listen. The same send then arrives
    // through otherInstanceActivate carrying "#".
    SingleInstanceChecker checker(nullptr);
    QSignalSpy activated(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#")));
    QVERIFY(activated.wait(30000));
    QCOMPARE(activated.first().first().toString(), QStringLiteral("#"));
}

void tst_SingleInstanceChecker::socketLivesInAPrivateFolder_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<bool>("runtimeUsed");
    // The runtime column is an octal mode for the run folder; an empty value unsets
    // XDG_RUNTIME_DIR instead.
    QTest::newRow("private runtime folder") << "0700" << true;
    QTest::newRow("runtime folder others may write") << "0777" << false;
    QTest::newRow("no runtime folder") << "" << false;
}

void tst_SingleInstanceChecker::socketLivesInAPrivateFolder()
{
    QFETCH(QString, runtime);
    QFETCH(bool, runtimeUsed);
    const QString run = m_dir->filePath(QStringLiteral("run"));
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        QVERIFY(::chmod(QFile::encodeName(run).constData(), mode_t(runtime.toUInt(nullptr, 8))) == 0);

    // When the runtime folder is not used, the fallback is a folder under TMPDIR whose name ends
    // in the effective user id.
    const QString folder =
        runtimeUsed ? run : m_dir->filePath(QStringLiteral("tmp/morvane_runtime_")) + QString::number(::geteuid());
    QCOMPARE(SingleInstanceChecker::serverPath(), folder + QLatin1Char('/') + SingleInstanceChecker::serverName());
    SingleInstanceChecker checker(nullptr);
    QVERIFY(QFileInfo::exists(SingleInstanceChecker::serverPath()));
    // QDir::System is needed because socket files are not regular files. run stays empty exactly
    // when the fallback is used.
    QStringList inRun = QDir(run).entryList(QDir::System | QDir::Files);
    QCOMPARE(inRun.isEmpty(), !runtimeUsed);
    struct stat status;
    QVERIFY(::lstat(QFile::encodeName(folder).constData(), &status) == 0);
    // The folder the socket lives in must grant no group or other permissions.
    QCOMPARE(int(status.st_mode & 077), 0);
}

void tst_SingleInstanceChecker::guardNeverRunsWithoutAPrivateFolder_data()
{
    // taken says how the TMPDIR fallback name is occupied beforehand. homeTaken also blocks the
    // name in HOME, leaving no usable folder.
    QTest::addColumn<QString>("taken");
    QTest::addColumn<bool>("homeTaken");
    QTest::newRow("folder others may write") << "0777" << false;
    QTest::newRow("link to a private folder") << "link" << false;
    QTest::newRow("plain file") << "file" << false;
    QTest::newRow("another user's folder") << "otheruser" << false;
    QTest::newRow("the home's name taken as well") << "0777" << true;
}

void tst_SingleInstanceChecker::guardNeverRunsWithoutAPrivateFolder()
{
    QFETCH(QString, taken);
    QFETCH(bool, homeTaken);
    // Without XDG_RUNTIME_DIR, only the TMPDIR and HOME fallbacks remain.
    qunsetenv("XDG_RUNTIME_DIR");
    const QString home = m_dir->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkdir(home));
    qputenv("HOME", home.toUtf8());
    const QString tmp = m_dir->filePath(QStringLiteral("tmp"));
    const QString shared = tmp + QStringLiteral("/morvane_runtime_") + QString::number(::geteuid());
    if (taken == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(m_dir->filePath(QStringLiteral("elsewhere"))));
        QVERIFY(::chmod(QFile::encodeName(m_dir->filePath(QStringLiteral("elsewhere"))).constData(), 0700) == 0);
        // A link is refused even when it points at a private folder.
        QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("elsewhere")), shared));
    } else if (taken == QLatin1String("file")) {
        QFile file(shared);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (taken == QLatin1String("otheruser")) {
        if (::geteuid() != 0)
            QSKIP("only root can make a folder that belongs to another user");
        // Root makes the test folder traversable and tmp sticky and world-writable, so the other
        // user can create its folder there.
        QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(tmp).constData(), 01777) == 0);
        QVERIFY(runAsOtherUser(QStringLiteral("mkdir -m 0700 '%1'").arg(shared)));
    } else {
        QVERIFY(QDir().mkdir(shared));
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0777) == 0);
    }
    if (homeTaken)
        QVERIFY(QFile::link(shared, home + QStringLiteral("/.morvane_update_run")));

    // An empty path means the checker found no folder it accepts.
    const QString path = SingleInstanceChecker::serverPath();
    if (homeTaken) {
        // No name is safe: the program refuses to run rather than run unguarded.
        QCOMPARE(path, QString());
        return;
    }
    // In each of the first four rows, the occupied TMPDIR name is rejected and the checker falls
    // back to a folder in HOME.
    QCOMPARE(path, home + QStringLiteral("/.morvane_update_run/") + SingleInstanceChecker::serverName());
    SingleInstanceChecker checker(nullptr);
    QSignalSpy activated(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#")));
    QVERIFY(activated.wait(30000));
    struct stat status;
    QVERIFY(::lstat(QFile::encodeName(home + QStringLiteral("/.morvane_update_run")).constData(), &status) == 0);
    // The checker creates the HOME folder with mode 0700.
    QCOMPARE(int(status.st_mode & 0777), 0700);
}

void tst_SingleInstanceChecker::staleSocketsAreSwept()
{
    // The trailing slash lets plain concatenation build the socket paths below.
    const QString run = m_dir->filePath(QStringLiteral("run/"));
    // Killed second phases each leave a socket under a name of their own.
    QVERIFY(leaveStaleSocket(run + QStringLiteral("MV3ClientUpdate1a2b")));
    QVERIFY(leaveStaleSocket(run + QStringLiteral("MV3ClientUpdate5e6f")));
    QLocalServer live;
    // This socket has a listener, so it is not stale.
    QVERIFY(live.listen(run + QStringLiteral("MV3ClientUpdate3c4d")));
    // A plain file with the socket prefix, which is not a socket.
    QFile plain(run + QStringLiteral("MV3ClientUpdatenotes"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    {
        // Construction must remove only the two unconnectable sockets. The live socket, the plain
        // file and the checker's own socket remain.
        SingleInstanceChecker checker(nullptr);
        QStringList expected{"MV3ClientUpdate3c4d", "MV3ClientUpdatenotes", SingleInstanceChecker::serverName()};
        // entryList sorts by name by default, so the expected list is sorted to match.
        expected.sort();
        QCOMPARE(QDir(run).entryList(QDir::System | QDir::Files), expected);
    }
    // An instance that ends takes its socket with it.
    QCOMPARE(QDir(run).entryList(QDir::System | QDir::Files),
             (QStringList{"MV3ClientUpdate3c4d", "MV3ClientUpdatenotes"}));
    QLocalSocket client;
    client.connectToServer(run + QStringLiteral("MV3ClientUpdate3c4d"));
    // The live server still accepts connections after the sweep.
    QVERIFY(client.waitForConnected(30000));
}

QTEST_GUILESS_MAIN(tst_SingleInstanceChecker)
#include "tst_singleinstancechecker.moc"
