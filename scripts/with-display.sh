#!/usr/bin/env bash
# Runs a command inside a private X display (Xvfb with openbox and trayer as the tray) and a
# D-Bus session, then stops all of them: nothing is left running afterwards.
set -uo pipefail

display=
for n in $(seq 90 140); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=$n; break; fi
done
[[ -n $display ]] || { echo "no free X display" >&2; exit 1; }

Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
# openbox's stock settings bind Alt+Space (its window menu), the key the program grabs for itself:
# the rig's openbox runs with those settings minus that one binding.
openbox_rc=$(mktemp --suffix=.xml)
sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml > "$openbox_rc"
export QM_OPENBOX_RC=$openbox_rc
cleanup() { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$openbox_rc"; }
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# openbox gives focus (blur events need a window manager), trayer is the system tray.
inner='openbox --config-file "$QM_OPENBOX_RC" >/dev/null 2>&1 & wm=$!
trayer --edge bottom --align right --widthtype request --height 32 --expand true >/dev/null 2>&1 & tray=$!
sleep 0.5
"$@"; rc=$?
kill $wm $tray 2>/dev/null; wait $wm $tray 2>/dev/null
exit $rc'
dbus-run-session -- bash -c "$inner" with-display "$@"
