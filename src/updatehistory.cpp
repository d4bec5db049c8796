// Defines UpdateHistory on an INI file in the user's settings folder.
#include "updatehistory.h"

#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

// Flushes the pending writes before reading the status, so the result reflects the write to disk
// rather than only the in-memory changes; the status is logged whether or not it succeeded.
bool syncedOk(QSettings &settings)
{
    settings.sync();
    qDebug() << "UpdateHistory write result" << settings.status();
    return settings.status() == QSettings::NoError;
}

} // namespace

QString UpdateHistory::path()
{
    return Configuration::configDir() + QStringLiteral("update_history.ini");
}

quint32 UpdateHistory::highestInstalled(const QString &channel)
{
    QSettings settings(path(), QSettings::IniFormat);
    bool ok = false;
    // A missing key and a non-numeric value both leave ok false, so either reads as 0, the value
    // for "nothing installed".
    const quint32 version = settings.value(QStringLiteral("installed/") + channel).toUInt(&ok);
    return ok ? version : 0;
}

QString UpdateHistory::lastChannel()
{
    QSettings settings(path(), QSettings::IniFormat);
    return settings.value(QStringLiteral("channel/last")).toString();
}

bool UpdateHistory::recordInstalled(const QString &channel, quint32 version)
{
    // The folder must exist before sync can create the file in it.
    if (!QDir().mkpath(QFileInfo(path()).absolutePath()))
        return false;
    // The stored value is read first and the higher one kept: recording 5 when 7 is stored keeps
    // 7, while the channel still becomes the last one.
    const quint32 highest = qMax(highestInstalled(channel), version);
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("installed/") + channel, highest);
    settings.setValue(QStringLiteral("channel/last"), channel);
    return syncedOk(settings);
}

qint64 UpdateHistory::newestStatement()
{
    QSettings settings(path(), QSettings::IniFormat);
    bool ok = false;
    const qint64 made = settings.value(QStringLiteral("statement/newest")).toLongLong(&ok);
    return ok ? made : 0;
}

bool UpdateHistory::recordStatement(qint64 made)
{
    // A time not newer than the stored one succeeds without writing, so the stored value only
    // grows: with 100 stored, 90 returns true and keeps 100.
    if (made <= newestStatement())
        return true;
    if (!QDir().mkpath(QFileInfo(path()).absolutePath()))
        return false;
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("statement/newest"), made);
    return syncedOk(settings);
}

bool UpdateHistory::mayInstall(const QString &channel, quint32 version, quint32 *highest)
{
    *highest = highestInstalled(channel);
    // Equal counts as allowed, and with nothing installed the highest is 0, so any version passes.
    if (version >= *highest)
        return true;
    const QString last = lastChannel();
    // With highest 7, version 5 passes only when the last channel is known and differs: last
    // "alpha" allows "stable", and an empty last refuses.
    return !last.isEmpty() && last != channel;
}
