// A stand-in for liblsl, built by the tests and loaded through the kit's own run-time path
// (KELVANA_LSL_LIBRARY): it implements the C functions the kit uses, sends nothing anywhere,
// and records every call in a journal the tests read (lsl_stub_journal, JSON).
//
// Its functions are declared here as liblsl declares them, not from the kit's lsl_c_api.h: a
// kit declaration that differs from liblsl's then shows in what the stand-in receives. It
// also has liblsl's lsl_push_chunk_dtp (one stamp for the whole chunk), which the kit must
// not mistake for the per-sample lsl_push_chunk_dtnp.
//
// Controls: lsl_stub_reset, lsl_stub_set_version, lsl_stub_set_clock, lsl_stub_advance_clock,
// lsl_stub_refuse_outlets (outlets of one stream type are refused), lsl_stub_record_data (off:
// pushes are copied and counted, not journalled, for benchmarks), lsl_stub_set_consumers (the
// inlets every outlet has; one unless set). Built with LSL_STUB_WITHOUT_CHUNKS it lacks the
// chunk pushes, with LSL_STUB_WITHOUT_CONSUMERS lsl_have_consumers. A process that loads it with
// LSL_STUB_JOURNAL set (a file path) writes the journal there when it exits: how tests see
// what the kelvana tool sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// liblsl's types (lsl/common.h, lsl/types.h).
extern "C" {
typedef struct lsl_streaminfo_struct_* lsl_streaminfo;
typedef struct lsl_outlet_struct_* lsl_outlet;
typedef struct lsl_xml_ptr_struct_* lsl_xml_ptr;
typedef enum {
    cft_float32 = 1,
    cft_double64 = 2,
    cft_string = 3,
    cft_int32 = 4,
    cft_int16 = 5,
    cft_int8 = 6,
    cft_int64 = 7,
    cft_undefined = 0
} lsl_channel_format_t;
typedef enum {
    lsl_no_error = 0,
    lsl_timeout_error = -1,
    lsl_lost_error = -2,
    lsl_argument_error = -3,
    lsl_internal_error = -4
} lsl_error_code_t;
}

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::ordered_json;

struct XmlNode {
    std::string name;
    std::string value;
    std::list<XmlNode> children;
};

struct StreamInfo {
    Json fields;
    XmlNode desc{"desc", "", {}};
};

Json to_json(const XmlNode& node) {
    Json out = Json::object();
    out["name"] = node.name;
    if (!node.value.empty()) out["value"] = node.value;
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(to_json(child));
    if (!children.empty()) out["children"] = children;
    return out;
}

struct Stub {
    std::mutex mutex;
    Json journal = Json::array();
    std::string journal_text;
    int version = 116;
    double clock = 1000.0;
    std::string refused_type;
    bool record_data = true;
    int32_t consumers = 1;
    uint64_t pushed_values = 0;
    std::vector<double> scratch;
    std::deque<std::unique_ptr<StreamInfo>> infos;
    intptr_t next_outlet = 1;
    std::string last_error;
    std::map<intptr_t, unsigned long> channels_of;  // open outlets

    void record(Json entry) { journal.push_back(std::move(entry)); }
};

Stub& stub() {
    static Stub* s = new Stub;  // never destroyed: the kit may call in during exit
    return *s;
}

// Writes the journal at exit when LSL_STUB_JOURNAL names a file.
struct JournalAtExit {
    ~JournalAtExit() {
        const char* path = std::getenv("LSL_STUB_JOURNAL");
        if (!path || !*path) return;
        std::lock_guard lock(stub().mutex);
        std::ofstream(path) << stub().journal.dump();
    }
} journal_at_exit;

StreamInfo* info_of(lsl_streaminfo info) { return reinterpret_cast<StreamInfo*>(info); }
XmlNode* node_of(lsl_xml_ptr e) { return reinterpret_cast<XmlNode*>(e); }
lsl_xml_ptr xml_of(XmlNode* node) { return reinterpret_cast<lsl_xml_ptr>(node); }
intptr_t id_of(lsl_outlet out) { return reinterpret_cast<intptr_t>(out); }

}  // namespace

// ---- liblsl's functions ---------------------------------------------------------------------

