#pragma once
// What the two ends of the socket channel (socket_queue.h) share; not part of its interface.
#include <cerrno>

namespace sensor::socket_queue_detail {

inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace sensor::socket_queue_detail
