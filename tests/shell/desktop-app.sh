#!/usr/bin/env bash
# The desktop app as a desktop user meets it, in the real shell under Xvfb against a real
# tessary-server, on a session bus of its own with a fake notification service and a fake
# browser: the notification permission asked once in a native dialog and kept; an @mention from
# another member, while the window has no focus, reaching the notification service; the microphone
# answered from a stored choice and the camera refused; web links handed to the browser and other
# addresses refused; the HTML attachment's "打开" opening a window; the page's content policy; the
# logo link keeping the service addresses; a tessary: sign-in link given to the running window.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"
fake_notifications="$root/$BUILD_DIR/tests/shell/fake-notification-service"
[ -x "$fake_notifications" ] || { echo "desktop-app.sh: $fake_notifications was not built" >&2; exit 1; }

port=$(free_port)
start_server "$port" --mail-file "$work/mail.jsonl" --open-rooms desk-room
signup() {
  curl -sf -H 'Content-Type: application/json' -d "{\"email\":\"$1\",\"password\":\"correct-horse-9\"}" \
    "http://127.0.0.1:$port/auth/password/signup"
}
alice=$(signup "alice-$port@example.com")
bob=$(signup "bob-$port@example.com")

# The default browser and mail program: records what it is asked to open.
mkdir -p "$work/xdg-data/applications" "$work/xdg-config" "$work/bin" "$work/home" "$work/data"
cat >"$work/bin/fake-browser" <<FAKE
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
FAKE
chmod +x "$work/bin/fake-browser"
cat >"$work/xdg-data/applications/fake-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=$work/bin/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
DESKTOP
cat >"$work/xdg-config/mimeapps.list" <<'LIST'
[Default Applications]
x-scheme-handler/http=fake-browser.desktop
x-scheme-handler/https=fake-browser.desktop
x-scheme-handler/mailto=fake-browser.desktop
LIST

# The microphone was allowed in an earlier run; notifications were never asked.
printf '{"microphone": true}\n' >"$work/data/permissions.json"

inspector=$(free_port)
settings=$(python3 -c 'import json, sys; a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2]); print(json.dumps({
  "port": int(sys.argv[3]), "alice": a, "bob": b, "work": sys.argv[4], "shell": sys.argv[5],
  "shots": sys.argv[6]}))' "$alice" "$bob" "$port" "$work" "$shell_bin" "$root/$BUILD_DIR")

# Runs on the test bus: the notification service first, then the window and its driver.
inner='
"$FAKE_NOTIFICATIONS" "$WORK/notifications.jsonl" >"$WORK/notify.out" 2>&1 &
for _ in $(seq 100); do grep -q ready "$WORK/notify.out" && break; sleep 0.1; done
grep -q ready "$WORK/notify.out" || { echo "the fake notification service did not start" >&2; exit 1; }
"$@"
'
echo "$settings" | env HOME="$work/home" TESSARY_DATA_DIR="$work/data" TESSARY_CREDENTIAL_STORE=file \
  TESSARY_SERVICE_URL="http://127.0.0.1:$port" TESSARY_MOCK_CAPTURE_DEVICES=1 GTK_A11Y=none \
  XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" \
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" FAKE_NOTIFICATIONS="$fake_notifications" WORK="$work" \
  dbus-run-session --config-file="$root/tests/shell/support/session-bus.conf" -- bash -c "$inner" desktop-app \
  "${in_xvfb[@]}" "$shell_bin" "$work/shell.log" "$root/tests/shell/desktop-app-driver.mjs" "$inspector" || {
  echo "--- shell log"
  tail -n 40 "$work/shell.log"
  echo "--- notifications"
  cat "$work/notifications.jsonl" 2>/dev/null || true
  echo "desktop-app.sh: the run failed" >&2
  exit 1
}
if grep -q "session=" "$work/shell.log"; then
  echo "desktop-app.sh: a sign-in token appeared in the shell's log" >&2
  exit 1
fi
echo "PASS no sign-in token in the shell's log"
