#pragma once
// Reply routing: every reply and feedback frame leaves through intf_reply,
// which sends it on the connection its command came from, or drops it.
#include "records/rybus_t.h"

// Routes a reply or feedback frame by its port: 0 printed, sent or dropped by
// rule (a stale or text-client route is dropped silently); -1 for a port that
// is not one of the three routes.
int intf_reply(const rybus_t* frame);

// Whether the frame's connection is still the one the command came from and
// still connected (the feedback sender's test before it sends).
bool rybus_route_live(const rybus_t* frame);
