// Defines ProductIni: reading through QSettings and the checks on names and patch lines.
#include "productini.h"

#include <QFileInfo>
#include <QSettings>

#include <limits>

bool ProductIni::read(const QString &path)
{
    m_sections.clear();
    m_keyCount = 0;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxFileSize)
        return false;
    QSettings settings(path, QSettings::IniFormat);
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        Section section;
        section.name = group;
        settings.beginGroup(group);
        // allKeys, not childKeys: file keys may hold "/" for subfolders.
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys) {
            const Line line{key, settings.value(key)};
            if (isPatchKey(key))
                section.patchLines.append(line);
            else
                section.lines.append(line);
        }
        settings.endGroup();
        m_keyCount += keys.size();
        m_sections.append(section);
    }
    return settings.status() == QSettings::NoError;
}

QString ProductIni::fileName(int clientUpdate)
{
    return (clientUpdate ? QStringLiteral("mv3_client") : QStringLiteral("update")) +
           QStringLiteral("_linux_amd64.ini");
}

QStringList ProductIni::fields(const QVariant &value)
{
    // A list value converts to an empty string, which is one empty field.
    return value.toString().split(QStringLiteral("::"));
}

bool ProductIni::isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) ||
        path.contains(QChar(0)))
        return false;
    const QVector<QStringRef> parts = path.splitRef(QLatin1Char('/'));
    for (const QStringRef &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool ProductIni::parseSize(const QString &text, quint64 &size)
{
    if (text.isEmpty() || text.size() > 19)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    size = text.toULongLong(&ok);
    // Downloads count their bytes in a signed 64-bit number.
    return ok && size <= quint64(std::numeric_limits<qint64>::max());
}

bool ProductIni::parsePatchLine(const QString &section, const Line &line, PatchEntry &entry)
{
    const QStringList f = fields(line.value);
    if (f.size() != 5)
        return false;
    // An empty target never becomes a path: no file line looks it up.
    if (!isSafeRelativePath(line.key) || (!f.at(4).isEmpty() && !isSafeRelativePath(f.at(4))))
        return false;
    // A patch always holds at least its header; one of 0 bytes could never be downloaded.
    if (!parseSize(f.at(1), entry.patchSize) || entry.patchSize == 0 || !parseSize(f.at(3), entry.sourceSize))
        return false;
    entry.section = section;
    entry.patchName = line.key;
    entry.patchSha512 = f.at(0);
    entry.sourceSha512 = f.at(2);
    entry.targetName = f.at(4);
    return true;
}
