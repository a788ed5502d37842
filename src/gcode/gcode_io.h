#pragma once
// The outputs that G-code M words write at once, on boards served by
// components above the command side: the control-box IO process and the tool
// IO process. Each is a seam (runtime/seam.h); the interface's own functions
// are what a missing component does, and the composition root binds the real
// process once it exists.
#include <cstdint>

#include "runtime/seam.h"

// Control-box outputs (the control-box IO process). Not present: nothing is
// written, as its setters do without the cgpio feature.
struct CgpioOutputs {
    virtual ~CgpioOutputs() = default;
    // Digital outputs: per 16-bit half (low: outputs 0-7, high: 8-15) the mask
    // in bits 8-15 and the levels in bits 0-7; unmasked outputs keep their level.
    virtual void set_digit_auxoutput(uint32_t word) { (void)word; }
    // Raw values of analog outputs 1 and 2 (0..4095 is 0..10 V).
    virtual void set_analog_output1(int32_t raw) { (void)raw; }
    virtual void set_analog_output2(int32_t raw) { (void)raw; }
};

// Tool-bus transactions (the tool IO process). Not present: every request
// fails with kToolBusAbsent and nothing is sent.
struct ToolBus {
    static constexpr int kToolBusAbsent = -1;  // result of a transaction without a tool bus
    virtual ~ToolBus() = default;
    // Writes a 16-bit register of a tool-bus device: 0 done, else the bus error.
    virtual int set_servo_16b(int id, int reg, int value)
    {
        (void)id, (void)reg, (void)value;
        return kToolBusAbsent;
    }
    // Passes a Modbus RTU request body (address, function, data; no CRC) of n
    // bytes to the device behind the tool board of bus id `id`; the answer
    // body goes to answer (cap bytes) and its length to *answer_len.
    // 0 done, else the bus error (answer_len 0).
    virtual int set_servo_modbus(int id, const uint8_t* req, int n, uint8_t* answer, int cap, int* answer_len)
    {
        (void)id, (void)req, (void)n, (void)answer, (void)cap;
        *answer_len = 0;
        return kToolBusAbsent;
    }
};
