// Defines UpdateSelfFileTaskSpecification: patch or unpack one updater file into the temporary directory, then check
// it.
#include "updateselffiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdateSelfFileTaskSpecification::UpdateSelfFileTaskSpecification(const ReplaceEntry &entry, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Config(config)
{
}

QString UpdateSelfFileTaskSpecification::outputPath() const
{
    // The installed name under the temporary directory: a temporary directory "/t" and a target
    // "lib/x.so" give "/t/lib/x.so".
    return m_Config->m_tempDir + QLatin1Char('/') + m_Entry.installedName();
}

void UpdateSelfFileTaskSpecification::execute()
{
    const QString &temp = m_Config->m_tempDir;
    const QString output = outputPath();
    // Only a five-field line needs building. A two-field line's installedName() falls back to
    // fileName, so its output path is the download itself, and it only gets the check below.
    if (m_Entry.hasTargetName()) {
        qDebug() << "Extracting updater file" << m_Entry.fileName << m_Entry.installedName() << m_Entry.isPatch();
        const QString outputDir = QFileInfo(output).absolutePath();
        // An installed name may lie in subfolders that do not exist yet in the temporary
        // directory.
        if (!QFileInfo::exists(outputDir))
            QDir().mkpath(outputDir);
        if (m_Entry.isPatch()) {
            const QString oldCopy = output + QStringLiteral("_old");
            // QFile::copy does not overwrite, so a leftover copy from an earlier attempt is
            // removed before the installed file is copied over it.
            if (QFileInfo::exists(oldCopy))
                QFile::remove(oldCopy);
            // Not acted on: without the copy the patch fails for lack of its source.
            QFile::copy(m_Config->m_installDir + QLatin1Char('/') + m_Entry.installedName(), oldCopy);
            emit message(QStringLiteral("Patching %1").arg(m_Entry.installedName()));
            addSubTask(new FileTaskSpecification_patch(nullptr, oldCopy, temp + QLatin1Char('/') + m_Entry.patchName,
                                                       output, this, 0.8));
        } else if (QFileInfo(m_Entry.fileName).suffix() == QLatin1String("_lzma2_")) {
            // A download whose last suffix is "_lzma2_" goes to the lzma2 unpacker; any other
            // packed download is treated as zip.
            addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, temp + QLatin1Char('/') + m_Entry.fileName,
                                                             output, this, 0.8));
        } else {
            addSubTask(new FileUnpackTaskSpecification_zip(nullptr, temp + QLatin1Char('/') + m_Entry.fileName, output,
                                                           this, 0.8));
        }
    }
    // A two-field line's output is its download; either way the new updater's file must be exactly
    // what the signed product ini lists before anything may start it.
    addSubTask(new CheckSignatureTaskSpecification(output, m_Entry.finalSha512(m_Entry.downloadSha512), true, this,
                                                   m_Entry.hasTargetName() ? 0.2 : 1.0));
    // The building step takes weight 0.8 and the check 0.2, or the check takes all 1.0 when
    // nothing is built, so each file adds the same total.
    state = Running;
    startSubtasks();
}

void UpdateSelfFileTaskSpecification::subtasksDone()
{
    // On any result but Finished a built output is deleted; a two-field line's output is the
    // download itself and is kept.
    if (combinedState() != Finished && m_Entry.hasTargetName())
        QFile::remove(outputPath());
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfFileTaskSpecification::reset()
{
    // The subtasks are deleted so that a later execute() builds a fresh list instead of adding to
    // the old one.
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
