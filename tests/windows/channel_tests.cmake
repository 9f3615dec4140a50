# The channel area's tests under Wine (kelvana_test(windows_channel_tests ...)).
