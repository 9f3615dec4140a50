// Link tuning's decisions and messages, with a fake Windows behind its interfaces.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <stdexcept>

#include "sensor/base/link_tuning/link_tuning.h"

namespace {

using namespace sensor::link_tuning;

// A runtime object that carries only a label, so a test can tell which preset reached the request
// and which request ended up stored on the client.
struct Named : RuntimeObject {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string name;
};

std::string name_of(const ObjectPtr& object) {
    auto named = std::dynamic_pointer_cast<Named>(object);
    return named ? named->name : "<none>";
}

// Keeps the connect operation in op, so whatever was installed last is what the next connect runs.
// replacements counts only the installations that went through.
struct FakeClientClass : ClientClass {
    bool patched = false;
    ConnectOperation op;
    int replacements = 0;
    bool refuse_replacement = false;

    bool high_throughput_patched() const override { return patched; }
    void set_high_throughput_patched() override { patched = true; }
    ConnectOperation connect() const override { return op; }
    void set_connect(ConnectOperation connect) override {
        // The refusal is thrown before op is touched, so a refused replacement leaves the earlier
        // operation in place and the count unchanged.
        if (refuse_replacement) throw std::runtime_error("class is sealed");
        op = std::move(connect);
        ++replacements;
    }
};

struct FakeParameters : PreferredParametersClass {
    // The transparent comparator lets find take the string_view directly, without building a
    // std::string for the lookup.
    std::map<std::string, PresetFactory, std::less<>> members;
    PresetFactory preset_member(std::string_view name) override {
        auto it = members.find(name);
        // An unknown name gives an empty factory, which is a different outcome from a factory that
        // exists and returns a null object. RequestOutcomes has a case for each.
        return it == members.end() ? PresetFactory{} : it->second;
    }
};

struct FakeDevice : DeviceObject {
    std::map<std::string, RequestOperation, std::less<>> members;
    std::vector<std::string> looked_up;
    RequestOperation request_member(std::string_view name) override {
        // The name is noted before the search, so a miss is recorded as well. The list therefore
        // shows which names were asked for and in what order.
        looked_up.emplace_back(name);
        auto it = members.find(name);
        return it == members.end() ? RequestOperation{} : it->second;
    }
};

// The device pointer is null until a test or Rig sets it, and a null one is how a client without a
// device object is represented.
struct FakeClient : NativeClient {
    std::shared_ptr<DeviceObject> device;
    ObjectPtr stored;
    bool refuse_store = false;
    std::shared_ptr<DeviceObject> requester() override { return device; }
    void set_high_throughput_request(ObjectPtr request) override {
        // Throwing before the assignment keeps the earlier request in stored, which is what the
        // failing cases of RequestOutcomes check.
        if (refuse_store) throw std::runtime_error("read-only");
        stored = std::move(request);
    }
};

struct FakePlatform : Platform {
    std::string os = "Windows";
    FakeClientClass client;
    FakeParameters parameters;
    // When either of these is set, asking for that class throws with this text, and the tests
    // expect to find the same text at the end of the logged message.
    std::optional<std::string> client_class_missing;
    std::optional<std::string> parameters_missing;
    std::vector<std::string> messages;

    std::string os_name() const override { return os; }
    ClientClass& client_class() override {
        if (client_class_missing) throw std::runtime_error(*client_class_missing);
        return client;
    }
    PreferredParametersClass& preferred_parameters_class() override {
        if (parameters_missing) throw std::runtime_error(*parameters_missing);
        return parameters;
    }
    void log_debug(std::string_view logger, std::string_view message) override {
        // Checked on each message as it arrives, so a wrong logger name fails whichever test
        // caused it.
        EXPECT_EQ(logger, "sensor.link_tuning");
        messages.emplace_back(message);
    }
};

struct Connects {
    int count = 0;
    bool fail = false;
};

// The coroutine holds only a pointer to the counters, so they must outlive the operation. Its body
// does not start when the function is called, only once run() has spawned the returned awaitable.
asio::awaitable<void> plain_connect(Connects* connects, NativeClient&) {
    // Counted before the failure is thrown, so a failed attempt counts as an attempt too.
    ++connects->count;
    if (connects->fail) throw std::runtime_error("connect timed out");
    co_return;
}

// Runs one operation to its end on the calling thread. io.run() returns once no work is left, so
// the future is ready when get() is reached, and get() rethrows whatever the operation threw.
// Calling get() first would block for good, since nothing else drives io.
void run(asio::awaitable<void> op) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    done.get();
}

