# The base area's tests under Wine (kelvana_test(windows_base_tests ...)).
