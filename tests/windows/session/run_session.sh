#!/usr/bin/env bash
# The Windows session: a native virtual key served over loopback TCP, qvskf_windows_session.exe
# run against it under Wine (in the WINEPREFIX of the caller, whose D: drive holds the trace
# log), then OpenSSL on the build machine checks the signature and the SM4 ciphertext it wrote.
#
# usage: run_session.sh SKF_VKEY SESSION_EXE WORK_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SKF_VKEY SESSION_EXE WORK_DIR" >&2; exit 2; }
vkey=$1 exe=$2 work=$3
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64

rm -rf "$work"
mkdir -p "$work/out"
mkdir -m 700 "$work/keys"
export QVSKF_VKEY_DIR="$work/keys"
"$vkey" init --image "$work/key.img" >/dev/null
"$vkey" serve --image "$work/key.img" --name winkey --tcp 127.0.0.1:0 --exit-with-parent >"$work/vkey.out" 2>&1 &
key_pid=$!
trap 'kill "$key_pid" 2>/dev/null || true; wait "$key_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$work/keys/winkey.tcp" ] && break
  kill -0 "$key_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/keys/winkey.tcp" ] || { echo "run_session: the key did not start:" >&2; cat "$work/vkey.out" >&2; exit 1; }
cat "$work/vkey.out"

# The same key with another secret: the program checks that the key refuses it.
sed 's/^secret=\(.\)/secret=X\1/; s/^secret=X0/secret=1/; s/^secret=X./secret=0/' "$work/keys/winkey.tcp" >"$work/out/wrong.tcp"
cmp -s "$work/keys/winkey.tcp" "$work/out/wrong.tcp" && { echo "run_session: wrong.tcp is not wrong" >&2; exit 1; }
chmod 0600 "$work/out/wrong.tcp"

# The key's file as others could read or change it: the program checks that neither is used.
cp "$work/keys/winkey.tcp" "$work/out/readable.tcp"
chmod 0604 "$work/out/readable.tcp"
cp "$work/keys/winkey.tcp" "$work/out/writable.tcp"
chmod 0602 "$work/out/writable.tcp"

# Wine's drive Z: is the build machine's root.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
QVSKF_VKEY_TCP=$(windows_path "$work/keys/winkey.tcp") "$wine" "$exe" "$(windows_path "$work/out")" </dev/null

out=$work/out
openssl pkey -pubin -inform DER -in "$out/public_key.der" -out "$out/public_key.pem"
# SM2 with the signer ID the program hashed (SM3 over Z and the message, on the key).
openssl dgst -sm3 -verify "$out/public_key.pem" -sigopt distid:1234567812345678 \
  -signature "$out/signature.der" "$out/message.bin"
echo "tamper" >>"$out/message.bin"
if openssl dgst -sm3 -verify "$out/public_key.pem" -sigopt distid:1234567812345678 \
  -signature "$out/signature.der" "$out/message.bin" >/dev/null 2>&1; then
  echo "run_session: the signature verifies over another message" >&2
  exit 1
fi
{ read -r key; read -r iv; } <"$out/sm4_params.txt"
key=${key%$'\r'} iv=${iv%$'\r'}  # written in text mode: CR LF
openssl enc -sm4-cbc -K "$key" -iv "$iv" -nopad -in "$out/sm4_plain.bin" -out "$out/sm4_openssl.bin"
cmp "$out/sm4_cipher.bin" "$out/sm4_openssl.bin" || { echo "run_session: SM4-CBC differs from OpenSSL" >&2; exit 1; }
echo "run_session: the signature verifies with OpenSSL and SM4-CBC matches OpenSSL"
# The key removes its .tcp file when it stops.
kill "$key_pid"
wait "$key_pid" 2>/dev/null || true
trap - EXIT
[ ! -e "$work/keys/winkey.tcp" ] || { echo "run_session: winkey.tcp left behind" >&2; exit 1; }
echo "run_session: PASS"