// A Windows whose every piece is there: the preset under its first name and the request
// operation under its first name, counting the requests.
struct Rig {
    // The callbacks capture this, so a Rig has to stay where it was built; a copy would still
    // count into the original. The members are declared further down but are all initialised
    // before this body runs.
    Rig() {
        platform->client.op = [this](NativeClient& self) { return plain_connect(&connects, self); };
        platform->parameters.members["throughput_optimized"] = [] { return std::make_shared<Named>("preset"); };
        device->members["request_preferred_connection_parameters"] = [this](const ObjectPtr& preset) {
            ++requests;
            // A wrong preset turns into a failed request, so each test that expects a successful
            // request also checks that the right preset was handed over.
            if (name_of(preset) != "preset") throw std::runtime_error("wrong preset");
            // The label carries the running count, so the first stored object is "request 1" and
            // the next "request 2".
            return std::make_shared<Named>("request " + std::to_string(requests));
        };
        client.device = device;
    }
    // Looks up op at the moment of the call, so after apply() it goes through the installed
    // replacement and before that through plain_connect alone.
    void connect() { run(platform->client.op(client)); }

    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    FakeClient client;
    Connects connects;
    int requests = 0;
};

TEST(LinkTuning, ElsewhereThanWindowsNothingChanges) {
    Rig rig;
    rig.platform->os = "Linux";
    apply(rig.platform);
    EXPECT_EQ(rig.platform->client.replacements, 0);
    EXPECT_FALSE(rig.platform->client.patched);
    // The direct call has to decline as well, not just the installation, even though this rig has
    // every piece a request needs.
    EXPECT_FALSE(_set_high_throughput(*rig.platform, rig.client));
    EXPECT_TRUE(rig.platform->messages.empty());
    EXPECT_EQ(rig.requests, 0);
}

TEST(LinkTuning, AppliedTwiceEveryConnectRequestsOnceAndKeepsTheLatestRequest) {
    Rig rig;
    apply(rig.platform);
    // Wrapping the already wrapped operation would make each connect send two requests. One
    // replacement here, and two requests after two connects below, rule that out.
    apply(rig.platform);
    EXPECT_EQ(rig.platform->client.replacements, 1);
    EXPECT_EQ(rig.platform->messages, std::vector<std::string>{"Applied bleak WinRT high-throughput patch"});

    rig.connect();
    rig.connect();
    EXPECT_EQ(rig.connects.count, 2);
    EXPECT_EQ(rig.requests, 2);
    // The label shows that the second connect overwrote what the first had stored.
    EXPECT_EQ(name_of(rig.client.stored), "request 2");
    EXPECT_EQ(rig.platform->messages,
              (std::vector<std::string>{"Applied bleak WinRT high-throughput patch",
                                        "Requested WinRT high-throughput connection parameters",
                                        "Requested WinRT high-throughput connection parameters"}));
}

TEST(LinkTuning, AFailedConnectFailsAsBeforeWithoutARequest) {
    Rig rig;
    apply(rig.platform);
    // Set after the installation, which works because plain_connect reads the flag through its
    // pointer only when it runs.
    rig.connects.fail = true;
    try {
        rig.connect();
        FAIL() << "connect succeeded";
    } catch (const std::runtime_error& e) {
        // The original exception has to come through the replacement with its text unchanged.
        EXPECT_STREQ(e.what(), "connect timed out");
    }
    EXPECT_EQ(rig.requests, 0);
    EXPECT_EQ(rig.platform->messages.size(), 1u);  // the installation's own line
}

TEST(LinkTuning, AClientWithoutADeviceObjectConnectsWithoutAWord) {
    Rig rig;
    apply(rig.platform);
    // Drops the installation's line, so the final check for no messages covers both the connect
    // and the direct call.
    rig.platform->messages.clear();
    rig.client.device = nullptr;
    rig.connect();
    EXPECT_EQ(rig.connects.count, 1);
    EXPECT_FALSE(_set_high_throughput(*rig.platform, rig.client));
    EXPECT_TRUE(rig.platform->messages.empty());
}

TEST(LinkTuning, InstallationFailuresAreLoggedAndLeaveConnectAlone) {
    Rig missing;
    missing.platform->client_class_missing = "no module named winrt";
    apply(missing.platform);
    EXPECT_EQ(missing.platform->messages, std::vector<std::string>{"rudiz WinRT backend not available: no module named winrt"});

    Rig sealed;
    sealed.platform->client.refuse_replacement = true;
    apply(sealed.platform);  // returns normally
    EXPECT_EQ(sealed.platform->messages,
              std::vector<std::string>{"Failed to apply WinRT high-throughput patch: class is sealed"});
    // The flag must not claim an installation that was refused.
    EXPECT_FALSE(sealed.platform->client.patched);
    // op is still the original operation, so connecting works and no request follows.
    sealed.connect();
    EXPECT_EQ(sealed.requests, 0);
}

