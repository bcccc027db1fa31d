#!/usr/bin/env bash
# Installs the application's desktop entry and its icon (the hicolor theme, every
# size and the scalable form) for the current user, so the system starts it for
# "tessaline://" links (the running instance receives them) and shows its icon:
#   packaging/install-desktop-entry.sh PATH-TO-EXECUTABLE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(readlink -f "$1")
data="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$data/applications"
mkdir -p "$apps"
icons="$data/icons/hicolor"
for png in "$root"/packaging/icons/*x*.png; do
  size=$(basename "$png" .png)
  mkdir -p "$icons/$size/apps"
  cp "$png" "$icons/$size/apps/tessaline.png.tmp"
  mv "$icons/$size/apps/tessaline.png.tmp" "$icons/$size/apps/tessaline.png"
done
mkdir -p "$icons/scalable/apps"
cp "$root/packaging/icons/tessaline.svg" "$icons/scalable/apps/tessaline.svg"
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$icons/index.theme" ]; then
  gtk-update-icon-cache -q -t "$icons" || true
fi
# Desktop-entry quoting: a path of plain characters as it is (xdg-open without a
# desktop environment does not read quotes), any other in double quotes, \ " ` $
# preceded by a backslash, then every backslash doubled (string escaping), and %
# written as %%.
if printf '%s' "$exe" | grep -Eq '^[A-Za-z0-9/._+,:@=-]+$'; then
  exec_value=$exe
else
  exec_value="\"$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')\""
fi
EXEC_VALUE=$exec_value awk '{ i = index($0, "@EXEC@"); if (i) $0 = substr($0, 1, i - 1) ENVIRON["EXEC_VALUE"] substr($0, i + 6); print }' \
  "$root/packaging/tessaline.desktop" > "$apps/tessaline.desktop.tmp"
mv "$apps/tessaline.desktop.tmp" "$apps/tessaline.desktop"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tessaline.desktop x-scheme-handler/tessaline || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
echo "installed $apps/tessaline.desktop" >&2
