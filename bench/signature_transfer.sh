#!/usr/bin/env bash
# Times stripping (-r), signature export (-X) and import (-I) on a large signed
# archive. Usage: bench/signature_transfer.sh [size-in-MiB] (default 400).
# Needs a release build in build/release and hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
tav="$(pwd)/build/release/modules/libtav/tav"
size_mib=${1:-400}
[ -x "$tav" ] || { echo "build first: cmake --build build/release" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Eight files of random content, size_mib MiB in total.
for i in 1 2 3 4 5 6 7 8; do
  head -c $((size_mib * 1024 * 1024 / 8)) /dev/urandom > "file$i.bin"
done
"$tav" -H bench -V 1.0 -c unsigned.tav file*.bin
rm file*.bin

mkdir db
certutil -N --empty-password -d db
head -c 2048 /dev/urandom > noise
certutil -S -x -n bench -s CN=bench -k rsa -g 2048 -t CT,C,C -z noise -d db >/dev/null 2>&1
"$tav" -d db -n0 bench -s unsigned.tav signed.tav
"$tav" -n0 -X signed.tav sig.b64
ls -l signed.tav

hyperfine --warmup 1 --runs 5 \
  -n strip "$tav -r signed.tav stripped.tav" \
  -n export "$tav -n0 -X signed.tav out.b64" \
  -n import "$tav -n0 -I signed.tav sig.b64 imported.tav" \
  -n 'cat (reference)' "cat signed.tav > copy.tav"
cmp signed.tav imported.tav
cmp unsigned.tav stripped.tav
echo "outputs checked: import identical to the signed archive, strip identical to the unsigned one"
