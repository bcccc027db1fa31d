#!/usr/bin/env bash
# The release step of an update: signs the built executable with the update-signing
# key and writes the manifest the updater reads ("latest.json", uploaded with the
# package to the hosted backend's public bucket "app-updates").
#   packaging/sign-update.sh EXECUTABLE VERSION SECRET-KEY PACKAGE-URL [NOTES] > latest.json
# The signature's trusted comment names the version beside the file name
# ("timestamp:<unix time>\tfile:<name>\tversion:<version>"); the updater installs the
# package only under that version, so a package cannot be offered again under
# another label. The signature is written to EXECUTABLE.minisig.
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 EXECUTABLE VERSION SECRET-KEY PACKAGE-URL [NOTES]" >&2
  exit 2
fi
exe=$1 version=$2 key=$3 url=$4 notes=${5:-}
case "$version" in
  *[!0-9A-Za-z.+-]* | "") echo "not a version: $version" >&2; exit 2 ;;
esac
comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$(basename "$exe")" "$version")
minisign -S -s "$key" -m "$exe" -x "$exe.minisig" -t "$comment" >&2
signature=$(base64 -w0 < "$exe.minisig")
VERSION="$version" NOTES="$notes" URL="$url" SIGNATURE="$signature" node -e '
  const e = process.env;
  process.stdout.write(JSON.stringify({
    version: e.VERSION, notes: e.NOTES, pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
    platforms: { "linux-x86_64": { signature: e.SIGNATURE, url: e.URL } },
  }, null, 2) + "\n");'
