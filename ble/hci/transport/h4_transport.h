#pragma once
// HCI over an H4 byte stream: a connected socket (unix socket, socketpair; on Windows a
// TCP socket) or a serial line (pty, UART; on Windows a COM port).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "ble/hci/transport/transport.h"

namespace ble::hci {

class H4Framer;

#if defined(_WIN32)
using StreamHandle = std::uintptr_t;  // a connected SOCKET
// A COM port's device path: "COM3" becomes "\\.\COM3" (the device namespace reaches every port,
// COM10 and above only through it); a path given in that namespace stays as it is.
std::wstring serial_device_path(const std::string& spec);
#else
using StreamHandle = int;  // a descriptor
#endif

class H4Transport : public Transport {
public:
    // Takes ownership of `stream` and starts reading on `loop` (it must be an open byte stream;
    // on Windows a connected stream socket).
    static std::shared_ptr<H4Transport> adopt(std::shared_ptr<sensor::EventLoop> loop, StreamHandle stream,
                                              HciMetadata metadata = {});
    // Connects to a unix stream socket at `path`. Throws std::system_error (always on Windows,
    // where the kit offers no unix sockets).
    static std::shared_ptr<H4Transport> open_unix(std::shared_ptr<sensor::EventLoop> loop, const std::string& path);
    // Opens a serial device (a pty; on Windows a COM port, "COM3" or "\\.\COM3") in raw
    // mode. Throws std::system_error.
    static std::shared_ptr<H4Transport> open_serial(std::shared_ptr<sensor::EventLoop> loop, const std::string& path);

    ~H4Transport() override;
    HciMetadata metadata() const override { return _metadata; }
    void send(const Packet& packet) override;

protected:
    asio::awaitable<void> close_on_owner() override;

private:
    struct Io;
    H4Transport(std::shared_ptr<sensor::EventLoop> loop, HciMetadata metadata);
    void start(StreamHandle stream);
    void read_more();
    // What one read brought, framed and delivered; false when the stream is lost.
    bool take_read(std::error_code ec, std::span<const uint8_t> bytes, H4Framer& framer);
    void write_more();
    void wait_to_write();
    void fail_writes(std::string why);

    HciMetadata _metadata;
    std::shared_ptr<Io> _io;
};

}  // namespace ble::hci
