#include "sensor/dongle/bumble_client/bumble_stack.h"

#include <map>
#include <mutex>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/future.h"

namespace sensor::rudiz_bumble {

namespace {

// The address the kit's clients connect from (random static).
constexpr const char* CLIENT_BD_ADDR = "F0:F1:F2:F3:F4:F6";

// One entry per transport; a stack being made is shared by every client that asks meanwhile.
std::mutex g_mu;
std::map<const ble::hci::Transport*, std::pair<std::weak_ptr<ble::hci::Transport>, Future<std::shared_ptr<BumbleStack>>>>
    g_stacks;

}  // namespace

asio::awaitable<std::shared_ptr<BumbleStack>> BumbleStack::for_transport(std::shared_ptr<ble::hci::Transport> transport) {
    Future<std::shared_ptr<BumbleStack>> made;
    bool maker = false;
    {
        std::lock_guard lock(g_mu);
        // A closed transport's stack is of no more use (and holds the transport).
        std::erase_if(g_stacks, [](const auto& e) {
            auto t = e.second.first.lock();
            return !t || t->closed();
        });
        auto it = g_stacks.find(transport.get());
        if (it == g_stacks.end() || (it->second.second.done() && it->second.second.exception())) {
            made = Future<std::shared_ptr<BumbleStack>>::create();
            g_stacks[transport.get()] = {transport, made};
            maker = true;
        } else {
            made = it->second.second;
        }
    }
    if (maker) {
        try {
            std::shared_ptr<BumbleStack> stack(new BumbleStack());
            stack->_transport = transport;
            stack->_device = ble::hci::Device::from_config_with_hci({"client", CLIENT_BD_ADDR}, transport);
            co_await stack->_device->power_on();
            stack->_connections = ble::hci::ConnectionManager::create(stack->_device->host());
            made.set_result(stack);
        } catch (...) {
            made.set_exception(std::current_exception());
        }
    }
    co_return co_await await_future(made);
}

}  // namespace sensor::rudiz_bumble
