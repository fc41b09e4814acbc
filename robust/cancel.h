// Cancellation of a running estimation: the check seam of numeric/cancel.h
// (CancelScope, cancel_requested), which the drivers of this layer and the
// refinement of geometry/ consult alike. See there for the check points and
// what a cancelled run leaves behind.
#pragma once

#include "numeric/cancel.h"
