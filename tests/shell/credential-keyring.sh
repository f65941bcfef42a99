#!/usr/bin/env bash
# The credential store never hangs on the session's keyring: with a locked keyring that nobody can
# unlock, and with a keyring that owns its bus name but never answers, the self-test (five
# credential calls in a check allowed ten seconds) passes on the owner-only file. A later run
# with the keyring unlocked moves what the file holds into the keyring.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
shell_bin="$PWD/$BUILD_DIR/apps/desktop/shell/tessary-desktop"
for tool in gnome-keyring-daemon secret-tool /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "credential-keyring.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/xdg-data" "$work/runtime"
chmod 700 "$work/runtime"
# The self-test starts and stops the agent host found beside the shell: a stand-in does.
mkdir -p "$work/app"
cp "$shell_bin" "$work/app/tessary-desktop"
shell_bin="$work/app/tessary-desktop"
cat >"$work/app/agent-host" <<'FAKE'
#!/bin/sh
case "$1" in
  start) exec sleep 600 ;;
  doctor) echo ok; exit 0 ;;
esac
exit 2
FAKE
chmod +x "$work/app/agent-host"
export HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_RUNTIME_DIR="$work/runtime"
in_session() { tests/shell/support/keyring-session "$@"; }

# A login keyring with one item, made unlocked; started again without the password it is locked.
in_session unlocked bash -c 'printf x | secret-tool store --label=setup tessary.test setup'

run_self_test() {
  local situation=$1
  shift
  if ! in_session "$situation" env TESSARY_DATA_DIR="$work/data" \
      tests/shell/support/on-own-display "$shell_bin" --self-test "$@" \
      >"$work/$situation.out" 2>"$work/$situation.err"; then
    cat "$work/$situation.out"
    echo "--- stderr of the $situation run (last lines)"
    tail -n 40 "$work/$situation.err"
    echo "credential-keyring.sh: the self-test with a $situation keyring failed" >&2
    exit 1
  fi
  if grep -q 's3cret' "$work/$situation.out" "$work/$situation.err"; then
    echo "credential-keyring.sh: a credential value appeared in the output" >&2
    exit 1
  fi
}

for situation in locked silent; do
  rm -rf "$work/data"
  run_self_test "$situation"
  warnings=$(grep -c 'the keyring cannot be used' "$work/$situation.err" || true)
  if [ "$warnings" != 1 ]; then
    echo "credential-keyring.sh: expected one warning about the keyring, got $warnings" >&2
    cat "$work/$situation.err" >&2
    exit 1
  fi
  if [ "$(stat -c %a "$work/data/credentials/credentials.json")" != 600 ]; then
    echo "credential-keyring.sh: the credential file is not owner-only" >&2
    exit 1
  fi
  echo "PASS $situation keyring: the self-test passed on the owner-only file, said once:"
  grep 'the keyring cannot be used' "$work/$situation.err"
done

# The silent run left its persistence marker in the file; with the keyring unlocked it moves
# there and the restart still finds it.
run_self_test unlocked --expect-persisted
moved=$(in_session unlocked secret-tool lookup service tessary.self-test account persisted)
if [ "$moved" != yes ] || grep -q persisted "$work/data/credentials/credentials.json"; then
  echo "credential-keyring.sh: the file's credential did not move to the keyring" >&2
  exit 1
fi
echo "PASS unlocked keyring: the file's credentials moved into it"
