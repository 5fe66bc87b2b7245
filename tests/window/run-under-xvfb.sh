#!/bin/sh
# Runs the window tests on a private X server with a window manager. "bus": inside a private session bus with a
# Secret Service whose keyring lives in a temporary folder; "nobus": with no session bus at all.
set -eu
mode=$1
shift
export NO_AT_BRIDGE=1 GTK_A11Y=none WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export MARLIX_TEST_SCRATCH="$scratch"
# The tests start once the window manager has announced itself on the root window (a loaded machine may take
# seconds), so that maximising and iconifying are there to be tried.
inner='openbox >/dev/null 2>&1 & wm=$!; i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" || [ $i -ge 600 ]; do
    i=$((i + 1)); sleep 0.05; done
  "$@"; status=$?; kill $wm 2>/dev/null; exit $status'
status=0
if [ "$mode" = bus ]; then
  # An empty password would make the keyring ask through a prompter that has no one to answer it.
  xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- sh -c '
    mkdir -p "$MARLIX_TEST_SCRATCH/keyrings"
    printf "marlix-test" | HOME="$MARLIX_TEST_SCRATCH" XDG_DATA_HOME="$MARLIX_TEST_SCRATCH" \
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    export MARLIX_TEST_WITH_BUS=1
    '"$inner" sh "$@" || status=$?
else
  DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" sh -c "$inner" sh "$@" \
    || status=$?
fi
exit $status
