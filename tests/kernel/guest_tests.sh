# The tests in the guest, sourced by tests/kernel/guest once the drivers, udev and the tester are
# ready ($root, $build, $out, $user, $uid, $group, as_user, note, failed, fault_window).
vkey=$build/tools/vkey/skf-vkey
skftool=$build/tools/skftool/skftool
tests=$build/tests/kernel/qvskf_kernel_tests
export QVSKF_VKEY_DIR=/run/qvskf-root-keys  # the USB keys' own directory (finger files), root's
mkdir -p -m 700 "$QVSKF_VKEY_DIR"

# ---- The USB key, run by root for the tester -----------------------------------------------------
# One key at a time (the guest has one UDC). The tester asks through two FIFOs (usb_key.h); only
# the requests below are done, and an image must be one of the tester's test images.
key_pid= key_name=
key_node() {  # the key's /dev/sgN, once udev has given it the rule's group; "" when not there
  local entry
  for entry in /sys/class/scsi_generic/sg*; do
    [ -e "$entry/device/vendor" ] || continue
    if grep -qi '^QVX' "$entry/device/vendor" && grep -qi '^Mass Storage MSD' "$entry/device/model"; then
      local node=/dev/${entry##*/}
      [ "$(stat -c %G "$node" 2>/dev/null)" = "$group" ] && echo "$node"
      return
    fi
  done
}
await_node() {  # present|absent, at most 60 s: prints the node when present
  local i node
  for i in $(seq 600); do
    udevadm settle --timeout=10 2>/dev/null
    node=$(key_node)
    if [ "$1" = present ] && [ -n "$node" ]; then echo "$node"; return 0; fi
    if [ "$1" = absent ] && [ -z "$(ls /sys/class/scsi_generic/ 2>/dev/null)" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}
serve_key() {  # IMAGE NAME: the key plugged in; its node in $served_node (not in a subshell: the
  # key's process must be this shell's child)
  "$vkey" serve --image "$1" --name "$2" --usb > "$out/vkey-$2.log" 2>&1 < /dev/null &
  key_pid=$! key_name=$2
  served_node=$(await_node present) || { echo "no node for the USB key (vkey-$2.log)" >&2; return 1; }
}
end_key() {  # TERM|KILL
  [ -n "$key_pid" ] || return 1
  kill -s "$1" "$key_pid" 2>/dev/null
  local status=0
  wait "$key_pid" || status=$?
  key_pid=
  [ "$1" = KILL ] && status=0
  await_node absent || { echo "the key's node stayed after it ended" >&2; return 1; }
  return $status
}
control() {  # the tester's requests, answered until the FIFO's writer side goes away for good
  local dir=$1 line answer node
  while read -r line < "$dir/request"; do
    set -- $line
    answer=1
    case $1 in
      serve)
        if [ $# -eq 3 ] && [[ $2 =~ ^/tmp/qvskf-e2e-[A-Za-z0-9]+/[a-z0-9-]+\.img$ ]] && [[ $3 =~ ^[a-z0-9-]+$ ]] &&
          [ -z "$key_pid" ] && serve_key "$2" "$3"; then answer="0 $served_node"; fi ;;
      stop) end_key TERM && answer=0 ;;
      kill) end_key KILL && answer=0 ;;
      unplug | freeze | thaw)
        [ -n "$key_pid" ] && "$vkey" usb "$1" --name "$key_name" >> "$out/vkey-$key_name.log" 2>&1 && answer=0
        [ "$1" = unplug ] && [ "$answer" = 0 ] && { await_node absent || answer=1; } ;;
      plug)
        [ -n "$key_pid" ] && "$vkey" usb plug --name "$key_name" >> "$out/vkey-$key_name.log" 2>&1 &&
          node=$(await_node present) && answer="0 $node" ;;
      finger)
        [ $# -eq 2 ] && [[ $2 =~ ^([0-9]+|none)$ ]] && [ -n "$key_pid" ] &&
          "$vkey" finger --name "$key_name" present "$2" >> "$out/vkey-$key_name.log" 2>&1 && answer=0 ;;
    esac
    echo "$(date +%T.%N | cut -c1-12) $line -> $answer" >> "$out/control.log"
    echo "$answer" > "$dir/answer"
  done
}
control_dir=/run/qvskf-control
mkdir -p -m 700 "$control_dir"
mkfifo -m 600 "$control_dir/request" "$control_dir/answer"
chown -R "$uid:$uid" "$control_dir"
# Kept open for writing here, so that a read between two requests waits instead of seeing the end.
exec 7<> "$control_dir/request"
control "$control_dir" &
control_pid=$!

