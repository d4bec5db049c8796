// Tests LogFile and the message handler: the marker file, the file name, the line format, concurrent writers.
#include "logfile.h"
#include "testfiles.h"
#include "testprocesses.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the permission bits of a directory, masked with 07777 so setuid, setgid and sticky bits
// count, or -1 when the path is missing or is not itself a directory. lstat does not follow links,
// so a symbolic link to a 0700 folder also gives -1. A folder made with mode 0755 returns 0755
// (493 decimal).
int modeOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return -1;
    return int(status.st_mode & 07777);
}

} // namespace

// Each test gets a fresh temporary directory, which becomes TMPDIR; the tests read the marker file
// and the log folder from it. cleanup removes any message handler that a failed test left
// installed.
class tst_LogFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void noMarkerNoLog();
    void linesFromManyThreadsStayWhole();
    void plantedLinksAreNeverFollowed();
    void unsafeLogFolderIsRefused_data();
    void unsafeLogFolderIsRefused();
    void ownReadableFolderIsTightened_data();
    void ownReadableFolderIsTightened();
    void noLogIsSaidOnceOnStandardError();
    void timeStampIsLocalTime_data();
    void timeStampIsLocalTime();

private:
    void createMarker();
    // Logs one line through a fresh LogFile, as the updater's start does.
    void logOneLine(const char *text);

    // The shared log folder the tests inspect. When that folder is refused, the tests look for
    // lines in its per-user sibling, this path plus "_" and the effective user id.
    QString logDir() const { return m_dir->path() + QStringLiteral("/morvane_update_log"); }

    // Replaced in every init, which deletes the previous directory, so each test function and each
    // data row starts empty.
    std::unique_ptr<QTemporaryDir> m_dir;
    QtMessageHandler m_previous = nullptr;
};

// The new TMPDIR must be set before any LogFile is built in the test, because createMarker and
// logDir both resolve against it.
void tst_LogFile::init()
{
    // Inside the system temporary path, not the previous test's TMPDIR.
    m_dir.reset(new QTemporaryDir(QStringLiteral("/tmp/tst_logfile-XXXXXX")));
    QVERIFY(m_dir->isValid());
    qputenv("TMPDIR", m_dir->path().toUtf8());
}

void tst_LogFile::cleanup()
{
    // QVERIFY returns early from a failing test, possibly while messageHandler is still installed.
    // Resetting the handler here keeps later output from going through it.
    qInstallMessageHandler(nullptr);
}

// The marker is only created, never written. Its existence alone is what makes the next LogFile
// set updateLogEnabled.
void tst_LogFile::createMarker()
{
    QFile marker(m_dir->path() + QStringLiteral("/mv3_update_log"));
    // A failing QVERIFY here returns only from this helper, not from the calling test.
    QVERIFY(marker.open(QIODevice::WriteOnly));
}

// The handler is installed only while log is alive and removed before log goes out of scope, so no
// message reaches it after the LogFile is gone.
void tst_LogFile::logOneLine(const char *text)
{
    LogFile log;
    // Every caller creates the marker first, so a false value here means the marker was not seen.
    QVERIFY(updateLogEnabled);
    qInstallMessageHandler(messageHandler);
    qDebug() << text;
    qInstallMessageHandler(nullptr);
}

// Without the marker, even a message sent through the handler must neither enable logging nor
// create the log folder.
void tst_LogFile::noMarkerNoLog()
{
    LogFile log;
    qInstallMessageHandler(messageHandler);
    qDebug() << "nobody reads this";
    qInstallMessageHandler(nullptr);
    QVERIFY(!updateLogEnabled);
    QVERIFY(!QFileInfo::exists(logDir()));
}

