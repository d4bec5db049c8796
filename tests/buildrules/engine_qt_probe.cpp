// Must not compile with the engine's include path: the engine never sees Qt.
#include "streams.h"
#include <QtCore/QString>
