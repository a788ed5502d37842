#pragma once
// The request length table of the command set.
#include "records/rybus_t.h"

// Request length check by function code: 0 accepted, -1 known code with a
// length it does not take, -2 unknown code.
int rybus_cmdcheck_len(const txbus_t* frame);
