// Defines FileUnpackFunc_Zip on zlib's gz interface, writing through a temporary beside the target.
#include "fileunpackfunc_zip.h"

#include "files.h"

#include <QFileInfo>

#include <zlib.h>

// Offsets into sources of 4 GiB and more.
static_assert(sizeof(z_off_t) >= 8, "zlib's file offsets must have 64 bits");

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &source, const QString &target) : SlowFileOpFunc(source, target) {}

bool FileUnpackFunc_Zip::run()
{
    mvpatch::ReplacementFile out(m_Target.toUtf8().toStdString(), mvpatch::ReplacementFile::kKeepMode, m_Durability);
    if (!out.IsOpen())
        return false;
    gzFile in = gzopen(m_Source.toUtf8().constData(), "rb");
    if (!in)
        return false;
    // The share of the source consumed, in steps of one per mille: a large file shows it moving,
    // and the queue to the task stays short.
    const qint64 total = QFileInfo(m_Source).size();
    qint64 shown = 0;
    gzrewind(in);
    char buffer[kBufferSize];
    for (;;) {
        const int got = gzread(in, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 || !out.Write(reinterpret_cast<const uint8_t *>(buffer), size_t(got))) {
            gzclose(in);
            return false;
        }
        const qint64 done = total > 0 ? qMin<qint64>(1000, qint64(double(gzoffset(in)) * 1000 / double(total))) : 0;
        if (done > shown) {
            shown = done;
            emit progress(qreal(done) / 1000);
        }
    }
    // A truncated stream also reads 0 at its end; only the error state and the close tell. One cut
    // short where a read had just filled the buffer passes even those; the digest check after the
    // unpack finds it.
    int status = Z_OK;
    gzerror(in, &status);
    const int closed = gzclose(in);
    if (status != Z_OK || closed != Z_OK)
        return false;
    return out.Commit();
}
