# The radio area's tests under Wine (kelvana_test(windows_radio_tests ...)).
