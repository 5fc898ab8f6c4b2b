#!/usr/bin/env bash
# Runs a command under a virtual X display of its own (Xvfb), for the tests that open windows:
#   scripts/own-display.sh [-s "Xvfb arguments"] command [arguments...]
# Any number of these run at once. Each server is given a number of its own choosing from 200 up; a server
# whose number is taken exits at once (the X lock file decides) and the next number is tried. The low
# numbers are left alone: a test run without a display of its own falls back to ":0", and must not find
# another test's server there (`xvfb-run -a` can also hand two cases started together the same number).
# The server ends with the command (or with this script); the command's exit status is returned.
set -u
server_args="-screen 0 1280x1024x24"
if [ "${1-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
dir=$(mktemp -d) || exit 1
server=""
command=""
trap '[ -n "$command" ] && kill "$command" 2>/dev/null; [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM INT HUP

display=""
number=$((200 + ($$ * 7 + RANDOM) % 5000))
for _ in $(seq 50); do
  : >"$dir/display"
  # shellcheck disable=SC2086 # the server's arguments are words
  Xvfb ":$number" -displayfd 3 -nolisten tcp $server_args 3>"$dir/display" >"$dir/log" 2>&1 &
  server=$!
  for _ in $(seq 400); do
    display=$(head -n 1 "$dir/display")
    [ -n "$display" ] && break 2
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  # This number was taken (or the server did not come up in 20 s): try the next one.
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=""
  number=$((number + 1))
done
if [ -z "$display" ]; then
  echo "own-display.sh: the virtual display did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
# In the background so that a signal to this script is handled at once, not after the command ends.
DISPLAY=":$display" "$@" &
command=$!
wait "$command"
status=$?
command=""
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
server=""
exit $status
