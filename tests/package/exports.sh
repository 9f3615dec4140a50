#!/usr/bin/env bash
# The shared library exports the application-facing API and nothing of its insides: no Asio,
# no JSON library code, no internal module.
#   exports.sh LIBRARY   (a Linux .so, or a Windows .dll of the cross build)
set -euo pipefail
if [[ "$1" == *.dll ]]; then
  # A Windows DLL: the names of its export table.
  symbols=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                                                     on && /^\t\[/ { print $NF; next } on && !/^\t/ { on = 0 }' |
            x86_64-w64-mingw32-c++filt)
else
  symbols=$(nm -D --defined-only "$1" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }' | c++filt)
fi
failed=0
for wanted in 'sensor::sdk_version()' 'sensor::SignalBatch::clone() const' 'sensor::TraceLog::set_log_dir(' \
              'sensor::name(sensor::DeviceStateEx)' 'sensor::DeviceInfo::set(' \
              'sensor::DeviceHub::replayBinFile(' 'sensor::DeviceHub::getBinFileInfo(' 'sensor::captureFileProblem(' \
              'sensor::LslPublisher::publish(' 'sensor::convertCaptures('; do
  grep -qF -- "$wanted" <<<"$symbols" || { echo "FAIL: not exported: $wanted"; failed=1; }
done
# Internal names: the third-party libraries, the device client, the radio layers, test seams.
# A name is the text before its parameter list: the public JSON conversions take JSON parameters.
leaks=$(grep -E 'asio::|^[^(]*\b(nlohmann|flatbuffers|ble)::|sensor::vorlix::|sensor::detail::' <<<"$symbols" || true)
if [ -n "$leaks" ]; then
  echo "FAIL: $(wc -l <<<"$leaks") internal symbols exported, e.g.:"; head -20 <<<"$leaks"; failed=1
fi
exit $failed
