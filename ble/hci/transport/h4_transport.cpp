/*
 * Carries packets over a non-blocking POSIX descriptor driven by the event loop. Incoming bytes go
 * from read_more through take_read, which frames and delivers them, and then the next read starts.
 * Outgoing packets are encoded into a queue by send; write_more drains it, and wait_to_write
 * resumes the draining after the stream was full. Stream, buffers and queue sit in Io, which
 * pending reads and waits share, while they hold the transport only weakly, so it can be destroyed
 * with a read outstanding.
 */
#include "ble/hci/transport/h4_transport.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "ble/hci/transport/h4_framer.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/peer_write/peer_write.h"

namespace ble::hci {

struct H4Transport::Io {
    explicit Io(asio::io_context& ctx) : stream(ctx) {}
    asio::posix::stream_descriptor stream;
    std::array<uint8_t, 4096> read_buf{};
    H4Framer framer;
    std::deque<Bytes> writes;
    size_t front_written = 0;  // of writes.front()
    // While set, send only queues, so there is one wait at a time and packets keep their order.
    bool waiting_to_write = false;
    bool write_failed = false;  // the controller's end is gone: later packets are dropped
};

H4Transport::H4Transport(std::shared_ptr<sensor::EventLoop> loop, HciMetadata metadata)
    : Transport(std::move(loop)), _metadata(metadata) {}

H4Transport::~H4Transport() {
    if (!_io) return;
    // The stream belongs to the loop's reactor: it is closed there when the loop still runs.
    auto io = _io;
    auto close_stream = [io] {
        std::error_code ignored;
        io->stream.close(ignored);
    };
    // The closure holds Io and not this, so it may run after the destructor has returned. If the
    // loop refuses the post, the stream is closed on this thread.
    if (loop()->in_loop_thread() || !loop()->try_post(close_stream)) close_stream();
}

std::shared_ptr<H4Transport> H4Transport::adopt(std::shared_ptr<sensor::EventLoop> loop, int fd, HciMetadata metadata) {
    // start calls shared_from_this, so a shared_ptr must own the object before it runs; the
    // constructor could not do this work.
    std::shared_ptr<H4Transport> t(new H4Transport(std::move(loop), metadata));
    t->start(fd);
    return t;
}

std::shared_ptr<H4Transport> H4Transport::open_unix(std::shared_ptr<sensor::EventLoop> loop, const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero that the cleared addr supplies: with a sun_path of 108
    // bytes, the longest path is 107.
    if (path.size() >= sizeof addr.sun_path)
        throw std::system_error(std::make_error_code(std::errc::filename_too_long), "unix socket path");
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "connect " + path);
    }
    return adopt(std::move(loop), fd);
}

std::shared_ptr<H4Transport> H4Transport::open_serial(std::shared_ptr<sensor::EventLoop> loop, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios tio{};
    // Raw mode turns off echo, line buffering and character translation, which would alter binary
    // packets. A descriptor without terminal settings is used as it is.
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return adopt(std::move(loop), fd);
}

void H4Transport::start(int fd) {
    _io = std::make_shared<Io>(loop()->context());
    _io->stream.assign(fd);
    // Writes never block the loop: what the stream cannot take yet waits for room.
    std::error_code ignored;
    _io->stream.native_non_blocking(true, ignored);
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    // Posted, so a caller on the loop thread gets the transport back and can set its packet
    // handler before the first read; deliver drops packets while there is none.
    asio::post(loop()->context(), [weak] {
        if (auto self = weak.lock()) self->read_more();
    });
}

void H4Transport::read_more() {
    auto io = _io;
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    io->stream.async_read_some(asio::buffer(io->read_buf), [weak, io](std::error_code ec, size_t n) {
        auto self = weak.lock();
        // A read cancelled by a close ends here and is not reported as a lost stream.
        if (!self || self->closed()) return;
        // The next read starts only after the framer has consumed read_buf, which both reads use.
        if (self->take_read(ec, std::span<const uint8_t>(io->read_buf.data(), n), io->framer)) self->read_more();
    });
}

void H4Transport::send(const Packet& packet) {
    if (closed() || !_io || _io->write_failed) return;
    _io->writes.push_back(h4_encode(packet));
    if (!_io->waiting_to_write) write_more();
}

// Writes what the stream takes now and waits for room for the rest. The writes are ours
// rather than Asio's: a descriptor's write() raises SIGPIPE when the controller's end is
// gone, and the application embedding the kit may leave SIGPIPE at its default action.
void H4Transport::write_more() {
    auto io = _io;
    const int fd = io->stream.native_handle();
    while (!io->writes.empty()) {
        const Bytes& front = io->writes.front();
        const ssize_t n = sensor::write_to_peer(fd, front.data() + io->front_written, front.size() - io->front_written);
        if (n > 0) {
            // A short write keeps the packet at the front: if 4 of 10 bytes go out, the next write
            // offers the 6 bytes from offset 4, even after a wait.
            io->front_written += static_cast<size_t>(n);
            if (io->front_written == front.size()) {
                io->writes.pop_front();
                io->front_written = 0;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_to_write();
            return;
        }
        // A result of 0 sets no errno, hence the fixed text. The request was not empty, since an
        // encoded packet has at least its indicator byte.
        fail_writes(n < 0 ? std::strerror(errno) : "the stream took no bytes");
        return;
    }
}

void H4Transport::wait_to_write() {
    auto io = _io;
    io->waiting_to_write = true;
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    io->stream.async_wait(asio::posix::stream_descriptor::wait_write, [weak, io](std::error_code ec) {
        // Cleared before write_more runs, which sets it again through wait_to_write if the stream
        // fills up once more.
        io->waiting_to_write = false;
        auto self = weak.lock();
        if (!self || self->closed() || io->write_failed) return;
        if (ec) {
            self->fail_writes(ec.message());
            return;
        }
        self->write_more();
    });
}

// Empties the queue write_more is working on, so a caller must return right afterwards. If a read
// has already reported the loss, report_lost keeps that first reason.
void H4Transport::fail_writes(std::string why) {
    _io->write_failed = true;
    _io->writes.clear();
    _io->front_written = 0;
    // Reported from the loop, not from inside the send that found the stream broken: the
    // lost handler fails the host's commands, whose queue may be the caller.
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    asio::post(loop()->context(), [weak, why = std::move(why)]() mutable {
        if (auto self = weak.lock(); self && !self->closed()) self->report_lost(std::move(why));
    });
}

// finish_close sets _closed before this runs, so the handlers cancelled here return without
// reporting a loss. Packets still queued are dropped unsent.
asio::awaitable<void> H4Transport::close_on_owner() {
    if (_io) {
        std::error_code ignored;
        _io->stream.cancel(ignored);
        _io->stream.close(ignored);
        _io->writes.clear();
        _io->front_written = 0;
    }
    co_return;
}

}  // namespace ble::hci
