// Conversion of SignalBatch to and from the kit's FlatBuffers schema.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "sensor/data_path/fb/signal_batch_reader.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/signal_batch/schema_fit.h"
#include "sensor/base/platform_os/thread_scratch.h"
#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor {
namespace {

constexpr size_t kInitialBuilderBytes = 1024;
// A per-thread builder or scratch buffer grown past this is given back after use,
// so one huge batch does not pin its memory for the life of the thread.
constexpr size_t kKeepScratchBytes = size_t{1} << 20;
// Room kept below the format's 2 GiB limit for the table, vtable and padding.
constexpr uint64_t kTableReserve = 4096;

[[noreturn]] void refuse(const char* field, const std::string& value, const char* type) {
    throw std::out_of_range(std::string(field) + " " + value + " does not fit " + type);
}

int32_t to_int32(int64_t value, const char* field) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        refuse(field, std::to_string(value), "int32");
    }
    return static_cast<int32_t>(value);
}

// From here on a finite double would round to a float infinity: the midpoint between
// FLT_MAX and 2^128 (a tie rounds to even, which is the infinity).
constexpr double kFloat32RoundsToInfinity = 0x1.ffffffp127;

// Rounds to the nearest float; a finite value that would round to an infinity is
// refused (it has no float), NaN and infinities pass as themselves.
float to_float32(double value, const char* field) {
    if (std::isfinite(value) && std::fabs(value) >= kFloat32RoundsToInfinity) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        refuse(field, text, "float32");
    }
    return static_cast<float>(value);
}

void check_text(const std::string& text, const char* field) {
    if (!is_valid_utf8(text)) throw std::invalid_argument(std::string(field) + " is not valid UTF-8");
}

// Into `target` (emptied by the caller's reset), so a pooled batch's text keeps
// its storage.
void read_text(const flatbuffers::String* text, const char* field, std::string& target) {
    if (text == nullptr) return;
    std::string_view view(text->c_str(), text->size());
    if (!is_valid_utf8(view)) throw std::invalid_argument(std::string(field) + " is not valid UTF-8");
    target.assign(view);
}

// Walks the channels in order, one sample per call, for the struct vector filler.
struct FlatSamples {
    const std::vector<std::vector<Sample>>* channels;
    const Sample* next = nullptr;
    const Sample* end = nullptr;
    size_t channel = 0;

    const Sample& take() {
        while (next == end) {
            const auto& ch = (*channels)[channel++];
            next = ch.data();
            end = next + ch.size();
        }
        return *next++;
    }
};

void shrink_if_large(flatbuffers::FlatBufferBuilder& builder) {
    if (builder.GetSize() > kKeepScratchBytes) builder.Reset();
}

// The checks of a batch as a whole that come before any sample is converted.
void check_fits_schema(const SignalBatch& batch) {
    check_text(batch._deviceMac, "deviceMac");
    check_text(batch._deviceName, "deviceName");
    if (batch._channelSamples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        refuse("channel list count", std::to_string(batch._channelSamples.size()), "int32");
    }
    uint64_t sample_count = 0;
    for (const auto& channel : batch._channelSamples) {
        if (channel.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            refuse("samplesPerChannel", std::to_string(channel.size()), "int32");
        }
        sample_count += channel.size();
    }
    const uint64_t needed = sample_count * sizeof(fb::Sample) + batch._channelSamples.size() * sizeof(int32_t) +
                            batch._deviceMac.size() + batch._deviceName.size() + kTableReserve;
    if (needed >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        refuse("batch size", std::to_string(needed) + " bytes", "one FlatBuffers buffer");
    }
}

// One sample in its schema form. The fields are converted one after another, so a
// sample with several values out of range is always refused for the same one.
fb::Sample to_schema_sample(const Sample& s) {
    const int32_t sample_index = to_int32(s._sampleIndex, "sampleIndex");
    const int32_t raw = to_int32(s._rawData, "rawData");
    const float data = to_float32(s._data, "data");
    const float impedance = to_float32(s._impedance, "impedance");
    const float saturation = to_float32(s._saturation, "saturation");
    return fb::Sample(s._absTimeStampInSec, s._channelIndex, sample_index, raw, data, impedance, saturation, s._isLost);
}

// True when to_schema_sample would accept `s`: its integers fit int32 and no finite
// float field rounds to a single-precision infinity. Then the stored sample is the
// same sample with its three float fields rounded to single precision.
bool fits_as_is(const Sample& s) {
    auto fits_int32 = [](int64_t v) {
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    };
    auto fits_float32 = [](double v) { return !(std::fabs(v) >= kFloat32RoundsToInfinity) || std::isinf(v); };
    return fits_int32(s._sampleIndex) && fits_int32(s._rawData) && fits_float32(s._data) &&
           fits_float32(s._impedance) && fits_float32(s._saturation);
}

