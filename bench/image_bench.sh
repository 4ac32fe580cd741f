#!/usr/bin/env bash
# Speed and memory of `qr7430-flash image` on a large S-record file (16-byte S3 records covering
# 0 to 0x7FFFB, about 1.5 MB), against objcopy and srec_cat on the same file; and the clear job.
# Goals: at most 0.8 of objcopy's time, peak memory under 8 MiB, the clear job under 1 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_targets.sh qr7430-flash qr7430-image-bench

out=bench/out
mkdir -p "$out/Lib"
# A code region that takes the whole 512 KiB section, so the run places and saves it.
cat >"$out/Lib/FlashAddrAssign.h" <<'LAYOUT'
#define CodeBufSize         0x00080000
#define FontBufSize         0x00010000
#define BmpBufSize          0x00008000
#define EsLogoPicBufSize    0x00008000
LAYOUT
srec="$out/code.s"
srec_cat -generate 0 0x7FFFB -repeat-string "QR7430 satellite finder firmware " -execution-start-address 0 \
  -o "$srec" -Motorola -address-length=4 -obs=16 2>/dev/null
echo "S-record file: $(wc -c <"$srec") bytes, $(wc -l <"$srec") lines"

"$build/bin/qr7430-image-bench" "$build/bin/qr7430-flash" "$out/Lib" "$srec" "$out" "${RUNS:-21}"

# The three must agree on the data. Ours is the section file: 4 header bytes, the data, the tag,
# and the code patches at 0x17C and 0x194-0x197 (at most 5 bytes differ there).
cmp -s "$out/objcopy.bin" "$out/srec_cat.bin" && echo "objcopy and srec_cat agree"
size=$(stat -c %s "$out/objcopy.bin")
differ=$(cmp -l <(tail -c +5 "$out/qr7430.bin" | head -c "$size") "$out/objcopy.bin" | wc -l || true)
echo "qr7430-flash data differ from objcopy's in $differ bytes (the code patches)"
