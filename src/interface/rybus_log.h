#pragma once
// Command frames in the topic file "./log/rybus/" (debug/log_write_log.h).
struct rybus_t;

// One record: socket (-1 without a connection), route, header and data bytes; a null frame is dropped.
void write_buf_rybus(int ignored, const rybus_t* frame);
