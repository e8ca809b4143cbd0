#!/usr/bin/env bash
# Runs a command inside a private X display (Xvfb with openbox and trayer as the tray) and a
# D-Bus session, then stops all of them: nothing is left running afterwards.
set -uo pipefail

# Xvfb picks a free display number itself and reports it on a descriptor: choosing one here by
# looking for lock files would let two runs started together pick the same number, and the
# second run's tests would end up on the first one's display.
displayfd=$(mktemp)
# openbox's stock settings bind Alt+Space (its window menu), the key the program grabs for itself:
# the rig's openbox runs with those settings minus that one binding.
openbox_rc=$(mktemp --suffix=.xml)
sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml > "$openbox_rc"
export QM_OPENBOX_RC=$openbox_rc
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfd" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$openbox_rc" "$displayfd"; }
trap cleanup EXIT
for _ in $(seq 200); do
  [[ -s $displayfd ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
display=$(tr -dc 0-9 < "$displayfd")
[[ -n $display ]] || { echo "Xvfb did not start" >&2; exit 1; }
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
