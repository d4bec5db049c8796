// Defines UpdateIniData, which reads and writes the record of the update in progress in update.ini.
#include "updateinidata.h"

#include "configuration.h"
#include "testhooks.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

// Writes the "current" group, keeping every other group of the file; returns the QSettings status.
int writeRecord(const QString &path, int version, const QString &dir, const QString &mv3dir, const QString &type)
{
    // QSettings loads the whole file and sync writes it back, so only the four "current" keys
    // change and every other group survives.
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("mv3dir"), mv3dir);
    settings.setValue(QStringLiteral("type"), type);
    settings.endGroup();
    // The status is taken only after sync so that write errors show up in it.
    settings.sync();
    return int(settings.status());
}

// The second phase runs from the temporary directory and takes its channel and download settings from
// the update.ini there. Without them an alpha player would fetch from the stable server, and a player
// behind a proxy would lose it halfway through the update.
void copySettings(const QString &fromPath, const QString &toPath)
{
    // Only keys under the "Channel" and "update" groups are copied; the target's QSettings writes
    // them out when it is destroyed at the end of this function.
    const QSettings from(fromPath, QSettings::IniFormat);
    QSettings to(toPath, QSettings::IniFormat);
    const QStringList keys = from.allKeys();
    for (const QString &key : keys) {
        if (key.startsWith(QLatin1String("Channel/")) || key.startsWith(QLatin1String("update/")))
            to.setValue(key, from.value(key));
    }
}

} // namespace

QString UpdateIniData::updateIniPath()
{
    // The path depends on where the running executable lives, so the installed updater and the
    // copy in the temporary directory each read their own update.ini.
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *mv3dir)
{
    const QString path = updateIniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    bool versionOk = false;
    const int iniVersion = settings.value(QStringLiteral("version")).toInt(&versionOk);
    const QString iniDir = settings.value(QStringLiteral("dir")).toString();
    const QString iniMv3dir = settings.value(QStringLiteral("mv3dir")).toString();
    const QString iniType = settings.value(QStringLiteral("type")).toString();
    qDebug() << "get" << path << iniVersion << iniDir << iniMv3dir << iniType;

    // A record is usable only with a numeric version, a non-empty type and a dir that still
    // exists; a session directory deleted after the record was written makes this false. On false
    // no output is touched, and any null output pointer skips that field.
    if (!versionOk || iniType.isEmpty() || iniDir.isEmpty() || !QFileInfo::exists(iniDir))
        return false;
    if (version)
        *version = iniVersion;
    if (type)
        *type = iniType;
    if (dir)
        *dir = iniDir;
    if (mv3dir)
        *mv3dir = iniMv3dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &mv3dir, const QString &type)
{
    const QString path = updateIniPath();
    qDebug() << "modify" << path << version << dir << mv3dir << type;
    const int status = writeRecord(path, version, dir, mv3dir, type);
    qDebug() << "UpdateiniData::modify write result" << status;
    // The test step fires after every write attempt, whether it succeeded or not.
    TestHooks::step("session recorded");
    return status == QSettings::NoError;
}

bool UpdateIniData::removeRecord()
{
    return removeRecordOf(updateIniPath(), QString());
}

bool UpdateIniData::removeRecordOf(const QString &path, const QString &dir)
{
    // A missing file counts as an already removed record.
    if (!QFileInfo::exists(path))
        return true;
    bool empty = false;
    {
        QSettings settings(path, QSettings::IniFormat);
        // With a non-empty dir, a record that names another session is left alone and counts as
        // success, so one session's cleanup cannot drop another's record; removeRecord passes an
        // empty dir and removes any record.
        if (!dir.isEmpty() && settings.value(QStringLiteral("current/dir")).toString() != dir)
            return true;
        settings.remove(QStringLiteral("current"));
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;
        empty = settings.allKeys().isEmpty();
    }
    TestHooks::step("session record removed");
    qDebug() << "removeRecord" << path << (empty ? "file removed" : "other settings kept");
    // Success when other keys keep the file, when the removal works, or when the file is already
    // gone.
    return !empty || QFile::remove(path) || !QFileInfo::exists(path);
}

bool UpdateIniData::modifyTempIni(const QString &targetDir)
{
    const QString path = targetDir + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString dir;
    QString mv3dir;
    // Version, dir and mv3dir come from this updater's own record; the type read there is not
    // used.
    if (!get(&version, nullptr, &dir, &mv3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    // copySettings' QSettings objects are destroyed, and the file written, before writeRecord
    // opens it again, so the copied settings and the record both end up in it.
    copySettings(updateIniPath(), path);
    // The copy's type is whatever Configuration::defaultClientType(1) returns, not the type of the
    // running updater's record.
    const int status = writeRecord(path, version, dir, mv3dir, Configuration::defaultClientType(1));
    qDebug() << "UpdateiniData::modifyTempIni write result" << status;
    return status == QSettings::NoError;
}