STUB_API void lsl_set_config_content(const char* content) {
    std::lock_guard lock(stub().mutex);
    stub().record({{"call", "lsl_set_config_content"}, {"content", content ? content : ""}});
}

STUB_API int32_t lsl_library_version() {
    std::lock_guard lock(stub().mutex);
    stub().record({{"call", "lsl_library_version"}});
    return stub().version;
}

STUB_API double lsl_local_clock() {
    std::lock_guard lock(stub().mutex);
    return stub().clock;
}

STUB_API const char* lsl_last_error() {
    std::lock_guard lock(stub().mutex);
    return stub().last_error.c_str();
}

STUB_API lsl_streaminfo lsl_create_streaminfo(const char* name, const char* type, int32_t channel_count,
                                              double nominal_srate, lsl_channel_format_t channel_format,
                                              const char* source_id) {
    std::lock_guard lock(stub().mutex);
    auto info = std::make_unique<StreamInfo>();
    info->fields = {{"name", name},
                    {"type", type},
                    {"channel_count", channel_count},
                    {"nominal_srate", nominal_srate},
                    {"channel_format", static_cast<int>(channel_format)},
                    {"source_id", source_id}};
    stub().record({{"call", "lsl_create_streaminfo"}, {"info", info->fields}});
    stub().infos.push_back(std::move(info));
    return reinterpret_cast<lsl_streaminfo>(stub().infos.back().get());
}

STUB_API void lsl_destroy_streaminfo(lsl_streaminfo info) {
    std::lock_guard lock(stub().mutex);
    stub().record({{"call", "lsl_destroy_streaminfo"}});
    for (auto it = stub().infos.begin(); it != stub().infos.end(); ++it)
        if (it->get() == info_of(info)) {
            stub().infos.erase(it);
            return;
        }
}

STUB_API lsl_xml_ptr lsl_get_desc(lsl_streaminfo info) {
    std::lock_guard lock(stub().mutex);
    stub().record({{"call", "lsl_get_desc"}});
    return xml_of(&info_of(info)->desc);
}

STUB_API lsl_xml_ptr lsl_append_child(lsl_xml_ptr e, const char* name) {
    std::lock_guard lock(stub().mutex);
    stub().record({{"call", "lsl_append_child"}, {"name", name}});
    return xml_of(&node_of(e)->children.emplace_back(XmlNode{name, "", {}}));
}

STUB_API lsl_xml_ptr lsl_append_child_value(lsl_xml_ptr e, const char* name, const char* value) {
    std::lock_guard lock(stub().mutex);
    stub().record({{"call", "lsl_append_child_value"}, {"name", name}, {"value", value}});
    node_of(e)->children.push_back(XmlNode{name, value, {}});
    return e;
}

STUB_API lsl_outlet lsl_create_outlet(lsl_streaminfo info, int32_t chunk_size, int32_t max_buffered) {
    std::lock_guard lock(stub().mutex);
    Json described = info_of(info)->fields;
    described["desc"] = to_json(info_of(info)->desc);
    const bool refused = described["type"] == stub().refused_type;
    const intptr_t id = refused ? 0 : stub().next_outlet++;
    if (refused) stub().last_error = "the stub refuses outlets of type " + stub().refused_type;
    else stub().channels_of[id] = described["channel_count"].get<unsigned long>();
    stub().record({{"call", "lsl_create_outlet"},
                   {"outlet", id},
                   {"chunk_size", chunk_size},
                   {"max_buffered", max_buffered},
                   {"info", described}});
    return reinterpret_cast<lsl_outlet>(id);
}

STUB_API void lsl_destroy_outlet(lsl_outlet out) {
    std::lock_guard lock(stub().mutex);
    stub().channels_of.erase(id_of(out));
    stub().record({{"call", "lsl_destroy_outlet"}, {"outlet", id_of(out)}});
}

