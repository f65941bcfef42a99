#!/usr/bin/env bash
# Symbols the client draws as text (arrows, ticks, the bell...) need an installed font, or the
# window shows the box of a missing glyph in their place. Every such character in the client's
# sources must be covered by some face fontconfig knows (scripts/bootstrap installs the fonts).
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 - <<'PY'
import pathlib, re, subprocess, sys

symbols = re.compile("[\u2000-\u2bff\U0001f000-\U0001faff]")
found = {}
for path in sorted(pathlib.Path("apps/desktop/src").rglob("*")):
    if path.suffix not in {".ts", ".tsx", ".css"} or ".test." in path.name:
        continue
    for ch in symbols.findall(path.read_text(encoding="utf-8")):
        found.setdefault(ch, str(path))
missing = []
for ch, where in sorted(found.items()):
    faces = subprocess.run(["fc-list", f":charset={ord(ch):x}", "family"], capture_output=True, text=True, check=True).stdout
    if not faces.strip():
        missing.append(f"{ch} U+{ord(ch):04X} ({where})")
if missing:
    print("symbol-fonts.sh: no installed font draws:\n  " + "\n  ".join(missing), file=sys.stderr)
    sys.exit(1)
print(f"PASS every one of the {len(found)} symbols the client draws as text has a font")
PY