void tst_LogFile::linesFromManyThreadsStayWhole()
{
    createMarker();

    {
        LogFile log;
        QVERIFY(updateLogEnabled);
        qInstallMessageHandler(messageHandler);
        // Long lines from several pool threads at once: any unserialised write would tear them.
        const QString payload(300, QLatin1Char('x'));
        // A local pool, so waitForDone waits only for these eight jobs and not for unrelated
        // global work.
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        for (int t = 0; t < 8; ++t) {
            // t and payload are captured by value, so each job keeps its own worker number after
            // the loop moves on.
            pool.start([t, payload]() {
                for (int i = 0; i < 500; ++i)
                    qDebug().noquote() << "worker" << t << i << payload;
            });
        }
        // Written while the workers run, so one Warning line is mixed into the 8 × 500 = 4000
        // Debug lines, 4001 in all.
        qWarning().noquote() << "from the main thread";
        pool.waitForDone();
        qInstallMessageHandler(nullptr);
    }

    // One LogFile writes to a single file named after its start second, in the form
    // update__YYYY-MM-DD__hh_mm_ss.log.
    const QStringList files = QDir(logDir()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$"))
                 .match(files.first())
                 .hasMatch(),
             qPrintable(files.first()));
    QFile file(logDir() + QLatin1Char('/') + files.first());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // SkipEmptyParts drops the empty piece after the final newline, so only real lines are
    // counted.
    const QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 8 * 500 + 1);
    // A line is a date and a time with milliseconds, tab-pipe-tab, the level, tab-pipe-tab, then
    // the message. The ^ and $ anchors reject any line that another write split or joined.
    const QRegularExpression format(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t(Debug\\t\\|\\tworker \\d \\d+ "
                       "x{300}|Warning\\t\\|\\tfrom "
                       "the main thread)$"));
    QSet<QString> seen;
    for (const QString &line : lines) {
        QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        // Field 4 of the tab-split line is the message. Each worker number and index pair is
        // unique, so a duplicate would mean the same text was written twice.
        seen.insert(line.section(QLatin1Char('\t'), 4));
    }
    QCOMPARE(seen.size(), lines.size());
}

void tst_LogFile::plantedLinksAreNeverFollowed()
{
    createMarker();
    QVERIFY(QDir().mkdir(logDir()));
    // Mode 0700 on a folder the test user owns passes the folder checks, so only the planted links
    // stand in the way.
    QVERIFY(QFile::setPermissions(logDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString victim = m_dir->path() + QStringLiteral("/victim");
    QVERIFY(writeTestFile(victim, "precious"));
    // A link under every name the next two minutes could give the log.
    const QDateTime now = QDateTime::currentDateTime();
    // s runs from -1 to 119: one second before now through two minutes after. This still covers
    // the name if the clock ticks before LogFile starts.
    for (int s = -1; s < 120; ++s) {
        // "yyyy-MM-ddThh:mm:ss" becomes "yyyy-MM-dd__hh_mm_ss" after the two replacements, which
        // is the log's own naming form.
        QString stamp = now.addSecs(s).toString(Qt::ISODate);
        stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
        stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
        QVERIFY(QFile::link(victim, logDir() + QStringLiteral("/update__") + stamp + QStringLiteral(".log")));
    }

    logOneLine("must not reach the victim");

    QCOMPARE(readTestFile(victim), QByteArray("precious"));
    // NoSymLinks drops the 121 planted links, leaving only regular files.
    const QFileInfoList logs = QDir(logDir()).entryInfoList(QDir::Files | QDir::NoSymLinks);
    QCOMPARE(logs.size(), 1);
    // Every plain name is taken by a link, so the log must use a suffixed name ending in "_2.log".
    QVERIFY2(logs.first().fileName().endsWith(QLatin1String("_2.log")), qPrintable(logs.first().fileName()));
    // The new log must be unreadable by group and others.
    QCOMPARE(logs.first().permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY(readTestFile(logs.first().filePath()).contains("must not reach the victim"));
}

// Each row makes logDir something the logger must not use: a link, a world-writable folder, a
// regular file, or a folder owned by another user.
void tst_LogFile::unsafeLogFolderIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a private folder") << QStringLiteral("link");
    QTest::newRow("folder others may write") << QStringLiteral("0777");
    QTest::newRow("plain file") << QStringLiteral("file");
    QTest::newRow("another user's folder") << QStringLiteral("other");
}

void tst_LogFile::unsafeLogFolderIsRefused()
{
    QFETCH(QString, kind);
    createMarker();
    // Where the lines would end up if the folder were used anyway.
    QString landing = logDir();
    // The link points at a private folder the user owns, so only the fact that it is a link makes
    // it unsafe.
    if (kind == QLatin1String("link")) {
        landing = m_dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkdir(landing));
        QVERIFY(QFile::setPermissions(landing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(landing, logDir()));
    } else if (kind == QLatin1String("file")) {
        QVERIFY(writeTestFile(logDir(), "not a folder"));
    } else if (kind == QLatin1String("other")) {
        // Creating a folder owned by another user needs root, so the row is skipped for everyone
        // else.
        if (::geteuid() != 0)
            QSKIP("only root can make a folder that belongs to another user");
        // Shared as /tmp is: anyone may make names in it.
        QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 01777) == 0);
        // The other user creates logDir with mode 0755 inside the now-shared parent.
        QVERIFY(runAsOtherUser(QStringLiteral("mkdir -m 0755 '%1'").arg(logDir())));
    } else {
        // Here kind is an octal mode string: "0777" parsed in base 8 gives 511.
        QVERIFY(QDir().mkdir(logDir()));
        QVERIFY(::chmod(QFile::encodeName(logDir()).constData(), mode_t(kind.toUInt(nullptr, 8))) == 0);
    }

    logOneLine("nobody may read this");

    // The regular file must keep its content, and no other landing place may receive any entry.
    if (kind == QLatin1String("file"))
        QCOMPARE(readTestFile(logDir()), QByteArray("not a folder"));
    else
        QCOMPARE(QDir(landing).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList());
    // The player's own folder takes the lines instead.
    const QString own = logDir() + QLatin1Char('_') + QString::number(::geteuid());
    // modeOf requires a real directory, so a link or a missing folder fails here as -1. The mode
    // must be exactly 0700.
    QCOMPARE(modeOf(own), 0700);
    const QStringList logs = QDir(own).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QVERIFY(readTestFile(own + QLatin1Char('/') + logs.first()).contains("nobody may read this"));
}

