// Defines TestKeys by running the publisher tool as a child process.
#include "testkeys.h"

#include "releasetoolrun.h"

#include <QFileInfo>
#include <QStringList>

#ifndef MV3_RELEASE_TOOL
#define MV3_RELEASE_TOOL ""
#endif
#ifndef MV3_TEST_PRIVATE_KEY
#define MV3_TEST_PRIVATE_KEY ""
#endif

QString TestKeys::releaseTool()
{
    return QStringLiteral(MV3_RELEASE_TOOL);
}

QString TestKeys::privateKey()
{
    return QStringLiteral(MV3_TEST_PRIVATE_KEY);
}

bool TestKeys::canSign()
{
    return !privateKey().isEmpty() && QFileInfo::exists(privateKey()) && QFileInfo::exists(releaseTool());
}

bool TestKeys::sign(const QString &file, QString *output)
{
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("sign"), QStringLiteral("--key"), privateKey(), file});
    if (output)
        *output = QString::fromLocal8Bit(r.err);
    return r.exitCode == 0;
}
