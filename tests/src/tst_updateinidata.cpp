// Tests UpdateIniData: which records are usable, and that writing keeps the file's other groups.
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Each case works on the real file at UpdateIniData::updateIniPath(). init and cleanup clear that
// path so that no case sees a file left by another. m_dir stands for an existing directory that
// valid records can name.
class tst_UpdateIniData : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordValidity_data();
    void recordValidity();
    void modifyKeepsOtherGroups();
    void modifyFailsWhenFileCannotBeWritten();
    void modifyTempIniWritesClientType();
    void modifyTempIniNeedsRecord();
    void modifyTempIniCarriesChannelAndDownloadSettings();

private:
    void writeIni(const QByteArray &content);

    // This lives as long as the test object, so its path is an existing directory that records can
    // name as dir. The modifyTempIni cases also write update.ini inside it and remove that file
    // themselves, because it would outlast the case.
    QTemporaryDir m_dir;
};

void tst_UpdateIniData::init()
{
    // Each case starts with nothing at the record path, even when an earlier run or a failed case
    // left something there.
    cleanup();
}

void tst_UpdateIniData::cleanup()
{
    const QString path = UpdateIniData::updateIniPath();
    // modifyFailsWhenFileCannotBeWritten leaves a directory at the path. QFile::remove would not
    // clear a directory, so it is removed recursively.
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

void tst_UpdateIniData::writeIni(const QByteArray &content)
{
    QFile file(UpdateIniData::updateIniPath());
    // A failed QVERIFY returns only from this helper. The calling case goes on, and the failure is
    // already recorded.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void tst_UpdateIniData::recordValidity_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("valid");
    // Valid rows need a dir that exists, so they name m_dir. The "dir gone" row shows that a
    // missing path makes the record invalid.
    const QByteArray dir = m_dir.path().toUtf8();
    QTest::newRow("complete") << "[current]\nversion=3\ndir=" + dir + "\nmv3dir=/opt/m\ntype=update_linux_amd64\n"
                              << true;
    // mv3dir is optional: a record without it still counts as valid.
    QTest::newRow("no mv3dir is fine") << "[current]\nversion=3\ndir=" + dir + "\ntype=t\n" << true;
    QTest::newRow("dir gone") << QByteArray("[current]\nversion=3\ndir=/no/such/dir\ntype=t\n") << false;
    QTest::newRow("version not a number") << "[current]\nversion=three\ndir=" + dir + "\ntype=t\n" << false;
    QTest::newRow("version missing") << "[current]\ndir=" + dir + "\ntype=t\n" << false;
    QTest::newRow("type empty") << "[current]\nversion=3\ndir=" + dir + "\ntype=\n" << false;
    QTest::newRow("dir empty") << QByteArray("[current]\nversion=3\ndir=\ntype=t\n") << false;
    // The keys count only under [current]. The same keys in any other group make no record.
    QTest::newRow("other group") << "[Channel]\nversion=3\ndir=" + dir + "\ntype=t\n" << false;
    // An empty ini tells recordValidity to write no file, so get finds none.
    QTest::newRow("no file") << QByteArray() << false;
}

void tst_UpdateIniData::recordValidity()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, valid);
    // Empty row data writes nothing, so the path that init cleared stays empty.
    if (!ini.isEmpty())
        writeIni(ini);

    // These are sentinels. A valid record overwrites them, while on any invalid record get must
    // leave every output as it was, as the else branch checks.
    int version = -5;
    QString type = QStringLiteral("untouched"), dir = type, mv3dir = type;
    QCOMPARE(UpdateIniData::get(&version, &type, &dir, &mv3dir), valid);
    if (valid) {
        QCOMPARE(version, 3);
        QCOMPARE(dir, m_dir.path());
        // The "no mv3dir" row uses type t and the "complete" row uses update_linux_amd64, so
        // either value is accepted.
        QVERIFY(type == QLatin1String("t") || type == QLatin1String("update_linux_amd64"));
    } else {
        QCOMPARE(version, -5);
        QCOMPARE(type, QStringLiteral("untouched"));
        QCOMPARE(dir, QStringLiteral("untouched"));
        QCOMPARE(mv3dir, QStringLiteral("untouched"));
    }
    // Every output may be left out.
    QCOMPARE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr), valid);
}

