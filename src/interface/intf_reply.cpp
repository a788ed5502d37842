/*
 * Sends a reply back along the route stored in its record, and tells whether that route still
 * leads to the same connection. Socket number and generation are both compared with the client
 * slot, so a slot taken over by a later connection does not match. The adapters at the end offer
 * this through two interfaces.
 */
#include "interface/intf_reply.h"

#include <cstdio>

#include "debug/log_write_buf.h"
#include "interface/reply_routes.h"
#include "interface/tcp_client.h"

ReplyResult intf_reply(const rybus_t* r)
{
    switch (r->port) {
    case INTF_SOCKET: {
        // kDelivered does not prove that bytes left: a null client or an encoding of 0 bytes
        // returns it too.
        TcpClient* c = r->client;
        // Text clients get their 5-byte line replies instead of frames.
        if (c == nullptr || tcp_type_is_text(c->tcp_type))
            return ReplyResult::kDelivered;
        uint8_t out[kFrameWireMax];
        int n = RybusProt::rybus_to_modbus(&r->frame, out);
        if (n > 0)
            tcp_client_send(c, r->sockfd, r->client_gen, out, n);
        return ReplyResult::kDelivered;
    }
    case INTF_NONE:
        return ReplyResult::kDelivered;
    case INTF_TERMINAL: {
        uint8_t out[kFrameWireMax];
        int n = RybusProt::rybus_to_modbus(&r->frame, out);
        print_hex("[intf rep] ", out, n);
        return ReplyResult::kDelivered;
    }
    default:
        log_printf("[intf rep]   Error: ret INTF_TYEE unknow\n");
        return ReplyResult::kNotDelivered;
    }
}

bool rybus_route_live(const rybus_t* r)
{
    TcpClient* c = r->client;
    if (c == nullptr)
        return false;
    // Waits for the lock, so the caller can be held up by a send in progress.
    std::lock_guard<PiMutex> lk(c->send_lock);
    return c->sockfd == r->sockfd && c->generation == r->client_gen && c->is_connected();
}

bool rybus_route_stands(const rybus_t* r)
{
    TcpClient* c = r->client;
    if (c == nullptr)
        return false;
    // Does not wait: while another thread holds the lock the route counts as standing, so true can
    // be an assumption, but false is certain.
    std::unique_lock<PiMutex> lk(c->send_lock, std::try_to_lock);
    if (!lk.owns_lock())
        return true;
    return c->sockfd == r->sockfd && c->generation == r->client_gen && c->is_connected();
}

namespace {
struct ServerFeedbackRoute final : FeedbackRoute {
    bool live(const rybus_t* frame) override { return rybus_route_stands(frame); }
    ReplyResult send(const rybus_t* frame) override { return intf_reply(frame); }
};

struct ServerConnectionWatch final : ConnectionWatch {
    bool stands(const rybus_t* cmd) override { return rybus_route_stands(cmd); }
};
}  // namespace

FeedbackRoute& server_feedback_route()
{
    static ServerFeedbackRoute route;
    return route;
}

ConnectionWatch& server_connection_watch()
{
    static ServerConnectionWatch watch;
    return watch;
}
