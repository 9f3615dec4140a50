#!/bin/sh
# Installs the udev rules that let the logged-in user's libusb open the USB Bluetooth
# dongles the kit drives. Run as root: sh setup_dongle_udev.sh
# Exit status: 0 installed, 1 failed.
set -u

rules_dir=${KELVANA_UDEV_RULES_DIR:-/etc/udev/rules.d}
rules_file="$rules_dir/70-kelvana-usb-dongle.rules"

if [ "$(id -u)" -ne 0 ] && [ -z "${KELVANA_UDEV_RULES_DIR:-}" ]; then
    echo "setup_dongle_udev.sh must run as root" >&2
    exit 1
fi

tmp_file=$(mktemp "$rules_dir/.kelvana-usb-dongle.XXXXXX") || {
    echo "cannot write to $rules_dir" >&2
    exit 1
}
# Access for the user at the seat (uaccess) and for members of plugdev.
cat > "$tmp_file" <<'RULES'
# Installed by the kelvana SDK: USB Bluetooth controllers driven by its user-space host.
# Known dongle models
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="10d7", ATTR{idProduct}=="b012", MODE="0660", GROUP="plugdev", TAG+="uaccess"
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="10d7", ATTR{idProduct}=="b008", MODE="0660", GROUP="plugdev", TAG+="uaccess"
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="33fa", ATTR{idProduct}=="0001", MODE="0660", GROUP="plugdev", TAG+="uaccess"
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="33fa", ATTR{idProduct}=="0010", MODE="0660", GROUP="plugdev", TAG+="uaccess"
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="33fa", ATTR{idProduct}=="0012", MODE="0660", GROUP="plugdev", TAG+="uaccess"
# Any controller announcing the Bluetooth HCI class (wireless controller, RF, Bluetooth)
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{bDeviceClass}=="e0", ATTR{bDeviceSubClass}=="01", ATTR{bDeviceProtocol}=="01", MODE="0660", GROUP="plugdev", TAG+="uaccess"
RULES
chmod 0644 "$tmp_file" && mv -f "$tmp_file" "$rules_file" || {
    rm -f "$tmp_file"
    echo "cannot install $rules_file" >&2
    exit 1
}
echo "installed $rules_file"

# Reload and replay the add events so dongles already plugged in get the new rights.
if command -v udevadm >/dev/null 2>&1; then
    udevadm control --reload-rules || echo "udevadm control --reload-rules failed" >&2
    udevadm trigger --subsystem-match=usb --action=add || echo "udevadm trigger failed" >&2
    udevadm settle --timeout=10 >/dev/null 2>&1 || true
else
    echo "udevadm not found: replug the dongle to apply the rules" >&2
fi
exit 0
