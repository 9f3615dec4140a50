// An application of the installed kit: every application-facing header, the exported calls.
// Prints one line the package test compares.
#include <kelvana/ble_device.h>
#include <kelvana/device_enums.h>
#include <kelvana/device_info.h>
#include <kelvana/log_record.h>
#include <kelvana/sample.h>
#include <kelvana/signal_batch.h>
#include <kelvana/signal_kind.h>
#include <kelvana/trace_log.h>
#include <kelvana/version.h>

#include <cstdio>
#include <string>

int main() {
    sensor::SignalBatch batch;
    batch._channelCount = 1;
    // The resize creates channel 0, which the push_back below indexes; setting the count alone
    // adds no list.
    batch._channelSamples.resize(1);
    sensor::Sample sample;
    sample._rawData = 42;
    batch._channelSamples[0].push_back(sample);
    // Cloned after the sample is stored, so the value printed from the copy, 42, shows that clone
    // carries the samples along.
    const sensor::SignalBatch copy = batch.clone();

    sensor::DeviceInfo info;
    const bool named = info.set("DeviceName", std::string("band"));

    // The to_string results are temporaries that live until the printf call ends, so their c_str
    // pointers stay valid for it.
    std::printf("version=%s compiled=%s state=%s kind=%s raw=%lld named=%d data_log=%d\n", sensor::sdk_version(),
                sensor::kSdkVersion, sensor::to_string(sensor::DeviceStateEx::Ready).c_str(),
                sensor::to_string(sensor::SignalKind::NTF_EEG).c_str(), static_cast<long long>(copy.getRawData(0, 0)),
                named ? 1 : 0, sensor::TraceLog::is_data_log_enabled() ? 1 : 0);
    return 0;
}
