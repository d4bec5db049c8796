// Declares ReleaseIni: the lines of one product ini, written and read with Qt's INI reader.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

class ReleaseIni
{
public:
    struct Line {
        QString section;
        QString key;
        QVariant value;
    };

    static QString clientIniName() { return QStringLiteral("mv3_client_linux_amd64.ini"); }
    static QString updaterIniName() { return QStringLiteral("update_linux_amd64.ini"); }
    static QString packedSuffix() { return QStringLiteral("._lzma2_"); }
    static QString signatureSuffix() { return QStringLiteral(".sig"); }
    static bool isPatchKey(const QString &key) { return key.endsWith(QLatin1String("_patch_")); }
    static bool isReservedSection(const QString &name);

    void add(const QString &section, const QString &key, const QVariant &value);
    bool contains(const QString &section, const QString &key) const;

    // Writes the file with Qt's INI writer (keys sorted, no time stamps) and reads it back:
    // every line must come back exactly, or the file is refused.
    bool write(const QString &path, QString &error) const;
    // Reads every line below a section, in the reader's order (sections, then keys ascending).
    bool read(const QString &path, QString &error);

    const QList<Line> &lines() const { return m_lines; }

private:
    QMap<QString, QVariant> values() const;

    QList<Line> m_lines;
};