// One request on a connected client, against Windows missing one piece or another.
TEST(LinkTuning, RequestOutcomes) {
    // Builds a callable that throws the given text. The explicit return type is needed because a
    // body that only throws would be deduced as returning void.
    const auto throws = [](const char* why) { return [why]() -> ObjectPtr { throw std::runtime_error(why); }; };
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        bool requested;
        const char* message;
        // The operation names the device is expected to be asked for, in order. An empty list
        // means the attempt ended before the device was asked for anything.
        std::vector<std::string> looked_up;
    };
    const std::vector<std::string> first_name{"request_preferred_connection_parameters"};
    const std::vector<std::string> both_names{"request_preferred_connection_parameters",
                                              "RequestPreferredConnectionParameters"};
    const Case cases[] = {
        {"every piece there", [](Rig&) {}, true, "Requested WinRT high-throughput connection parameters", first_name},
        {"preset under its second name only",
         [](Rig& r) {
             r.platform->parameters.members.clear();
             r.platform->parameters.members["ThroughputOptimized"] = [] { return std::make_shared<Named>("preset"); };
         },
         true, "Requested WinRT high-throughput connection parameters", first_name},
        {"first preset name fails, second gives it",
         [throws](Rig& r) {
             // A factory that throws lets the search go on to the second name, unlike one that
             // returns null.
             r.platform->parameters.members["throughput_optimized"] = throws("not in this projection");
             r.platform->parameters.members["ThroughputOptimized"] = [] { return std::make_shared<Named>("preset"); };
         },
         true, "Requested WinRT high-throughput connection parameters", first_name},
        {"no preset name", [](Rig& r) { r.platform->parameters.members.clear(); }, false,
         "BluetoothLEPreferredConnectionParameters.throughput_optimized not found", {}},
        {"the preset factory gives none",
         [](Rig& r) {
             // A factory that is present but returns null ends the search: the second name would
             // have given a usable preset, yet the expected outcome is "not found".
             r.platform->parameters.members["throughput_optimized"] = [] { return ObjectPtr{}; };
             r.platform->parameters.members["ThroughputOptimized"] = [] { return std::make_shared<Named>("preset"); };
         },
         false, "BluetoothLEPreferredConnectionParameters.throughput_optimized not found", {}},
        {"no preferred-parameters class", [](Rig& r) { r.platform->parameters_missing = "no Bluetooth namespace"; },
         false, "winrt BluetoothLEPreferredConnectionParameters not available: no Bluetooth namespace", {}},
        {"request under its second name only",
         [](Rig& r) {
             // Copied before the clear, which destroys the map's own operation.
             auto op = r.device->members["request_preferred_connection_parameters"];
             r.device->members.clear();
             r.device->members["RequestPreferredConnectionParameters"] = op;
         },
         true, "Requested WinRT high-throughput connection parameters", both_names},
        {"no request operation", [](Rig& r) { r.device->members.clear(); }, false,
         "BluetoothLEDevice.request_preferred_connection_parameters not found", both_names},
        {"the request fails, the second name is not tried",
         [](Rig& r) {
             r.device->members["request_preferred_connection_parameters"] = [](const ObjectPtr&) -> ObjectPtr {
                 throw std::runtime_error("device refused");
             };
             // This one would succeed if it were reached, so a false result with only the first
             // name looked up proves that a failing request is not retried under the other name.
             r.device->members["RequestPreferredConnectionParameters"] = [&r](const ObjectPtr&) {
                 ++r.requests;
                 return std::make_shared<Named>("second");
             };
         },
         false, "Failed to request high-throughput connection parameters: device refused", first_name},
        {"the request cannot be kept", [](Rig& r) { r.client.refuse_store = true; }, false,
         "Failed to request high-throughput connection parameters: read-only", first_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps one case's removals and counts out of the next. It also
        // outlives the callbacks that capture it by reference.
        Rig rig;
        rig.client.stored = std::make_shared<Named>("earlier");
        c.setup(rig);
        // apply() is never called here, so no installation line is logged and exactly one message
        // is expected for each case.
        EXPECT_EQ(_set_high_throughput(*rig.platform, rig.client), c.requested);
        EXPECT_EQ(rig.platform->messages, std::vector<std::string>{c.message});
        EXPECT_EQ(rig.device->looked_up, c.looked_up);
        // A failed request keeps what an earlier one left.
        EXPECT_EQ(name_of(rig.client.stored), c.requested ? "request 1" : "earlier");
    }
}

}  // namespace
