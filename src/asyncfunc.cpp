// Defines ASyncFunc; the class is abstract and only needs its meta-object and the empty hook here.
#include "asyncfunc.h"

void ASyncFunc::afterRun(bool) {}
