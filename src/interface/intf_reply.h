#pragma once
// Reply routing: every reply and feedback frame leaves through intf_reply,
// which sends it on the connection its command came from, or drops it.
#include "records/rybus_t.h"

// Routes a reply or feedback frame by its port: kDelivered when printed, sent
// or dropped by rule (a stale or text-client route is dropped silently);
// kNotDelivered for a port that is not one of the three routes.
ReplyResult intf_reply(const rybus_t* frame);

// Whether the frame's connection is still the one the command came from and
// still connected. Waits for the connection's send lock.
bool rybus_route_live(const rybus_t* frame);

// The same test for a caller that must not wait (a real-time thread): a
// connection whose send lock is held right now, by a send that may last until
// the send time-out, counts as standing; whoever sends on it decides under the
// lock.
bool rybus_route_stands(const rybus_t* frame);
