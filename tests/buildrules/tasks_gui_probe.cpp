// Must not compile with the task library's include path: tasks never paint.
#include "configuration.h"
#include <QtGui/QImage>
