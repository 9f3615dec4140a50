#include "ble/hci/transport/h4_transport.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <system_error>

#include "ble/hci/transport/h4_framer.h"
#include "sensor/common_tools/event_loop.h"

namespace ble::hci {

struct H4Transport::Io {
    explicit Io(asio::io_context& ctx) : stream(ctx) {}
    asio::posix::stream_descriptor stream;
    std::array<uint8_t, 4096> read_buf{};
    H4Framer framer;
    std::deque<Bytes> writes;
    bool writing = false;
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
    if (loop()->in_loop_thread() || !loop()->try_post(close_stream)) close_stream();
}

std::shared_ptr<H4Transport> H4Transport::adopt(std::shared_ptr<sensor::EventLoop> loop, int fd, HciMetadata metadata) {
    std::shared_ptr<H4Transport> t(new H4Transport(std::move(loop), metadata));
    t->start(fd);
    return t;
}

std::shared_ptr<H4Transport> H4Transport::open_unix(std::shared_ptr<sensor::EventLoop> loop, const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::system_error(std::make_error_code(std::errc::filename_too_long), "unix socket path");
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return adopt(std::move(loop), fd);
}

void H4Transport::start(int fd) {
    _io = std::make_shared<Io>(loop()->context());
    _io->stream.assign(fd);
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    asio::post(loop()->context(), [weak] {
        if (auto self = weak.lock()) self->read_more();
    });
}

void H4Transport::read_more() {
    auto io = _io;
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    io->stream.async_read_some(asio::buffer(io->read_buf), [weak, io](std::error_code ec, size_t n) {
        auto self = weak.lock();
        if (!self || self->closed()) return;
        if (ec) {
            self->report_lost(ec == asio::error::eof ? "end of stream" : ec.message());
            return;
        }
        const bool ok = io->framer.feed(std::span<const uint8_t>(io->read_buf.data(), n),
                                        [&](Packet p) { self->deliver(std::move(p)); });
        if (!ok) {
            self->report_lost(io->framer.error());
            return;
        }
        self->read_more();
    });
}

void H4Transport::send(const Packet& packet) {
    if (closed() || !_io) return;
    _io->writes.push_back(h4_encode(packet));
    if (!_io->writing) write_more();
}

void H4Transport::write_more() {
    auto io = _io;
    if (io->writes.empty()) {
        io->writing = false;
        return;
    }
    io->writing = true;
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    asio::async_write(io->stream, asio::buffer(io->writes.front()), [weak, io](std::error_code ec, size_t) {
        auto self = weak.lock();
        if (!self) return;
        // A close empties the queue while a write is in flight; that write is gone already.
        if (!io->writes.empty()) io->writes.pop_front();
        if (ec) {
            io->writing = false;
            if (!self->closed()) self->report_lost(ec.message());
            return;
        }
        self->write_more();
    });
}

asio::awaitable<void> H4Transport::close_on_owner() {
    if (_io) {
        std::error_code ignored;
        _io->stream.cancel(ignored);
        _io->stream.close(ignored);
        _io->writes.clear();
    }
    co_return;
}

}  // namespace ble::hci
