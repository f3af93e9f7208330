// A UlonK that reports version 4.40: the driver's own control device with
// only its version code changed, for what a server does with an older driver.
#include "UlonK.h"

#undef ULONK_VERSION
#define ULONK_VERSION 440u

#include "Control.cpp"
