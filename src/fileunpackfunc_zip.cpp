// Defines FileUnpackFunc_Zip on zlib's gz interface, writing through a temporary beside the target.
#include "fileunpackfunc_zip.h"

#include "files.h"

#include <zlib.h>

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &source, const QString &target) : SlowFileOpFunc(source, target) {}

bool FileUnpackFunc_Zip::run()
{
    mvpatch::ReplacementFile out(m_Target.toUtf8().toStdString());
    if (!out.IsOpen())
        return false;
    gzFile in = gzopen(m_Source.toUtf8().constData(), "rb");
    if (!in)
        return false;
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
    }
    // A truncated stream also reads 0 at its end; only the error state and the close tell.
    int status = Z_OK;
    gzerror(in, &status);
    const int closed = gzclose(in);
    if (status != Z_OK || closed != Z_OK)
        return false;
    return out.Commit();
}
