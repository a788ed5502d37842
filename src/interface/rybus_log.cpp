#include "interface/rybus_log.h"

#include <cstdio>

#include "debug/log_write_log.h"
#include "interface/tcp_client.h"
#include "records/rybus_t.h"

namespace {

// The frame's data bytes, with len clamped to the frame's room (0..320).
int frame_data_count(int32_t len)
{
    int n = len - 1;
    if (n < 0) n = 0;
    if (n > kTxbusDataMax) n = kTxbusDataMax;
    return n;
}

}  // namespace

void write_buf_rybus(int, const rybus_t* r)
{
    if (r == nullptr)
        return;
    char head[160];
    // The terminal's frames come without a connection: show -1 for the socket.
    int sock = r->client != nullptr ? r->client->sockfd.load() : -1;
    snprintf(head, sizeof(head), "sockfd:%d port:%ddata:%d %d %d %d ", sock, r->port,
             static_cast<int32_t>(r->frame.bus_flag), static_cast<int32_t>(r->frame.prot_flag), r->frame.len,
             r->frame.function);
    log_topic_hex(LogTopic::rybus, head, r->frame.data, frame_data_count(r->frame.len));
}
