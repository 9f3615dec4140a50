// Sample unpacking: turns the sample bytes of an accepted package (or a count of
// lost samples) into samples appended to the kind's slot.
#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/datapath_text.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/sample_codec.h"

namespace sensor {

namespace {

// What every row gives one present channel, worked out once per package: its list,
// and the impedance and saturation its samples carry.
struct Target {
    std::vector<Sample>* list;
    int32_t channel;
    double impedance;
    double saturation;
};

// Appends one sample: the value at `value` (none for a lost sample). Its fields are
// stored in place: a sample built aside and copied in stalls on the copy's loads.
[[gnu::always_inline]] inline void store_sample(const Target& target, const uint8_t* value, int bits, bool is_signed,
                                                double k, int64_t index, double ts, bool lost) {
    UnpackedValue v{0, 0.0};
    if (value) v = unpack_sample_value(value, bits, is_signed, k);
    // Field by field: parenthesised aggregate initialisation is not in every supported compiler.
    Sample& sample = target.list->emplace_back();
    sample._rawData = v.raw;
    sample._data = v.converted;
    sample._impedance = target.impedance;
    sample._saturation = target.saturation;
    sample._sampleIndex = index;
    sample._absTimeStampInSec = ts;
    sample._channelIndex = target.channel;
    sample._isLost = lost;
}

// One present channel's values of the package's whole rows, `stride` bytes apart, by
// a loop of the value code's own: no per-value switch, and the channel's constants
// held in registers (stores into a sample could alias them in memory). Flattened, so
// that the list's append is inlined into each code's loop too.
template <int Bits, bool Signed>
[[gnu::flatten]] void store_channel_values(const Target& target, const uint8_t* value, int64_t stride, int64_t rows, double k,
                          int64_t first_index, const double* row_times) {
    std::vector<Sample>& list = *target.list;
    Sample sample;
    sample._impedance = target.impedance;
    sample._saturation = target.saturation;
    sample._channelIndex = target.channel;
    for (int64_t row = 0; row < rows; ++row, value += stride) {
        const UnpackedValue v = unpack_sample_value(value, Bits, Signed, k);
        sample._rawData = v.raw;
        sample._data = v.converted;
        sample._sampleIndex = first_index + row;
        sample._absTimeStampInSec = row_times[row];
        list.push_back(sample);
    }
}

using StoreChannelValues = void (*)(const Target&, const uint8_t*, int64_t, int64_t, double, int64_t, const double*);

// The loop for a value code; the signedness matters only to the codes that read it.
StoreChannelValues channel_values_loop(int bits, bool is_signed) {
    switch (bits) {
        case 0: return &store_channel_values<0, false>;
        case 7: return &store_channel_values<7, false>;
        case 8: return &store_channel_values<8, false>;
        case 12: return &store_channel_values<12, false>;
        case 16: return is_signed ? &store_channel_values<16, true> : &store_channel_values<16, false>;
        case 17: return &store_channel_values<17, false>;
        case 24: return is_signed ? &store_channel_values<24, true> : &store_channel_values<24, false>;
        case 31: return is_signed ? &store_channel_values<31, true> : &store_channel_values<31, false>;
        case 32: return &store_channel_values<32, false>;
        case 33: return is_signed ? &store_channel_values<33, true> : &store_channel_values<33, false>;
        default: return &store_channel_values<-1, false>;  // reads nothing: raw 0
    }
}

}  // namespace

int64_t DeviceSessionDataCtx::transTrainData(int32_t data) { return sensor::transTrainData(data); }

void DeviceSessionDataCtx::readSamples(std::span<const uint8_t> data, SignalBatch& signalBatch, int offset,
                                       int dataGap, int lostSampleCount) {
    SignalBatch& sb = signalBatch;
    const bool lost = lostSampleCount > 0;
    if (!lost && (offset < 0 || static_cast<size_t>(offset) > data.size()))
        throw std::invalid_argument("Invalid data or offset for data type " + signal_kind_text(sb._signalKind));
    const int64_t rows = lost ? lostSampleCount : sb._packageSampleCount;
    const double k = sb.K_;
    const int bits = sb._resolutionBits;
    const bool is_signed = sb._resolutionSigned != 0;
    const int width = sample_width_for_unpack(bits);
    const int channels = sb._channelCount;
    const uint64_t mask = sb._channelMask;
    int64_t sample_index = int64_t{sb._lastPackageCounter} * sb._packageSampleCount;

    // Single-threaded with the impedance reader, so the lists cannot change under us.
    const std::vector<double>& impedance = impedanceData;
    const std::vector<double>& saturation = saturationData;
    size_t ecg_impedance_channel = SIZE_MAX;
    if (sb._signalKind == SignalKind::NTF_ECG) {
        const auto eeg = signalBatchs[SIGNAL_KIND_EEG];
        ecg_impedance_channel = eeg && eeg->_channelCount > 0 ? static_cast<size_t>(eeg->_channelCount) : 0;
    }

    if (sb._channelSamples.empty()) {
        sb._channelSamples.reserve(static_cast<size_t>(std::max(channels, 0)));
        for (int c = 0; c < channels; ++c) sb._channelSamples.push_back(_object_pool->acquire_channel());
    }
    auto& lists = sb._channelSamples;
    // Rows without a present channel append nothing; a corrupt row count must not
    // keep this thread walking them.
    if (present_channel_count(mask, channels) == 0) return;

    std::array<Target, 64> targets;  // channel_present admits 64 channels at most
    size_t target_count = 0;
    // A present channel without a list fails in the first row, where its turn comes.
    std::optional<int> listless_channel;
    for (int c = 0; c < std::min(channels, 64); ++c) {
        if (!channel_present(mask, c)) continue;
        if (static_cast<size_t>(c) >= lists.size()) {
            listless_channel = c;
            break;
        }
        const size_t imp_channel = ecg_impedance_channel != SIZE_MAX ? ecg_impedance_channel : static_cast<size_t>(c);
        const bool known = imp_channel < impedance.size() && imp_channel < saturation.size();
        targets[target_count++] = {&lists[static_cast<size_t>(c)], c, known ? impedance[imp_channel] : 0.0,
                                   known ? saturation[imp_channel] : 0.0};
    }

    const int64_t size = static_cast<int64_t>(data.size());
    // Where a value may start. An unknown code reads nothing, so it never passes the end.
    const int64_t first_start = width > 0 ? 0 : INT64_MIN;
    const int64_t last_start = width > 0 ? size - width : INT64_MAX;
    const int64_t row_stride = static_cast<int64_t>(target_count) * width + dataGap;
    auto row_start = [&](int64_t row) { return int64_t{offset} + row * row_stride; };
    auto row_fits = [&](int64_t row) {
        const int64_t first = row_start(row);
        return first >= first_start && first + static_cast<int64_t>(target_count - 1) * width <= last_start;
    };

    // Rows that lie wholly inside the package go channel by channel, each list filled
    // in one run; each list ends up with the same samples, in the same order, as row
    // by row. A row that runs out comes after them, value by value, as the values are
    // read: the samples before the first one missing go in, then the read fails.
    int64_t whole_rows = 0;
    if (!listless_channel)
        while (whole_rows < rows && (lost || row_fits(whole_rows))) ++whole_rows;
    std::vector<double>& row_times = _datapath_scratch.row_times;
    row_times.resize(static_cast<size_t>(whole_rows));
    const SampleClock clock = _sample_clock(sb);
    for (int64_t row = 0; row < whole_rows; ++row) row_times[static_cast<size_t>(row)] = clock.at(sample_index + row);
    if (lost) {
        for (size_t t = 0; t < target_count; ++t)
            for (int64_t row = 0; row < whole_rows; ++row)
                store_sample(targets[t], nullptr, bits, is_signed, k, sample_index + row,
                             row_times[static_cast<size_t>(row)], true);
    } else if (whole_rows > 0) {
        // A reader that wants only the samples' indices and times is given no values where
        // none could refuse the batch. A quaternion's values derive its orientation samples,
        // which an odd one refuses: those are read.
        const bool skip_values = _values_unwanted.load(std::memory_order_relaxed) &&
                                 sb._signalKind != SignalKind::NTF_QUATERNION && values_fit_schema(bits, is_signed, k);
        const StoreChannelValues store_values =
            skip_values ? &store_channel_values<-1, false> : channel_values_loop(bits, is_signed);
        for (size_t t = 0; t < target_count; ++t)
            store_values(targets[t], data.data() + row_start(0) + static_cast<int64_t>(t) * width, row_stride,
                         whole_rows, k, sample_index, row_times.data());
    }
    sample_index += whole_rows;

    int64_t pos = row_start(whole_rows);
    for (int64_t row = whole_rows; row < rows; ++row) {
        const double ts = clock.at(sample_index);
        for (size_t t = 0; t < target_count; ++t) {
            const uint8_t* value = nullptr;
            if (!lost) {
                if (pos < first_start || pos > last_start) throw std::out_of_range("sample value beyond the package end");
                value = data.data() + pos;
                pos += width;
            }
            store_sample(targets[t], value, bits, is_signed, k, sample_index, ts, lost);
        }
        if (listless_channel) (void)lists.at(static_cast<size_t>(*listless_channel));  // throws as the lookup does
        ++sample_index;
        pos += dataGap;
    }
}

void DeviceSessionDataCtx::_recycle_pending_samples(SignalBatch& signalBatch) {
    for (auto& list : signalBatch._channelSamples) {
        list.clear();
        _object_pool->release_samples(std::move(list));
    }
    signalBatch._channelSamples.clear();
}

}  // namespace sensor
