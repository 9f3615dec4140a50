#!/usr/bin/env bash
# Asio is compiled into every unit that includes it, and a program's units must agree on its
# settings. Its internal thread is a POSIX or a Windows thread depending on what the unit
# included first; a program holding both was built from units that disagree (the completion
# port's timer thread then outlives its io_context and writes into freed memory).
#   asio_thread_kind.sh NM BINARY...
set -euo pipefail
nm=$1
shift
failed=0
for binary in "$@"; do
  kinds=$("$nm" -C "$binary" | grep -oE 'asio::detail::(posix|win)_thread::' | sort -u || true)
  count=$(grep -c . <<<"$kinds" || true)
  if [ "$count" != 1 ]; then
    echo "FAIL: $(basename "$binary") holds $count kinds of Asio thread: $(echo $kinds)"
    failed=1
  fi
done
exit $failed
