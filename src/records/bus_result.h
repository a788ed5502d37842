#pragma once
// Result of a register-bus transaction (joint bus and tool bus alike). It sits
// with the records, below the bus itself, because the robot state's seams to
// the buses hand it on as it is.
// Transaction results. Their values are stored per id and reach logs and
// replies as numbers, so they stay fixed.
enum class ServoBusResult : int {
    kOk = 0,          // answer received (error-value read: any answer with the address)
    kErrorAnswer = 1, // error answer received; its code is stored for the id
    kTimeout = 3,     // no answer within the time-out on all three tries
    // Nothing was sent: the device is not open, the id is out of range or the
    // count is bad. The bus wrappers give it too while there is no bus or the
    // id may not be addressed now (see tgpio_fun.h).
    kNotOpen = -1,
};

// The number a result is stored, logged and replied as.
constexpr int bus_code(ServoBusResult r)
{
    return static_cast<int>(r);
}