run_as_tester() {  # NAME PROGRAM FILTER: the kernel tests, as the tester
  local name=$1 program=$2 filter=$3
  if as_user env QVSKF_USB_CONTROL="$control_dir" "$program" --gtest_filter="$filter" > "$out/$name.log" 2>&1; then
    note "passed: $name ($(grep -c '^\[       OK \]' "$out/$name.log") tests)"
  else
    failed "$name (see $name.log)"
  fi
  grep -E '^(BENCH|RATIO)' "$out/$name.log" | tee -a "$out/bench.txt" >> "$out/summary"
}

# ---- The library through the kernel --------------------------------------------------------------
# The end-to-end suite's tests that need one key and no socket: every result checked by OpenSSL.
# The every-length cipher sweep stays with the socket (thousands of commands under an emulated CPU:
# the 32 KiB case and the largest frames run here in UsbKeyTest).
fault_window begin
run_as_tester usb-key "$tests" 'UsbKeyTest.*'
# Pulled out and frozen again under the address and undefined-behaviour sanitizers: no crash, no
# leak, nothing read or written out of bounds on the ways out.
if [ "$asan" != - ]; then
  run_as_tester usb-key-asan "$asan/tests/kernel/qvskf_kernel_tests" 'UsbKeyTest.PulledOut*:UsbKeyTest.AKeyThatStops*'
fi
fault_window end
run_as_tester e2e-suite "$tests" 'EccTest.*:SymmetricTest.*:ObjectsTest.*:AccessTest.*:CardInitTest.*:FingerTest.*:-EccTest.TwoKeysAgreeOnASessionKey'

# ---- skftool and the OpenSSL provider, as the tester -----------------------------------------------
work=/home/$user/work
as_user mkdir -p "$work"
as_user "$vkey" init --image "$work/tool.img" > /dev/null
serve_key "$work/tool.img" tool || failed "the USB key for skftool did not come up"
node=$served_node
check() {  # WHAT COMMAND...: as the tester, output in $out/tools.log
  echo "\$ ${*:2}" >> "$out/tools.log"
  as_user env QVSKF_PIN=12345678 "${@:2}" >> "$out/tools.log" 2>&1 || failed "$1 (see tools.log)"
}
check "skftool list" "$skftool" list
as_user "$skftool" list 2>&1 | grep -q "ready.*$node" || failed "skftool list does not show $node ready"
check "skftool info" "$skftool" --key "$node" info
check "skftool keygen" "$skftool" --key "$node" keygen kc -o "$work/kc.pub.pem"
as_user sh -c "head -c 100000 /dev/urandom > $work/data"
check "skftool sign" "$skftool" --key "$node" sign kc -i "$work/data" -o "$work/data.sig"
check "openssl verifies skftool's signature" openssl pkeyutl -verify -pubin -inkey "$work/kc.pub.pem" -rawin \
  -in "$work/data" -sigfile "$work/data.sig" -digest sm3 -pkeyopt distid:1234567812345678
provider=(-provider-path "$build/providers" -provider qvskf -provider default)
serial=$(as_user "$skftool" --key "$node" --json info | sed -n 's/.*"serial[A-Za-z_]*": *"\([^"]*\)".*/\1/p' | head -1)
uri="skf:key=$serial;container=kc"
check "the provider exports the container's public key" openssl pkey "${provider[@]}" -pubin -in "$uri" -pubout \
  -out "$work/kc.provider.pem"
cmp -s "$work/kc.pub.pem" "$work/kc.provider.pem" || failed "the provider's public key is not skftool's"
check "the provider signs" openssl pkeyutl "${provider[@]}" -sign -inkey "$uri" -passin pass:12345678 -rawin \
  -in "$work/data" -digest sm3 -pkeyopt distid:1234567812345678 -out "$work/data.psig"
check "openssl verifies the provider's signature" openssl pkeyutl -verify -pubin -inkey "$work/kc.pub.pem" -rawin \
  -in "$work/data" -sigfile "$work/data.psig" -digest sm3 -pkeyopt distid:1234567812345678

# ---- A user without access to the node -----------------------------------------------------------
# nobody is not in the rule's group: the key is listed, but cannot be opened, and skftool says why.
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env -- env HOME=/tmp QVSKF_VKEY_DIR=/tmp/none "$@"; }
listed=$(as_nobody "$skftool" list 2>&1)
echo "$listed" > "$out/no-access.log"
echo "$listed" | grep -q "no access.*$node" || failed "skftool list as a user without access does not show $node 'no access'"
said=$(as_nobody "$skftool" --key "$node" info 2>&1)
status=$?
echo "$said" >> "$out/no-access.log"
[ $status -eq 1 ] || failed "skftool info without access ended with $status"
for word in SAR_FILEERR "$node" 70-qvskf.rules "$group"; do
  echo "$said" | grep -qF -- "$word" || failed "skftool's message without access does not name $word"
done
end_key TERM || failed "the skftool key did not end cleanly"

exec 7>&-
kill "$control_pid" 2>/dev/null