// A value rounded to single precision, widened again. The float goes through memory that
// the compiler may not skip: GCC 12 at -O2 vectorised the conversions of data and impedance
// and took the narrowing and widening of the pair for nothing, so released builds left
// them unrounded.
inline double widened(float narrowed) {
    volatile float kept = narrowed;
    return kept;
}

// True when both integers of `s` fit int32 and none of the three values, rounded to single
// precision, is an infinity: the common case, which needs no exact look.
inline bool fits_at_a_glance(const Sample& s, float data, float impedance, float saturation) {
    const uint64_t ints = (static_cast<uint64_t>(s._sampleIndex) + 0x80000000u) |
                          (static_cast<uint64_t>(s._rawData) + 0x80000000u);
    return (ints >> 32) == 0 && !std::isinf(data) && !std::isinf(impedance) && !std::isinf(saturation);
}

// The kind a stored number reads back as: a look-up, as each batch takes one; a number
// that is no kind's is refused as to_signal_kind refuses it.
SignalKind stored_kind(uint8_t value) {
    static constexpr auto kMembers = [] {
        std::array<bool, 256> members{};
        for (const SignalKind kind : kAllSignalKinds) members[static_cast<uint8_t>(kind)] = true;
        return members;
    }();
    return kMembers[value] ? static_cast<SignalKind>(value) : to_signal_kind(value);
}

// A scalar table field equal to its default is left out by the builder, and read
// back as the default: a negative zero comes back positive.
double as_stored_scalar(double value) { return value == 0.0 ? 0.0 : value; }

}  // namespace

std::vector<uint8_t> SignalBatch::to_flatbuffers() const {
    std::vector<uint8_t> out;
    to_flatbuffers(out);
    return out;
}

