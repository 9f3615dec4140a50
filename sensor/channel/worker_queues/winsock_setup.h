#pragma once
// Windows only, inside worker_queues: the Winsock set-up the channel's sockets share. Sockets
// appear as NativeSocket, so that no Windows header reaches the files that include this one.
#include <chrono>
#include <cstdint>
#include <string>

#include "sensor/channel/worker_queues/channel_socket.h"

namespace sensor::winsock {

// Winsock started once for the process (never cleaned up: late threads may still use it).
void start();
// A TCP socket no child process inherits. Throws std::system_error.
NativeSocket tcp_socket();
// A listener on 127.0.0.1 at a port the system picks; `port` receives it. Throws.
NativeSocket listen_loopback(std::uint16_t& port);
// A connection to 127.0.0.1:`port`, blocking until made or refused. Throws.
NativeSocket connect_loopback(std::uint16_t port);
// A connected channel socket as the channel uses it: no child inherits it, small frames go
// out at once (no Nagle delay) and no call blocks (waits go through WSAPoll).
void prepare_connected(NativeSocket socket);
void close(NativeSocket socket);
// The last Winsock error as text, for messages.
std::string last_error_text(int error);
int last_error();

}  // namespace sensor::winsock
