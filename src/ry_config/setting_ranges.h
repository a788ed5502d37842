#pragma once
// Ranges of settings that both the commands that set them and the file loader
// hold values to, so a value from "ry_config.ini" meets the same limits as one
// from a client.

// Offsets and payload. They guard against garbage (no arm reaches a metre's
// thousandfold), not against a bad tool.
constexpr double kOffsetXyzMax = 1e6;                 // mm, each of x, y, z (TCP and world offset)
constexpr double kOffsetRpyMax = 62831.853071795864;  // rad, each of roll, pitch, yaw: 20000 pi
constexpr double kPayloadMassMax = 1e6;               // kg; the mass is at least 0
constexpr double kPayloadComMax = 1e6;                // mm, each coordinate of the centre of mass

// Written so that a value that is not a number is out of range too.
inline bool payload_mass_in_range(double kg) { return kg >= 0.0 && kg <= kPayloadMassMax; }
inline bool payload_com_in_range(double mm) { return mm >= -kPayloadComMax && mm <= kPayloadComMax; }
inline bool payload_in_ranges(double kg, const double com_mm[3])
{
    return payload_mass_in_range(kg) && payload_com_in_range(com_mm[0]) && payload_com_in_range(com_mm[1]) &&
           payload_com_in_range(com_mm[2]);
}

// Force/torque sensor on the joint bus: its bus id (the ids below are the
// joints'; the report carries one byte) and its rate (the report carries 16 bits).
constexpr int kFtSensorIdMin = 8;
constexpr int kFtSensorIdMax = 255;
constexpr int kFtSensorFreqMax = 65535;               // Hz; at least 1
