#pragma once
// One end of a channel's stream socket: the little the socket channel (socket_queue.h) asks of
// the system, so that the channel's framing, bounds and credit are one code on every system.
//
// Linux: one end of a private AF_UNIX socketpair, blocking, with MSG_DONTWAIT for the calls
// that must not wait. Windows: one end of a loopback TCP connection (Winsock has no socketpair,
// and a socket a child inherits does not work everywhere: the worker connects back instead,
// see worker_channels.h). There the application's end exists before the worker has connected
// (the channel takes commands from the start): until attach() it keeps what is sent and has
// nothing to read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace sensor {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // a Winsock SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

class ChannelSocket {
public:
    enum class IoStatus {
        ok,           // `bytes` moved (at least one)
        would_block,  // nothing now; a call that may wait never returns this
        ended,        // the peer has gone or this end was shut: end of file, reset, broken pipe
        failed,       // anything else (no memory for a send just now)
    };
    struct Io {
        std::size_t bytes = 0;
        IoStatus status = IoStatus::ok;
    };
    struct Readiness {
        bool readable = false;  // data, the end of the stream or an error: a receive will tell
        bool writable = false;
    };

    // Takes ownership of a connected stream socket.
    explicit ChannelSocket(NativeSocket socket);
    ~ChannelSocket();
    ChannelSocket(const ChannelSocket&) = delete;
    ChannelSocket& operator=(const ChannelSocket&) = delete;

    // Both ends of a fresh private connection within this process.
    static std::pair<std::shared_ptr<ChannelSocket>, std::shared_ptr<ChannelSocket>> make_pair();

    // One send of `pieces`, laid end to end; `wait`: until at least a byte went.
    Io send(std::span<const std::span<const std::uint8_t>> pieces, bool wait);
    // One receive into `into`; `wait`: until something came or the stream ended.
    Io receive(std::span<std::uint8_t> into, bool wait);
    // Waits until readable or, with `for_write`, writable; nullopt waits without a limit.
    // Returns what it saw (nothing when the limit passed).
    Readiness wait(bool for_write, std::optional<std::chrono::nanoseconds> limit);
    // Ends this end for both directions: what it sent stays readable for the peer, which then
    // sees the end; a call waiting on this end returns. A writing end's close.
    void shutdown();
    // The same, and what the peer still sends is refused, so that a peer waiting in a send
    // learns of it: a reading end's close.
    void refuse();
    // The peer has ended its stream: nothing will be sent back any more either.
    void peer_finished();
    // Shuts this end (shutdown()) and waits up to `limit` for the peer to end its own, taking
    // in (and dropping) what it still sends. On Windows a socket closed with unread bytes ends
    // its connection with a reset, which can cost the peer the last frames it has not read yet;
    // closed after this it holds nothing unread. A socketpair loses nothing: no wait there.
    void finish(std::chrono::milliseconds limit);
    // The send buffer's size as the system charges it, 0 when unknown.
    std::size_t send_buffer_size() const;
    // Bytes sent and not yet taken by the peer's socket; nullopt when the system cannot say.
    std::optional<std::size_t> queued_send_bytes() const;
    // The handle an owner's event loop may wait on; kNoSocket while there is none.
    NativeSocket native() const;

#ifdef _WIN32
    // The application's end of a channel whose peer has not connected yet.
    static std::shared_ptr<ChannelSocket> unattached();
    // The connection for an unattached end arrived (connected, prepared as a channel's): what
    // was sent before goes first, within `limit`. False (and `socket` closed) when this end was
    // given up already, or the peer did not take what was sent before within the limit.
    bool attach(NativeSocket socket, std::chrono::milliseconds limit);
    // No connection will come: the end reads as ended.
    void give_up();
#endif

private:
#ifdef _WIN32
    struct State;
    ChannelSocket();
    std::unique_ptr<State> _state;
#else
    const int _fd;
#endif
};

}  // namespace sensor
