// Declares ProductIni, the reader of the signed product ini that describes one release.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// Reads the whole file with Qt's INI reader and keeps it in the reader's order: sections by
// ascending name, keys within a section by ascending name. Keys outside sections are ignored.
// Nothing read here is trusted: names are checked with isSafeRelativePath before they become paths.
class ProductIni
{
public:
    struct Line {
        QString key;
        QVariant value;
    };
    struct Section {
        QString name;
        // Keys ending with "_patch_", in order.
        QList<Line> patchLines;
        // Every other key, in order.
        QList<Line> lines;
    };
    // One parsed patch line: the patch file and the installed content it applies to.
    struct PatchEntry {
        QString section;
        QString patchName;
        QString patchSha512;
        quint64 patchSize = 0;
        QString targetName;
        QString sourceSha512;
        quint64 sourceSize = 0;
    };

    // Larger files are not read at all; a verified product ini is never this large (a release of
    // 2,000 files with patches from two earlier releases needs about 2 MB).
    static const qint64 kMaxFileSize = 16 * 1024 * 1024;
    // The product ini and its signature are fetched before anything vouches for them: a server
    // that sends more than these is cut off.
    static const qint64 kMaxPackedSize = 16 * 1024 * 1024;
    static const qint64 kMaxSignatureSize = 4096;

    // False when the file is missing, unreadable or too large; the sections are then empty.
    bool read(const QString &path);

    const QList<Section> &sections() const { return m_sections; }
    // Keys in all sections, patch lines included.
    int keyCount() const { return m_keyCount; }

    // "mv3_client_linux_amd64.ini" in client mode, "update_linux_amd64.ini" in updater mode.
    static QString fileName(int clientUpdate);
    static QString packedSuffix() { return QStringLiteral("._lzma2_"); }
    static QString signatureSuffix() { return QStringLiteral(".sig"); }

    // The "::"-separated fields of a value; a list value (it had a comma) gives one empty field.
    static QStringList fields(const QVariant &value);
    // A relative path that stays inside its base directory: not empty, not absolute, no empty,
    // "." or ".." component, no backslash, no NUL.
    static bool isSafeRelativePath(const QString &path);
    // A size field: decimal digits only, and no more than a file can hold.
    static bool parseSize(const QString &text, quint64 &size);
    // Five fields, safe names and sizes, a patch that is not empty; false for any other patch line.
    static bool parsePatchLine(const QString &section, const Line &line, PatchEntry &entry);
    static bool isPatchKey(const QString &key) { return key.endsWith(QLatin1String("_patch_")); }

private:
    QList<Section> m_sections;
    int m_keyCount = 0;
};
