#pragma once
// The control box's Modbus cells: discrete inputs and coils 0 to 31, input and
// holding registers 0, 1, 3 and 4 answer from (and write to) the control-box IO
// process through its seam. Bound once, when that process starts (before any
// server accepts); without the process the cells stay plain storage.
void bind_control_box_register_hooks();
