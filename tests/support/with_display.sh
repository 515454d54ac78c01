#!/usr/bin/env bash
# Runs a command in a virtual display of its own (Xvfb, 1920x1080 at 24 bits) and exits with the
# command's status. Xvfb picks a free display number itself (-displayfd), so that any number of
# these start side by side (xvfb-run -a picks one before starting the server, and two runs at
# once can end up talking to one server). The display never resets (by default Xvfb does when its
# last client leaves, and refuses connections meanwhile), and only holders of the run's cookie
# may connect.
set -euo pipefail
(($# > 0)) || { echo "usage: with_display.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
dir=$(mktemp -d -t kestro-display.XXXXXX)
xvfb=
cleanup() {
  if [[ -n "$xvfb" ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# One cookie for whatever number the server picks: the entry names no host and no display. The
# file exists first, or xauth says that it does not.
: >"$dir/auth"
echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $(mcookie)" |
  xauth -q -f "$dir/auth" nmerge -
mkfifo "$dir/display"
Xvfb -displayfd 3 -auth "$dir/auth" -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$dir/display" \
  2>"$dir/xvfb.log" &
xvfb=$!
number=
read -r number <"$dir/display" || true
if [[ -z "$number" ]]; then
  echo "with_display.sh: the virtual display did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$number" XAUTHORITY="$dir/auth" "$@" || status=$?
exit "$status"
