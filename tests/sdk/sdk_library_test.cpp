// Links the kit's shared library alone, as an application does, and uses its public types.
#include "kelvana/device_enums.h"
#include "kelvana/device_hub.h"
#include "kelvana/signal_batch.h"
#include "kelvana/trace_log.h"
#include "kelvana/version.h"

#include <gtest/gtest.h>

#include <string>

TEST(SdkLibrary, CarriesThePublicTypesAndTheVersion) {
    // Wrapped in std::string so that the texts are compared; two character pointers would be
    // compared by address.
    EXPECT_EQ(std::string(sensor::sdk_version()), sensor::kSdkVersion);
    sensor::SignalBatch batch;
    EXPECT_EQ(batch._signalKind, sensor::SignalKind::NTF_EEG);
    EXPECT_EQ(sensor::to_string(sensor::DeviceStateEx::Ready), "DeviceStateEx.Ready");
    EXPECT_FALSE(sensor::TraceLog::data_log_enabled());
}

TEST(SdkLibrary, TheHubIsReachableAndStartsNoWorkerUntilNeeded) {
    auto& hub = sensor::DeviceHub::instance();
    // Comparing addresses shows that repeated calls return the same object, not merely an equal
    // one.
    EXPECT_EQ(&hub, &sensor::DeviceHub::instance());
    EXPECT_EQ(hub.getVersion(), sensor::kSdkVersion);
    EXPECT_EQ(hub.getBLEBackendName(), "rudiz");
    EXPECT_FALSE(hub.isScanning());
    // No scan has run in this test, so the address is unknown and the lookup gives null.
    EXPECT_EQ(hub.getSensor("AA:BB:CC:DD:EE:FF"), nullptr);
}
