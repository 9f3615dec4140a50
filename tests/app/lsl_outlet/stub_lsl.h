#pragma once
// The stand-in liblsl of lsl_stub.cpp, opened for its controls and its journal, and sample
// batches for the outlets.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvana/signal_batch.h"
#include "sensor/app/lsl_outlet/lsl_library.h"

namespace sensor::lsl::testing {

using Json = nlohmann::ordered_json;

class StubLsl {
public:
    // The same path the kit loads: one library, one journal.
    explicit StubLsl(std::string path = LSL_STUB_PATH) : _path(std::move(path)) {
        _handle = ::dlopen(_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!_handle) throw std::runtime_error(::dlerror());
        resolve("lsl_stub_reset", _reset);
        resolve("lsl_stub_set_version", _set_version);
        resolve("lsl_stub_set_clock", _set_clock);
        resolve("lsl_stub_refuse_outlets", _refuse);
        resolve("lsl_stub_set_consumers", _set_consumers);
        resolve("lsl_stub_journal", _journal);
        _reset();
    }
    // Kept open: the kit's loader never unloads it either.
    const std::string& path() const { return _path; }

    void set_version(int32_t version) { _set_version(version); }
    void set_clock(double seconds) { _set_clock(seconds); }
    void refuse_outlets(const char* type) { _refuse(type); }
    void set_consumers(int32_t count) { _set_consumers(count); }
    std::shared_ptr<const LslLibrary> load() const {
        std::string error;
        auto library = LslLibrary::load(_path, error);
        EXPECT_TRUE(library) << error;
        return library;
    }

    Json journal() const { return Json::parse(_journal()); }
    std::vector<Json> calls(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& entry : journal())
            if (entry["call"] == name) out.push_back(entry);
        return out;
    }
    // The outlets created for a stream type, in order (refused ones have outlet 0).
    std::vector<Json> outlets_of_type(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& entry : calls("lsl_create_outlet"))
            if (entry["info"]["type"] == type) out.push_back(entry);
        return out;
    }
    std::vector<Json> pushes_to(int64_t outlet) const {
        std::vector<Json> out;
        for (const auto& entry : calls("lsl_push_chunk_dtnp"))
            if (entry["outlet"] == outlet) out.push_back(entry);
        return out;
    }
    // The marker texts in the order pushed.
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        for (const auto& entry : calls("lsl_push_sample_strt")) out.push_back(entry["data"]);
        return out;
    }

private:
    template <typename Fn>
    void resolve(const char* name, Fn& fn) {
        fn = reinterpret_cast<Fn>(::dlsym(_handle, name));
        if (!fn) throw std::runtime_error(std::string("stub lacks ") + name);
    }

    std::string _path;
    void* _handle = nullptr;
    void (*_reset)() = nullptr;
    void (*_set_version)(int32_t) = nullptr;
    void (*_set_clock)(double) = nullptr;
    void (*_refuse)(const char*) = nullptr;
    void (*_set_consumers)(int32_t) = nullptr;
    const char* (*_journal)() = nullptr;
};

// A batch of `rows` samples on each of `channels` channels from stream index `first`; the
// value of channel c at index i is c * 1000 + i, its time t0 + i / rate (0 leaves the
// samples without a stream anchor). Indexes in `lost` are placeholders.
inline SignalBatchPtr make_batch(SignalKind kind, int channels, int64_t first, int rows, double rate = 250.0,
                                 double t0 = 1700000000.0, std::set<int64_t> lost = {}) {
    auto batch = std::make_shared<SignalBatch>();
    batch->_deviceMac = "AA:BB:CC:DD:EE:01";
    batch->_signalKind = kind;
    batch->_sampleRate = rate;
    batch->_channelCount = channels;
    batch->_channelSamples.resize(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c)
        for (int64_t i = first; i < first + rows; ++i) {
            Sample s;
            s._channelIndex = c;
            s._sampleIndex = i;
            s._isLost = lost.count(i) > 0;
            s._data = s._isLost ? 0.0 : c * 1000.0 + static_cast<double>(i);
            s._absTimeStampInSec = t0 > 0 ? t0 + static_cast<double>(i) / rate : 0.0;
            batch->_channelSamples[static_cast<size_t>(c)].push_back(s);
        }
    return batch;
}

}  // namespace sensor::lsl::testing
