// H4 on Windows: the byte stream is a connected stream socket or a COM port, both driven
// by Asio's completion port. Unix sockets are not offered there.
#include "ble/hci/transport/h4_transport.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/serial_port.hpp>
#include <asio/write.hpp>

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <deque>
#include <system_error>
#include <type_traits>
#include <variant>

#include "ble/hci/transport/h4_framer.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/platform_os/utf8_path.h"

namespace ble::hci {

std::wstring serial_device_path(const std::string& spec) {
    const std::wstring wide = sensor::wide_from_utf8(spec);
    return wide.starts_with(L"\\\\") ? wide : L"\\\\.\\" + wide;
}

struct H4Transport::Io {
    explicit Io(asio::io_context& ctx) : context(ctx) {}
    asio::io_context& context;
    std::variant<std::monostate, asio::ip::tcp::socket, asio::serial_port> stream;
    std::array<uint8_t, 4096> read_buf{};
    H4Framer framer;
    std::deque<Bytes> writes;
    bool writing = false;
    bool write_failed = false;  // the controller's end is gone: later packets are dropped

    template <typename F>
    void with_stream(F fn) {
        std::visit(
            [&](auto& s) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) fn(s);
            },
            stream);
    }
    void close() {
        with_stream([](auto& s) {
            std::error_code ignored;
            s.cancel(ignored);
            s.close(ignored);
        });
    }
};

H4Transport::H4Transport(std::shared_ptr<sensor::EventLoop> loop, HciMetadata metadata)
    : Transport(std::move(loop)), _metadata(metadata) {}

H4Transport::~H4Transport() {
    if (!_io) return;
    // The stream belongs to the loop's completion port: it is closed there when the loop still runs.
    auto io = _io;
    auto close_stream = [io] { io->close(); };
    if (loop()->in_loop_thread() || !loop()->try_post(close_stream)) close_stream();
}

std::shared_ptr<H4Transport> H4Transport::adopt(std::shared_ptr<sensor::EventLoop> loop, StreamHandle stream,
                                                HciMetadata metadata) {
    std::shared_ptr<H4Transport> t(new H4Transport(std::move(loop), metadata));
    t->start(stream);
    return t;
}

std::shared_ptr<H4Transport> H4Transport::open_unix(std::shared_ptr<sensor::EventLoop>, const std::string& path) {
    throw std::system_error(std::make_error_code(std::errc::address_family_not_supported),
                            "unix sockets are not available on Windows: " + path);
}

std::shared_ptr<H4Transport> H4Transport::open_serial(std::shared_ptr<sensor::EventLoop> loop, const std::string& path) {
    // Opened here rather than by Asio, whose open takes the name in the ANSI code page.
    HANDLE handle = ::CreateFileW(serial_device_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "open " + path);
    std::shared_ptr<H4Transport> t(new H4Transport(std::move(loop), {}));
    t->_io = std::make_shared<Io>(t->loop()->context());
    auto& port = t->_io->stream.emplace<asio::serial_port>(t->_io->context);
    std::error_code ec;
    port.assign(handle, ec);
    if (ec) {
        ::CloseHandle(handle);
        throw std::system_error(ec, "open " + path);
    }
    // Raw bytes, as on a POSIX line: binary, eight data bits, no parity, no byte stripped or
    // aborting on a line error. Reads return whatever has arrived (Asio's own open sets the
    // same time-outs).
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(handle, &dcb)) {
        dcb.fBinary = TRUE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        dcb.ByteSize = 8;
        dcb.fParity = FALSE;
        dcb.Parity = NOPARITY;
        ::SetCommState(handle, &dcb);
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 1;
    ::SetCommTimeouts(handle, &timeouts);
    std::weak_ptr<H4Transport> weak = t;
    asio::post(t->loop()->context(), [weak] {
        if (auto self = weak.lock()) self->read_more();
    });
    return t;
}

void H4Transport::start(StreamHandle stream) {
    _io = std::make_shared<Io>(loop()->context());
    auto& socket = _io->stream.emplace<asio::ip::tcp::socket>(_io->context);
    sockaddr_storage local{};
    int length = sizeof local;
    const SOCKET s = static_cast<SOCKET>(stream);
    const bool v6 = ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
    std::error_code ec;
    socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), s, ec);
    if (ec) {
        ::closesocket(s);
        throw std::system_error(ec, "adopt stream socket");
    }
    // H4 packets are small and each one waits for its answer.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    asio::post(loop()->context(), [weak] {
        if (auto self = weak.lock()) self->read_more();
    });
}

void H4Transport::read_more() {
    auto io = _io;
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    io->with_stream([&](auto& s) {
        s.async_read_some(asio::buffer(io->read_buf), [weak, io](std::error_code ec, size_t n) {
            auto self = weak.lock();
            if (!self || self->closed()) return;
            if (self->take_read(ec, std::span<const uint8_t>(io->read_buf.data(), n), io->framer)) self->read_more();
        });
    });
}

void H4Transport::send(const Packet& packet) {
    if (closed() || !_io || _io->write_failed) return;
    _io->writes.push_back(h4_encode(packet));
    if (!_io->writing) write_more();
}

// One packet at a time, in order; a packet is written whole before the next one starts.
void H4Transport::write_more() {
    auto io = _io;
    if (io->writes.empty()) {
        io->writing = false;
        return;
    }
    io->writing = true;
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    io->with_stream([&](auto& s) {
        asio::async_write(s, asio::buffer(io->writes.front()), [weak, io](std::error_code ec, size_t) {
            auto self = weak.lock();
            if (!self || self->closed() || io->write_failed) return;
            if (ec) {
                self->fail_writes(ec.message());
                return;
            }
            io->writes.pop_front();
            self->write_more();
        });
    });
}

void H4Transport::fail_writes(std::string why) {
    _io->write_failed = true;
    _io->writing = false;
    _io->writes.clear();
    // Reported from the loop, as on POSIX: the lost handler fails the host's commands, whose
    // queue may be what is writing.
    std::weak_ptr<H4Transport> weak = std::static_pointer_cast<H4Transport>(shared_from_this());
    asio::post(loop()->context(), [weak, why = std::move(why)]() mutable {
        if (auto self = weak.lock(); self && !self->closed()) self->report_lost(std::move(why));
    });
}

asio::awaitable<void> H4Transport::close_on_owner() {
    if (_io) {
        _io->close();
        _io->writes.clear();
    }
    co_return;
}

}  // namespace ble::hci
