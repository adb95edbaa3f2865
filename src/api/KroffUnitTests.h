// The unit-test table a host can fetch with kQXGetUnitTests.
#pragma once
#include "vistarix/VistaroTypes.h"

extern "C" const QXUnitTest* KroffUnitTests_getTests();
