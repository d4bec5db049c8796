// Defines ToolPaths from the paths the build gives this file.
#include "toolpaths.h"

const char *ToolPaths::mvpatchTool()
{
    return MVPATCH_TOOL;
}

const char *ToolPaths::goldenDir()
{
    return MVPATCH_GOLDEN_DIR;
}

const char *ToolPaths::foreignDir()
{
    return MVPATCH_FOREIGN_DIR;
}
