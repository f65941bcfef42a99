#!/usr/bin/env bash
# The interface is Chinese: its labels must be drawn with real glyphs on this machine, not as the
# boxes of a missing font. Asks fontconfig for a face covering a label first (a clear message when
# none is installed), then checks the pixels of the real shell window under Xvfb; a second window
# with the CJK fonts hidden shows that the pixel check does fail without them. Leaves a screenshot.
# shellcheck source=support/window-test.sh
source "$(dirname "$0")/support/window-test.sh"
shots=${SHELL_SHOTS:-${TMPDIR:-/tmp}/tessary-shell-shots}

# 登录欢迎: characters of the labels the window check draws.
cjk_fonts=$(fc-list ':charset=767b 5f55 6b22 8fce' file | cut -d: -f1)
if [ -z "$cjk_fonts" ]; then
  echo "cjk-font.sh: no installed font covers the interface's Chinese labels (scripts/bootstrap installs fonts-noto-cjk)" >&2
  exit 1
fi
echo "PASS fontconfig finds a face for the Chinese labels: $(fc-match -f '%{family[0]}' ':lang=zh-cn')"

port=$(free_port)
start_server "$port"

# window <name> <expect> [dirs to hide]: one shell window; hidden directories are covered by an
# empty mount seen only by this run.
window() {
  local name=$1 expect=$2 hide=${3:-} inspector isolate=()
  inspector=$(free_port)
  [ -n "$hide" ] && isolate=(unshare -m --propagation private sh -c 'for d in $HIDE; do mount -t tmpfs none "$d"; done; exec "$@"' sh)
  mkdir -p "$work/home-$name"
  echo "{\"port\":$port}" | HIDE="$hide" "${isolate[@]}" env HOME="$work/home-$name" XDG_CACHE_HOME="$work/cache-$name" \
    TESSARY_DATA_DIR="$work/data-$name" "${window_env[@]}" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
    "${in_xvfb[@]}" "$shell_bin" "$work/shell-$name.log" "$root/tests/shell/cjk-font-driver.mjs" "$inspector" "$expect" \
    "$work/$name.png" 2>"$work/session-$name.log" || {
    echo "--- shell log ($name)"
    tail -n 20 "$work/shell-$name.log"
    echo "cjk-font.sh: the $name window failed" >&2
    exit 1
  }
}

window fonts drawn
mkdir -p "$shots"
cp "$work/fonts.png" "$shots/cjk-font.png"
echo "screenshot of the sign-in page: $shots/cjk-font.png"

# Hiding needs a private mount namespace (root); elsewhere the control run is left out.
if unshare -m true 2>/dev/null; then
  window hidden missing "$(echo "$cjk_fonts" | xargs -n1 dirname | sort -u | tr '\n' ' ')"
else
  echo "SKIP the control run without CJK fonts: no private mount namespace here"
fi
