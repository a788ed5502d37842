#pragma once
// CRC-16/MODBUS (reflected 0x8005, initial 0xFFFF, no final XOR). The low 8 bits
// of the result are the byte transmitted first. A count of 0 or less gives 0xFFFF.
#include <cstdint>

uint16_t crc16_modbus(const uint8_t* bytes, int n);
