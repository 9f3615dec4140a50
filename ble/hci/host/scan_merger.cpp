/*
 * Decides for each advertising report whether to emit it now or hold it under its address type and
 * address. A held entry has no transmit power yet: that is read just before emission, once any
 * scan response data has been appended. Emission happens inside feed(), through the caller's
 * callback. No timer runs here: a held entry leaves with a further report from the same
 * advertiser, or is dropped by reset().
 */
#include "ble/hci/host/scan_merger.h"

namespace ble::hci {

namespace {
// A controller that could not measure the signal reports 127, "not available": shown as the
// kit's unknown RSSI, never as +127 dBm, the strongest signal there is.
constexpr int8_t RSSI_NOT_AVAILABLE = 127;
int report_rssi(const AdvertisingReport& report) {
    return report.rssi == RSSI_NOT_AVAILABLE ? Advertisement::UNKNOWN_RSSI : report.rssi;
}

Advertisement from_report(const AdvertisingReport& report) {
    Advertisement adv;
    adv.address = address_text(report.address, report.address_type);
    adv.raw_address = report.address;
    adv.address_type = report.address_type;
    adv.rssi = report_rssi(report);
    adv.data = AdvertisingData::parse(report.data);
    const auto type = static_cast<AdvEventType>(report.event_type);
    adv.connectable = type == AdvEventType::AdvInd || type == AdvEventType::AdvDirectInd;
    return adv;
}

void fill_tx_power(Advertisement& adv) {
    const auto value = adv.data.get(AdvertisingData::TX_POWER_LEVEL);
    // Only a one-octet value counts, read as signed: 0xF4 gives -12. Otherwise tx_power stays
    // unset.
    if (auto* raw = std::get_if<Bytes>(&value); raw && raw->size() == 1)
        adv.tx_power = static_cast<int8_t>((*raw)[0]);
}
}  // namespace

void ScanMerger::feed(const AdvertisingReport& report, const Emit& emit) {
    const auto type = static_cast<AdvEventType>(report.event_type);
    const auto key = std::make_pair(report.address_type, report.address);
    const bool scannable = type == AdvEventType::AdvInd || type == AdvEventType::AdvScanInd;

    if (type == AdvEventType::ScanRsp) {
        auto held = _held.find(key);
        Advertisement adv;
        if (held != _held.end()) {
            adv = std::move(held->second);
            _held.erase(held);
            adv.data.append(AdvertisingData::parse(report.data));
            if (report.rssi != RSSI_NOT_AVAILABLE) adv.rssi = report.rssi;  // else the advertisement's
        } else {
            // Nothing is held for this advertiser, for instance because an earlier response took
            // it: the response goes out by itself, with connectable false.
            adv = from_report(report);
        }
        adv.has_scan_response = true;
        fill_tx_power(adv);
        emit(adv);
        return;
    }

    Advertisement adv = from_report(report);
    if (!_active || !scannable) {
        fill_tx_power(adv);
        emit(adv);
        return;
    }
    auto held = _held.find(key);
    if (held != _held.end()) {
        Advertisement alone = std::move(held->second);
        fill_tx_power(alone);
        // The newer report takes the slot before the emit, so a callback that re-enters feed() or
        // reset() finds the map settled and no iterator still in use.
        held->second = std::move(adv);
        emit(alone);
        return;
    }
    _held.emplace(key, std::move(adv));
}

}  // namespace ble::hci
