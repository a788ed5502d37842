#pragma once
// The command servers' connections as the lower libraries reach them: the
// task process's feedback route and velocity control's watch of its
// commanding connection. Both are asked on real-time threads (the motor loop
// queues feedback and asks the watch every cycle), so neither ever waits on a
// connection's send lock, which a send to a peer that stopped reading holds
// for as long as the send lasts. Bound by the composition root.
#include "online/velocity_ctrl.h"
#include "task/task_proc.h"

// live: rybus_route_stands; send: intf_reply (the sender's own thread waits there).
FeedbackRoute& server_feedback_route();
// stands: rybus_route_stands.
ConnectionWatch& server_connection_watch();
