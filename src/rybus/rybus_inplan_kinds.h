#pragma once
// Kinds of the tasks that command handlers queue to be executed in order with
// the motion (the step process runs them when it reaches them), and the
// output an IO task sets.
#include <cstdint>

enum InplanKind : int32_t {
    KIND_COUNTER_RESET = 51,
    KIND_COUNTER_PLUS = 52,
    KIND_IO_DELAYED = 53,
    KIND_IO_AT_POSITION = 54,
    KIND_IO_NOW = 101,  // an output word or value set when the motion reaches it
    KIND_PAYLOAD = 102,
};

enum IoKind : uint8_t {
    IO_CGPIO_DIGITAL = 0,  // control-box digital outputs
    IO_TOOL_DIGITAL = 1,   // tool digital outputs
    IO_CGPIO_ANALOG1 = 2,  // control-box analog output 1
    IO_CGPIO_ANALOG2 = 3,  // control-box analog output 2
};
