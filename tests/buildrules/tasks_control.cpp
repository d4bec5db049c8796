// Compiles with the task library's include path: the control for the Widgets and Gui probes.
#include "configuration.h"
#include "updateengine.h"
#include <QtNetwork/QNetworkAccessManager>