#ifndef LSL_STUB_WITHOUT_CHUNKS
namespace {

// A chunk as the library takes it: `stamps` null for the one-stamp form.
int32_t record_chunk(const char* call, lsl_outlet out, const double* data, unsigned long data_elements,
                     const double* stamps, double stamp, int32_t pushthrough) {
    std::lock_guard lock(stub().mutex);
    if (!out || !data) return lsl_argument_error;
    stub().pushed_values += data_elements;
    if (!stub().record_data) {
        // Copied as the library copies a chunk into its send queue, and dropped.
        stub().scratch.assign(data, data + data_elements);
        return lsl_no_error;
    }
    // As many samples as the outlet's channel count divides the values into.
    const auto channels = stub().channels_of.find(id_of(out));
    if (channels == stub().channels_of.end() || channels->second <= 0 || data_elements % channels->second != 0)
        return lsl_argument_error;
    Json values = Json::array();
    for (unsigned long i = 0; i < data_elements; ++i) values.push_back(data[i]);
    Json entry = {{"call", call}, {"outlet", id_of(out)}, {"data", values}};
    if (stamps) {
        Json list = Json::array();
        for (unsigned long i = 0; i < data_elements / channels->second; ++i) list.push_back(stamps[i]);
        entry["timestamps"] = list;
    } else {
        entry["timestamp"] = stamp;
    }
    entry["pushthrough"] = pushthrough;
    stub().record(std::move(entry));
    return lsl_no_error;
}

}  // namespace

// One time stamp per sample.
STUB_API int32_t lsl_push_chunk_dtnp(lsl_outlet out, const double* data, unsigned long data_elements,
                                     const double* timestamps, int32_t pushthrough) {
    if (!timestamps) return lsl_argument_error;
    return record_chunk("lsl_push_chunk_dtnp", out, data, data_elements, timestamps, 0.0, pushthrough);
}

// One time stamp, the last sample's, for the whole chunk.
STUB_API int32_t lsl_push_chunk_dtp(lsl_outlet out, const double* data, unsigned long data_elements, double timestamp,
                                    int32_t pushthrough) {
    return record_chunk("lsl_push_chunk_dtp", out, data, data_elements, nullptr, timestamp, pushthrough);
}
#endif

STUB_API int32_t lsl_push_sample_strt(lsl_outlet out, const char** data, double timestamp) {
    std::lock_guard lock(stub().mutex);
    if (!out || !data || !data[0]) return lsl_argument_error;
    stub().record({{"call", "lsl_push_sample_strt"}, {"outlet", id_of(out)}, {"data", data[0]}, {"timestamp", timestamp}});
    return lsl_no_error;
}

#ifndef LSL_STUB_WITHOUT_CONSUMERS
STUB_API int32_t lsl_have_consumers(lsl_outlet out) {
    std::lock_guard lock(stub().mutex);
    return stub().channels_of.count(id_of(out)) && stub().consumers > 0 ? 1 : 0;
}
#endif

// ---- the tests' controls --------------------------------------------------------------------

STUB_API void lsl_stub_reset() {
    std::lock_guard lock(stub().mutex);
    stub().journal = Json::array();
    stub().version = 116;
    stub().clock = 1000.0;
    stub().refused_type.clear();
    stub().record_data = true;
    stub().consumers = 1;
    stub().pushed_values = 0;
    stub().last_error.clear();
}

STUB_API void lsl_stub_set_version(int32_t version) {
    std::lock_guard lock(stub().mutex);
    stub().version = version;
}

STUB_API void lsl_stub_set_clock(double seconds) {
    std::lock_guard lock(stub().mutex);
    stub().clock = seconds;
}

STUB_API void lsl_stub_advance_clock(double seconds) {
    std::lock_guard lock(stub().mutex);
    stub().clock += seconds;
}

STUB_API void lsl_stub_refuse_outlets(const char* type) {
    std::lock_guard lock(stub().mutex);
    stub().refused_type = type ? type : "";
}

STUB_API void lsl_stub_set_consumers(int32_t count) {
    std::lock_guard lock(stub().mutex);
    stub().consumers = count;
}

STUB_API void lsl_stub_record_data(int32_t on) {
    std::lock_guard lock(stub().mutex);
    stub().record_data = on != 0;
}

STUB_API uint64_t lsl_stub_pushed_values() {
    std::lock_guard lock(stub().mutex);
    return stub().pushed_values;
}

// The journal as JSON text; valid until the next call.
STUB_API const char* lsl_stub_journal() {
    std::lock_guard lock(stub().mutex);
    stub().journal_text = stub().journal.dump();
    return stub().journal_text.c_str();
}