void tst_UpdateIniData::modifyKeepsOtherGroups()
{
    // These groups exist before the write, and modify must leave their values as they were.
    writeIni("[Channel]\nbeta=true\n[update]\nproxy=http://p.example:3128\nstreams=2\n");
    QVERIFY(UpdateIniData::modify(17, m_dir.path(), QStringLiteral("/opt/mv3"), QStringLiteral("update_linux_amd64")));

    // A new QSettings on the same path reads the file as modify left it.
    QSettings settings(UpdateIniData::updateIniPath(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("Channel/beta")).toBool(), true);
    QCOMPARE(settings.value(QStringLiteral("update/proxy")).toString(), QStringLiteral("http://p.example:3128"));
    QCOMPARE(settings.value(QStringLiteral("update/streams")).toInt(), 2);

    // get returns exactly what modify stored, mv3dir included.
    int version = 0;
    QString type, dir, mv3dir;
    QVERIFY(UpdateIniData::get(&version, &type, &dir, &mv3dir));
    QCOMPARE(version, 17);
    QCOMPARE(dir, m_dir.path());
    QCOMPARE(mv3dir, QStringLiteral("/opt/mv3"));
    QCOMPARE(type, QStringLiteral("update_linux_amd64"));
}

void tst_UpdateIniData::modifyFailsWhenFileCannotBeWritten()
{
    // A directory in the file's place: not writable whoever runs the test.
    QVERIFY(QDir().mkdir(UpdateIniData::updateIniPath()));
    // modify reports failure through its return value when the path is a directory.
    QVERIFY(!UpdateIniData::modify(1, m_dir.path(), QString(), QStringLiteral("t")));
}

void tst_UpdateIniData::modifyTempIniWritesClientType()
{
    // modifyTempIni copies from the record in update.ini, so modify has to write one first.
    QVERIFY(UpdateIniData::modify(23, m_dir.path(), QStringLiteral("/opt/mv3"), QStringLiteral("update_linux_amd64")));
    QVERIFY(UpdateIniData::modifyTempIni(m_dir.path()));
    // The copy is written as update.ini inside the directory passed to modifyTempIni.
    QSettings temp(m_dir.path() + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(temp.value(QStringLiteral("current/version")).toInt(), 23);
    QCOMPARE(temp.value(QStringLiteral("current/dir")).toString(), m_dir.path());
    QCOMPARE(temp.value(QStringLiteral("current/mv3dir")).toString(), QStringLiteral("/opt/mv3"));
    // Version, dir and mv3dir are copied unchanged, but update_linux_amd64 is written as
    // client_linux_amd64.
    QCOMPARE(temp.value(QStringLiteral("current/type")).toString(), QStringLiteral("client_linux_amd64"));

    const QString blocked = m_dir.path() + QStringLiteral("/blocked");
    // mkpath makes update.ini itself a directory inside blocked, so the copy cannot be written
    // there.
    QVERIFY(QDir().mkpath(blocked + QStringLiteral("/update.ini")));
    QVERIFY(!UpdateIniData::modifyTempIni(blocked));
    // m_dir outlives this case, so the copy is removed here. Otherwise later cases would find it.
    QVERIFY(QFile::remove(m_dir.path() + QStringLiteral("/update.ini")));
}

void tst_UpdateIniData::modifyTempIniNeedsRecord()
{
    // init left no record, so there is nothing to copy, and no file may be created.
    QVERIFY(!UpdateIniData::modifyTempIni(m_dir.path()));
    QVERIFY(!QFile::exists(m_dir.path() + QStringLiteral("/update.ini")));
}

void tst_UpdateIniData::modifyTempIniCarriesChannelAndDownloadSettings()
{
    // The second phase reads these from the temporary directory's update.ini only.
    writeIni("[Channel]\nalpha=http://alpha.example/images/\nalphaRevno=42\n"
             "[update]\nproxy=http://p.example:3128\nstreams=2\n[other]\nkey=1\n");
    // The record is written after the other groups exist, so they sit in the same file.
    QVERIFY(UpdateIniData::modify(23, m_dir.path(), QStringLiteral("/opt/mv3"), QStringLiteral("update_linux_amd64")));
    QVERIFY(UpdateIniData::modifyTempIni(m_dir.path()));

    QSettings temp(m_dir.path() + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(temp.value(QStringLiteral("Channel/alpha")).toString(), QStringLiteral("http://alpha.example/images/"));
    QCOMPARE(temp.value(QStringLiteral("Channel/alphaRevno")).toInt(), 42);
    QCOMPARE(temp.value(QStringLiteral("update/proxy")).toString(), QStringLiteral("http://p.example:3128"));
    QCOMPARE(temp.value(QStringLiteral("update/streams")).toInt(), 2);
    QCOMPARE(temp.value(QStringLiteral("current/type")).toString(), QStringLiteral("client_linux_amd64"));
    // Only [Channel], [update] and [current] are carried over; [other] is dropped.
    QVERIFY(!temp.contains(QStringLiteral("other/key")));
    QVERIFY(QFile::remove(m_dir.path() + QStringLiteral("/update.ini")));
}

QTEST_GUILESS_MAIN(tst_UpdateIniData)
#include "tst_updateinidata.moc"
