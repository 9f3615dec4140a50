/*
 * Finds out whether a spec could be opened by trying it as lightly as its scheme allows, and
 * returns the reason as text when it could not. transport_problem parses the spec and passes the
 * rest to the check for its scheme: a unix socket is connected to and a serial device is opened,
 * each released at once, while a USB name is only parsed. The answer holds for that moment; the
 * state may change before the real open.
 */
#include "sensor/dongle/rudiz_bumble/transport_probe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "ble/hci/transport/h4_transport.h"
#include "ble/hci/usb/usb_device_selector.h"
#include "sensor/dongle/rudiz_bumble/transport_cfg.h"

namespace sensor::rudiz_bumble {

namespace {

#if defined(_WIN32)
// Unix sockets are not offered on Windows: such a spec is as unusable as one nobody serves.
std::optional<std::string> unix_socket_problem(const std::string& path) {
    return "unix sockets are not available on Windows: " + path;
}

// A COM port ("COM3", or "\\.\COM3" as given): opened and closed again, as on POSIX.
std::optional<std::string> serial_problem(const std::string& path) {
    const std::wstring device = ble::hci::serial_device_path(path);
    // Share mode 0 asks for exclusive access, so a port that another program has open is reported
    // as a problem.
    HANDLE handle = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return "open " + path + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
    ::CloseHandle(handle);
    return std::nullopt;
}
#else
// Reads errno, so it must be called before anything else can overwrite the failing call's value.
std::string system_error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<std::string> unix_socket_problem(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= leaves room for the terminating zero that addr{} supplies: where sun_path has 108
    // octets, a path of 107 fits and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return "unix socket path too long or empty: " + path;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_error_text("socket");
    std::optional<std::string> problem;
    // The text is built before the close below, which may change errno.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) problem = system_error_text("connect " + path);
    ::close(fd);
    return problem;
}

// O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
std::optional<std::string> serial_problem(const std::string& path) {
    // Not blocking: a line waiting for its carrier would hold the check.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error_text("open " + path);
    ::close(fd);
    return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> transport_problem(const std::string& spec) {
    BumbleTransportCfg cfg;
    try {
        cfg = BumbleTransportCfg::from_spec(spec);
    } catch (const std::invalid_argument& e) {
        return std::string(e.what()) + " (the forms: usb:<index or bus-port>, unix:<socket path>, serial:<device>)";
    }
    // A spec without a rest is passed on as an empty string; for "unix" the path check then
    // refuses it.
    const std::string rest = cfg.rest.value_or("");
    switch (cfg.scheme) {
    case TransportScheme::unix: return unix_socket_problem(rest);
    case TransportScheme::serial: return serial_problem(rest);
    case TransportScheme::usb:
        try {
            // The parsed value is dropped; only whether parsing throws matters here.
            ble::hci::UsbSpec::parse(rest);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace sensor::rudiz_bumble
