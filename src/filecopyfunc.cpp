// Defines FileCopyFunc: stream the source into a file beside the destination, then move it into place.
#include "filecopyfunc.h"

#include "files.h"
#include "testhooks.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <vector>

FileCopyFunc::FileCopyFunc(const QString &source, const QString &target) : SlowFileOpFunc(source, target) {}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_Source << m_Target;
    const QFileInfo target(m_Target);
    // Also stops on a symbolic link whose target is missing: exists() follows the link and reports
    // false, but isSymLink() still sees the entry.
    if (target.exists() || target.isSymLink())
        return false;
    QFile source(m_Source);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    const qint64 total = source.size();
    mvpatch::ReplacementFile output(QFile::encodeName(m_Target).toStdString(), mvpatch::ReplacementFile::kKeepMode,
                                    m_Durability);
    if (!output.IsOpen())
        return false;
    // A 1 MiB buffer means one read call and one write call for each MiB of the source.
    std::vector<char> buffer(1 << 20);
    qint64 copied = 0;
    for (;;) {
        const qint64 n = source.read(buffer.data(), qint64(buffer.size()));
        // A read error returns before Commit, so the destination path never receives a partial
        // copy.
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!output.Write(reinterpret_cast<const uint8_t *>(buffer.data()), size_t(n)))
            return false;
        copied += n;
        TestHooks::step("copy write");
        // An empty source sends no progress at all, which avoids dividing by zero. If the source
        // grows after size() was read, progress can go above 1.
        if (total > 0)
            emit progress(qreal(copied) / qreal(total));
    }
    // Never replaces an entry that appeared meanwhile, a link included.
    return output.Commit(false);
}
