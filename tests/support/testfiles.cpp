// Defines the shared test file helpers.
#include "testfiles.h"

#include "container.h"
#include "ensemble.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

QByteArray testPattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((quint32(i) * 2654435761u + quint32(seed) * 40503u) >> 13);
    return b;
}

QByteArray mixedContent(int size, int seed)
{
    QByteArray b;
    b.reserve(size);
    // The +1 keeps seed 0 from starting at zero, a state the xorshift steps below never leave.
    quint64 state = 0x9E3779B97F4A7C15ull * quint64(seed + 1);
    for (int line = 0; b.size() < size; ++line) {
        // Every round adds one numbered text line and then 1000 pseudo-random bytes, so text
        // recurs about once per kilobyte.
        b += "record " + QByteArray::number(line) + " of seed " + QByteArray::number(seed) + "\n";
        for (int i = 0; i < 1000; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b += char(state);
        }
    }
    // The last round overshoots, and truncating gives exactly size bytes; size 10 keeps only
    // "record 0 o" of the first line.
    b.truncate(size);
    return b;
}

QByteArray readTestFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeTestFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A short write counts as failure too, not only a file that cannot be opened.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QMap<QString, QString> treeSnapshot(const QString &root)
{
    QMap<QString, QString> nodes;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString node;
        if (info.isSymLink())
            node = QStringLiteral("link ") + info.symLinkTarget();
        else if (info.isDir())
            node = QStringLiteral("dir");
        else
            node =
                QStringLiteral("file ") +
                QString::fromLatin1(QCryptographicHash::hash(readTestFile(path), QCryptographicHash::Sha512).toHex());
        // Permissions are the QFile::Permissions flags in hex, so a mode change alone makes two
        // snapshots differ.
        node += QStringLiteral(" perms %1").arg(int(info.permissions()), 0, 16);
        // Keys drop root and the slash after it, so root /t and entry /t/a/b give a/b.
        nodes.insert(path.mid(root.size() + 1), node);
    }
    return nodes;
}

QByteArray ensemblePatch(const QByteArray &oldBytes, const QByteArray &newBytes)
{
    mvpatch::ReadStream oldStream(reinterpret_cast<const uint8_t *>(oldBytes.constData()), size_t(oldBytes.size()));
    mvpatch::ReadStream newStream(reinterpret_cast<const uint8_t *>(newBytes.constData()), size_t(newBytes.size()));
    mvpatch::WriteStream patch;
    if (!mvpatch::GenerateEnsemblePatch(&oldStream, &newStream, &patch))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(patch.Buffer()), int(patch.Length()));
}

QByteArray packedContainer(const QByteArray &bytes)
{
    // The temporary folder and both files are removed when dir goes out of scope, after the packed
    // bytes have been read.
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain"));
    const QString packed = dir.filePath(QStringLiteral("packed"));
    if (!writeTestFile(plain, bytes) || !mvpatch::PackContainerFile(QFile::encodeName(plain).toStdString(),
                                                                    QFile::encodeName(packed).toStdString(), false))
        return QByteArray();
    return readTestFile(packed);
}
