// Defines ReleaseIni: writing through QSettings, the read-back check, and reading for the checker.
#include "releaseini.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

// Exact, case-sensitive comparison against three fixed names, so "Delete" or "delete " is not
// reserved.
bool ReleaseIni::isReservedSection(const QString &name)
{
    return name == QLatin1String("delete") || name == QLatin1String("preinstall") ||
           name == QLatin1String("postinstall");
}

void ReleaseIni::add(const QString &section, const QString &key, const QVariant &value)
{
    // Lines are kept in call order and a repeated section and key is accepted here; write() is
    // where a repeat is refused.
    m_lines.append(Line{section, key, value});
}

bool ReleaseIni::contains(const QString &section, const QString &key) const
{
    // Linear scan over every line added so far, so each call costs time in proportion to the
    // number of lines.
    for (const Line &line : m_lines) {
        if (line.section == section && line.key == key)
            return true;
    }
    return false;
}

QMap<QString, QVariant> ReleaseIni::values() const
{
    QMap<QString, QVariant> values;
    // The key "section/key" is the form QSettings takes for a key inside a group, so write() can
    // hand it straight to setValue. A later line with the same key replaces an earlier one in the
    // map. For example ("a/b", "c") and ("a", "b/c") both give "a/b/c".
    for (const Line &line : m_lines)
        values.insert(line.section + QLatin1Char('/') + line.key, line.value);
    return values;
}

bool ReleaseIni::write(const QString &path, QString &error) const
{
    const QMap<QString, QVariant> expected = values();
    // A replaced key leaves the map smaller than the list: two lines ("files", "x") give one entry
    // against two lines.
    if (expected.size() != m_lines.size()) {
        error = QStringLiteral("two lines of %1 have the same key").arg(QFileInfo(path).fileName());
        return false;
    }
    {
        // The writer lives in its own scope so that it is gone before a second QSettings reads the
        // file back.
        QSettings settings(path, QSettings::IniFormat);
        // Drops any keys an existing file at path already holds, so the file ends with only these
        // lines.
        settings.clear();
        for (auto it = expected.begin(); it != expected.end(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            error = QStringLiteral("%1: cannot write").arg(path);
            return false;
        }
    }
    QSettings settings(path, QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    // A different key count means the round trip added or lost lines; the values are compared only
    // once the counts agree.
    if (keys.size() != expected.size()) {
        error = QStringLiteral("%1: read back %2 lines instead of %3").arg(path).arg(keys.size()).arg(expected.size());
        return false;
    }
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QVariant back = settings.value(it.key());
        // A string list must come back as an equal list. Any other value must read back as a
        // QString whose text equals the written value's toString(): an int 5 passes as "5", and a
        // value that reads back as another type is refused.
        const bool same = it.value().type() == QVariant::StringList
                              ? back.toStringList() == it.value().toStringList()
                              : back.type() == QVariant::String && back.toString() == it.value().toString();
        if (!same) {
            error = QStringLiteral("%1: line \"%2\" does not read back as written").arg(path, it.key());
            return false;
        }
    }
    return true;
}

bool ReleaseIni::read(const QString &path, QString &error)
{
    // Cleared first, so lines from an earlier read never mix with this file's.
    m_lines.clear();
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("%1: missing").arg(path);
        return false;
    }
    QSettings settings(path, QSettings::IniFormat);
    // Only named groups are walked, so keys outside any section are never read.
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        settings.beginGroup(group);
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys)
            m_lines.append(Line{group, key, settings.value(key)});
        settings.endGroup();
    }
    // A parse error shows in status() after the reads, and false is returned with the lines
    // gathered so far still in m_lines.
    if (settings.status() != QSettings::NoError) {
        error = QStringLiteral("%1: not a readable INI file").arg(path);
        return false;
    }
    return true;
}
