#!/bin/sh
# Writes the built-in trust anchors as C++ data: every Mozilla root that ca-certificates ships
# and that has not expired at build time, as DER certificates (so OpenSSL still checks their
# dates when they anchor a chain). Usage: generate_anchors.sh <cert dir> <output .cc>
set -eu
dir=$1
out=$2
tmp=$out.tmp
count=0
{
  echo "// Generated at build time from $dir; do not edit."
  echo "#include \"libs/trov_common/src/verifier/builtin_anchors.h\""
  echo "namespace trov_common::verifier {"
  echo "namespace {"
  for cert in "$dir"/*.crt; do
    openssl x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 || continue
    echo "// $(basename "$cert")"
    echo "const unsigned char kAnchor$count[] = {"
    openssl x509 -in "$cert" -outform DER | od -An -v -tx1 | sed 's/ *\([0-9a-f][0-9a-f]\)/0x\1,/g'
    echo "};"
    count=$((count + 1))
  done
  echo "}  // namespace"
  echo "const AnchorData kBuiltinAnchors[] = {"
  i=0
  while [ $i -lt $count ]; do
    echo "  {kAnchor$i, sizeof kAnchor$i},"
    i=$((i + 1))
  done
  echo "};"
  echo "const std::size_t kBuiltinAnchorCount = $count;"
  echo "}  // namespace trov_common::verifier"
} >"$tmp"
[ "$count" -gt 0 ] || { echo "no usable roots in $dir" >&2; exit 1; }
mv "$tmp" "$out"