void SignalBatch::to_flatbuffers(std::vector<uint8_t>& out) const {
    // Checks that need no sample walk come first, so that nothing reaches the
    // builder that it would assert on.
    check_fits_schema(*this);
    const float sample_rate = to_float32(_sampleRate, "sampleRate");

    // Per thread, kept from batch to batch (thread_scratch: Windows' thread_local
    // destructors ran on freed storage, and this one through a garbage allocator).
    struct BuilderTag;
    flatbuffers::FlatBufferBuilder& builder =
        thread_scratch<BuilderTag, flatbuffers::FlatBufferBuilder>(kInitialBuilderBytes);
    builder.Clear();  // also recovers from a refusal thrown mid-vector last time
    struct ShrinkOnExit {
        flatbuffers::FlatBufferBuilder& b;
        ~ShrinkOnExit() { shrink_if_large(b); }
    } shrink{builder};

    uint64_t sample_count = 0;
    for (const auto& channel : _channelSamples) sample_count += channel.size();
    flatbuffers::Offset<flatbuffers::Vector<const fb::Sample*>> samples;
    if (sample_count > 0) {
        FlatSamples flat{&_channelSamples};
        auto write_sample = [](size_t, fb::Sample* out, FlatSamples* walk) {
            *out = to_schema_sample(walk->take());
        };
        samples = builder.CreateVectorOfStructs<fb::Sample>(static_cast<size_t>(sample_count), write_sample, &flat);
    }
    flatbuffers::Offset<flatbuffers::Vector<int32_t>> per_channel;
    if (!_channelSamples.empty()) {
        builder.StartVector(_channelSamples.size(), sizeof(int32_t));
        for (auto it = _channelSamples.rbegin(); it != _channelSamples.rend(); ++it) {
            builder.PushElement(static_cast<int32_t>(it->size()));
        }
        per_channel = builder.EndVector(_channelSamples.size());
    }
    flatbuffers::Offset<flatbuffers::String> mac, name;
    if (!_deviceMac.empty()) mac = builder.CreateString(_deviceMac);
    if (!_deviceName.empty()) name = builder.CreateString(_deviceName);

    // Values equal to a field's default are left out by the builder itself.
    fb::SignalBatchBuilder table(builder);
    if (!mac.IsNull()) table.add_deviceMac(mac);
    if (!name.IsNull()) table.add_deviceName(name);
    table.add_signalKind(static_cast<fb::SignalKind>(to_int(_signalKind)));
    table.add_lastPackageCounter(_lastPackageCounter);
    table.add_lastPackageIndex(_lastPackageIndex);
    table.add_lostPackageCount(_lostPackageCount);
    table.add_resolutionBits(_resolutionBits);
    table.add_resolutionSigned(_resolutionSigned);
    table.add_sampleRate(sample_rate);
    table.add_channelCount(_channelCount);
    table.add_channelMask(_channelMask);
    table.add_minPackageSampleCount(_minPackageSampleCount);
    table.add_packageSampleCount(_packageSampleCount);
    table.add_packageIndexLength(_packageIndexLength);
    table.add_K(K_);
    if (!samples.IsNull()) table.add_samples(samples);
    if (!per_channel.IsNull()) table.add_samplesPerChannel(per_channel);
    builder.Finish(table.Finish());  // no file identifier, no size prefix

    out.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void fit_to_schema(SignalBatch& batch, bool values_wanted) {
    check_fits_schema(batch);
    const float sample_rate = to_float32(batch._sampleRate, "sampleRate");
    for (auto& channel : batch._channelSamples) {
        if (!values_wanted) {
            for (const Sample& s : channel) {
                const float data = static_cast<float>(s._data);
                const float impedance = static_cast<float>(s._impedance);
                const float saturation = static_cast<float>(s._saturation);
                if (!fits_at_a_glance(s, data, impedance, saturation) && !fits_as_is(s)) to_schema_sample(s);
            }
            continue;
        }
        for (Sample& s : channel) {
            const float data = static_cast<float>(s._data);
            const float impedance = static_cast<float>(s._impedance);
            const float saturation = static_cast<float>(s._saturation);
            // An infinity may be one already; anything else out of range is refused.
            if (!fits_at_a_glance(s, data, impedance, saturation) && !fits_as_is(s)) {
                to_schema_sample(s);  // throws, naming the field as to_flatbuffers does
            }
            s._data = widened(data);
            s._impedance = widened(impedance);
            s._saturation = widened(saturation);
        }
    }
    batch._signalKind = stored_kind(static_cast<uint8_t>(static_cast<fb::SignalKind>(to_int(batch._signalKind))));
    batch._sampleRate = as_stored_scalar(sample_rate);
    batch.K_ = as_stored_scalar(batch.K_);
}

SignalBatch& SignalBatch::from_flatbuffers_pooled(std::span<const uint8_t> buf, SignalBatch& data,
                                                  FramePool* pool) {
    data.reset();

    // The generated accessors read scalars in place, so the buffer must start on
    // an 8-byte boundary; bytes from elsewhere (an IPC frame, a slice) are copied.
    struct AlignedTag;
    std::vector<uint64_t>& aligned = thread_scratch<AlignedTag, std::vector<uint64_t>>();
    std::span<const uint8_t> bytes = buf;
    if (buf.empty()) {
        bytes = {};  // nothing to copy (and no storage to copy into); verification refuses it
    } else if (reinterpret_cast<uintptr_t>(buf.data()) % alignof(fb::Sample) != 0) {
        aligned.resize((buf.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
        std::memcpy(aligned.data(), buf.data(), buf.size());
        bytes = {reinterpret_cast<const uint8_t*>(aligned.data()), buf.size()};
    }
    struct ShrinkOnExit {
        std::vector<uint64_t>& v;
        ~ShrinkOnExit() {
            if (v.capacity() * sizeof(uint64_t) > kKeepScratchBytes) std::vector<uint64_t>().swap(v);
        }
    } shrink{aligned};

    const fb::SignalBatch& root = fb::verified_root(bytes);

    read_text(root.deviceMac(), "deviceMac", data._deviceMac);
    read_text(root.deviceName(), "deviceName", data._deviceName);
    data._signalKind = to_signal_kind(static_cast<uint8_t>(root.signalKind()));
    data._lastPackageCounter = root.lastPackageCounter();
    data._lastPackageIndex = root.lastPackageIndex();
    data._lostPackageCount = root.lostPackageCount();
    data._resolutionBits = root.resolutionBits();
    data._resolutionSigned = root.resolutionSigned();
    data._sampleRate = root.sampleRate();
    data._channelCount = root.channelCount();
    data._channelMask = root.channelMask();
    data._minPackageSampleCount = root.minPackageSampleCount();
    data._packageSampleCount = root.packageSampleCount();
    data._packageIndexLength = root.packageIndexLength();
    data.K_ = root.K();

    const auto* samples = root.samples();
    const auto* counts = root.samplesPerChannel();
    const size_t n = samples ? samples->size() : 0;
    const size_t c = counts ? counts->size() : 0;
    data._channelSamples.reserve(c);
    size_t p = 0;
    // The counts are not trusted to add up to n: later channels come out short or
    // empty when they claim more samples than there are.
    for (size_t i = 0; i < c; ++i) {
        const int32_t count = counts->Get(static_cast<flatbuffers::uoffset_t>(i));
        const size_t take = count > 0 ? std::min(static_cast<size_t>(count), n - p) : 0;
        auto& channel = data._channelSamples.emplace_back(take > 0 && pool ? pool->acquire_channel()
                                                                           : std::vector<Sample>{});
        const size_t first = channel.size();  // 0: pooled storage comes empty
        channel.resize(first + take);
        Sample* dst = channel.data() + first;
        for (size_t t = 0; t < take; ++t, ++p) {
            const fb::SampleView packed = fb::sample_at(*samples, p);
            Sample& s = dst[t];
            s._absTimeStampInSec = packed.absTimeStampInSec();
            s._channelIndex = packed.channelIndex();
            s._sampleIndex = packed.sampleIndex();
            s._rawData = packed.rawData();
            s._data = packed.data();
            s._impedance = packed.impedance();
            s._saturation = packed.saturation();
            s._isLost = packed.isLost();
        }
    }
    return data;
}

}  // namespace sensor
