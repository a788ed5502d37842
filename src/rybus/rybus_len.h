#pragma once
// The request length table of the command set.
#include "records/rybus_t.h"

// Request length check by function code. Its value is logged when a request
// is refused.
enum class [[nodiscard]] LengthCheck : int {
    kAccepted = 0,      // the code takes this length
    kBadLength = -1,    // a known code with a length it does not take
    kUnknownCode = -2,  // no such function code
};

LengthCheck rybus_cmdcheck_len(const txbus_t* frame);
