// Defines TestKeys by running the publisher tool as a child process.
#include "testkeys.h"

#include "buildpaths.h"
#include "releasetoolrun.h"

#include <QFileInfo>
#include <QStringList>

QString TestKeys::releaseTool()
{
    return BuildPaths::releaseTool();
}

QString TestKeys::privateKey()
{
    return BuildPaths::testPrivateKey();
}

bool TestKeys::canSign()
{
    // A false answer means no signing is possible here: the key path must be non-empty, and both
    // the key file and the release tool must exist.
    return !privateKey().isEmpty() && QFileInfo::exists(privateKey()) && QFileInfo::exists(releaseTool());
}

bool TestKeys::sign(const QString &file, QString *output)
{
    // Runs the tool as "sign --key KEY FILE" and waits for its result; success is exit code 0, and
    // the tool's standard error becomes the message in output.
    const ReleaseToolRun r = ReleaseToolRun::run({QStringLiteral("sign"), QStringLiteral("--key"), privateKey(), file});
    if (output)
        *output = QString::fromLocal8Bit(r.err);
    return r.exitCode == 0;
}
