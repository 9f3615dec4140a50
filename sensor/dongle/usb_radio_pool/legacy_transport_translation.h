#pragma once
// Every USB transport the host opens first has an older "vid:pid#index" spec rewritten to
// the port form of the dongle the kit means (legacy_dongle_name.h); the open logs the
// rewrite and a failed open with both forms. Installed with the user-space backend;
// installing again changes nothing.
namespace sensor::usb_radio_pool {

void _patch_bumble_usb_spec_resolution();

}  // namespace sensor::usb_radio_pool
