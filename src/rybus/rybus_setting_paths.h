#pragma once
// Steps that several command families take when they change a setting the
// motion depends on: the settings commands, the in-plan payload and the
// identification, which neutralises and restores those settings itself.

// Stops a running motion and resynchronises the processes before such a
// setting changes (joints from the drives outside simulation).
void stop_for_setting();

// The payload command's range: mass 0 .. 1e6 kg, centre of mass within
// +-1e6 mm (values that are not numbers fail). Out of range: logs which part
// failed and returns false; the caller raises the warning its own way.
bool payload_in_range(double mass_kg, const double com_mm[3]);
