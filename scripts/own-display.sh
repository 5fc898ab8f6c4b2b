#!/usr/bin/env bash
# Runs a command under a virtual X display of its own (Xvfb), for the tests that open windows:
#   scripts/own-display.sh [-s "Xvfb arguments"] command [arguments...]
# Xvfb picks the display number itself (-displayfd: the first one it can bind), so any number of these
# run at once; `xvfb-run -a` looks for a free number before its server binds it, and two started together
# can be given the same one. The server ends with the command; the command's exit status is returned.
set -u
server_args="-screen 0 1280x1024x24"
if [ "${1-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
dir=$(mktemp -d) || exit 1
# shellcheck disable=SC2086 # the server's arguments are words
Xvfb -displayfd 3 -nolisten tcp $server_args 3>"$dir/display" >"$dir/log" 2>&1 &
server=$!
display=""
for _ in $(seq 400); do
  display=$(head -n 1 "$dir/display")
  [ -n "$display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "own-display.sh: the virtual display did not start:" >&2
  cat "$dir/log" >&2
  kill "$server" 2>/dev/null
  rm -rf "$dir"
  exit 1
fi
DISPLAY=":$display" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit $status