void tst_LogFile::ownReadableFolderIsTightened_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0755, as an earlier updater made it") << 0755;
    QTest::newRow("0750") << 0750;
    QTest::newRow("0711") << 0711;
}

// A folder the user owns that others may only read or traverse is narrowed to 0700 and still used,
// unlike the refused 0777 folder.
void tst_LogFile::ownReadableFolderIsTightened()
{
    QFETCH(int, mode);
    createMarker();
    QVERIFY(QDir().mkdir(logDir()));
    QVERIFY(::chmod(QFile::encodeName(logDir()).constData(), mode_t(mode)) == 0);

    logOneLine("written after all");

    QCOMPARE(modeOf(logDir()), 0700);
    const QStringList logs = QDir(logDir()).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QVERIFY(readTestFile(logDir() + QLatin1Char('/') + logs.first()).contains("written after all"));
}

void tst_LogFile::noLogIsSaidOnceOnStandardError()
{
    createMarker();
    // Both names taken: the shared one by a link, the player's own by a file.
    QVERIFY(QFile::link(m_dir->path(), logDir()));
    QVERIFY(writeTestFile(logDir() + QLatin1Char('_') + QString::number(::geteuid()), "not a folder"));

    const QString captured = m_dir->path() + QStringLiteral("/stderr");
    // Flushing before fd 2 is redirected keeps earlier buffered output out of the capture file.
    std::fflush(stderr);
    // A duplicate of the original stderr, restored after the two starts.
    const int saved = ::dup(2);
    const int capture = ::open(QFile::encodeName(captured).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(saved >= 0 && capture >= 0);
    ::dup2(capture, 2);
    ::close(capture);
    // Two LogFile starts with the marker present: logging stays enabled, yet no file opens. The
    // capture must still hold one notice, not two.
    for (int start = 0; start < 2; ++start) {
        LogFile log;
        QVERIFY(updateLogEnabled);
        QVERIFY(!log.file);
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    // A single newline-terminated line splits into that line plus an empty tail, so a size of 2
    // means exactly one line.
    const QList<QByteArray> lines = readTestFile(captured).split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().startsWith("update: logging is off: ") && lines.first().contains("morvane_update_log"),
             lines.first().constData());
}

// The two slots defined after the main macro are still part of the class declared above, so their
// position does not matter.
QTEST_GUILESS_MAIN(tst_LogFile)
void tst_LogFile::timeStampIsLocalTime_data()
{
    // POSIX TZ strings: zero offset; five and a half hours east of UTC; and three and a half hours
    // west with a daylight rule running from Julian day 1 to 365.
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC0");
    QTest::newRow("half an hour east") << QByteArray("XST-5:30");
    QTest::newRow("west, summer time") << QByteArray("YST3:30YDT,J1,J365");
}

void tst_LogFile::timeStampIsLocalTime()
{
    QFETCH(QByteArray, zone);
    // Both the value and its presence are saved, because restoring an unset TZ as an empty one is
    // not the same setting.
    const QByteArray previous = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    ::tzset();
    const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");
    // before and after bracket the stamp. QDateTime reads local time, which follows TZ once tzset
    // has run.
    const QString before = QDateTime::currentDateTime().toString(format);
    const QString stamp = LogFile::timeStamp();
    const QString after = QDateTime::currentDateTime().toString(format);
    // TZ is restored before the comparison, so a failed check does not leave the zone changed for
    // later tests.
    if (hadZone)
        qputenv("TZ", previous);
    else
        qunsetenv("TZ");
    ::tzset();
    // The format has fixed widths, so the texts order as the times do.
    QVERIFY2(before <= stamp && stamp <= after,
             qPrintable(before + QLatin1Char(' ') + stamp + QLatin1Char(' ') + after));
}

#include "tst_logfile.moc"
