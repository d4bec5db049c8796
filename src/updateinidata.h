// Declares UpdateIniData, which reads and writes the record of the update in progress in update.ini.
#pragma once

#include <QString>

class UpdateIniData
{
public:
    // Reads the record beside the running updater; false when there is no usable record.
    static bool get(int *version, QString *type, QString *dir, QString *mv3dir);
    static bool modify(int version, const QString &dir, const QString &mv3dir, const QString &type);
    // Copies the record into targetDir/update.ini for the updater that runs from there.
    static bool modifyTempIni(const QString &targetDir);
    static QString updateIniPath();
    // Forgets the record beside the running updater; the file itself goes only when nothing
    // else (channel, proxy, streams) is left in it.
    static bool removeRecord();
    // The same for the update.ini at iniPath, and only when its record names the session dir.
    static bool removeRecordOf(const QString &iniPath, const QString &dir);
};
