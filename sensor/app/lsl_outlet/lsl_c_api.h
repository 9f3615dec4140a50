#pragma once
// The part of liblsl's C API the kit calls, declared here from liblsl's published C API
// documentation (lsl_c.h of liblsl 1.14 and later): liblsl is not a build dependency, the
// kit loads it at run time (lsl_library.h). Only types and function-pointer types: nothing
// here is linked against.
#include <cstdint>

extern "C" {

// Opaque handles of the library's objects.
typedef struct lsl_streaminfo_struct_* lsl_streaminfo;
typedef struct lsl_outlet_struct_* lsl_outlet;
typedef struct lsl_xml_ptr_struct_* lsl_xml_ptr;

// Value formats of a stream's channels.
typedef enum {
    cft_undefined = 0,
    cft_float32 = 1,
    cft_double64 = 2,
    cft_string = 3,
    cft_int32 = 4,
    cft_int16 = 5,
    cft_int8 = 6,
    cft_int64 = 7,
} lsl_channel_format_t;

// What the push functions return.
typedef enum {
    lsl_no_error = 0,
    lsl_timeout_error = -1,
    lsl_lost_error = -2,
    lsl_argument_error = -3,
    lsl_internal_error = -4,
} lsl_error_code_t;

}  // extern "C"

namespace sensor::lsl {

// The nominal rate of a stream whose samples come at no fixed rate (markers).
inline constexpr double LSL_IRREGULAR_RATE = 0.0;

// major * 100 + minor, e.g. 116 for 1.16.
using lsl_library_version_fn = int32_t (*)();
// Seconds on the library's own monotonic clock, the clock every LSL time stamp is on.
using lsl_local_clock_fn = double (*)();
using lsl_create_streaminfo_fn = lsl_streaminfo (*)(const char* name, const char* type, int32_t channel_count,
                                                    double nominal_srate, lsl_channel_format_t channel_format,
                                                    const char* source_id);
using lsl_destroy_streaminfo_fn = void (*)(lsl_streaminfo info);
// The stream's <desc> element, for meta-data.
using lsl_get_desc_fn = lsl_xml_ptr (*)(lsl_streaminfo info);
using lsl_append_child_fn = lsl_xml_ptr (*)(lsl_xml_ptr parent, const char* name);
// Appends <name>value</name>; returns the parent.
using lsl_append_child_value_fn = lsl_xml_ptr (*)(lsl_xml_ptr parent, const char* name, const char* value);
// The outlet copies the stream info; `chunk_size` 0 lets it choose, `max_buffered` is in
// seconds. Null when the outlet could not be made.
using lsl_create_outlet_fn = lsl_outlet (*)(lsl_streaminfo info, int32_t chunk_size, int32_t max_buffered);
using lsl_destroy_outlet_fn = void (*)(lsl_outlet out);
// `data_elements` values, sample after sample (channels interleaved), and one time stamp per
// sample; `pushthrough` sends at once instead of waiting for the chunk size. (liblsl's
// lsl_push_chunk_dtp takes a single stamp for the whole chunk, a double, not this array.)
using lsl_push_chunk_dtnp_fn = int32_t (*)(lsl_outlet out, const double* data, unsigned long data_elements,
                                           const double* timestamps, int32_t pushthrough);
// One sample of string channels (one string per channel) with its time stamp.
using lsl_push_sample_strt_fn = int32_t (*)(lsl_outlet out, const char** data, double timestamp);
// Nonzero while an inlet is connected to the outlet (a consumer is registered); used only
// when present.
using lsl_have_consumers_fn = int32_t (*)(lsl_outlet out);
// The text of the library's last error (1.14 and later); used only when present.
using lsl_last_error_fn = const char* (*)();
// The library's configuration (the text of an lsl_api.cfg) in place of any file it would read;
// takes effect only before the first call of another function (1.17 and later).
using lsl_set_config_content_fn = void (*)(const char* content);

}  // namespace sensor::lsl
