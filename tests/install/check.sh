#!/usr/bin/env bash
# tests/install/check.sh - the installed copy, tested from the install prefix alone: a release
# build is installed with `cmake --install` into a temporary prefix, and then
#   - the layout, the library's SONAME and symbol version, and the RUNPATH of every installed
#     program and module ($ORIGIN-relative, never into the build tree);
#   - a C99 application built with pkg-config (#include <skf.h> and <qvskf/skf.h>) and one built
#     with find_package(qvskf 1.0) from a moved copy of the prefix, each against a virtual key:
#     enumerate, connect, device information, a signature that OpenSSL verifies;
#   - the installed skf-vkey and skftool: --version, the virtual-key walk-through of the README and
#     docs/skftool.md (a key pair made on the key, a certificate request, a certificate, a
#     signature that OpenSSL verifies);
#   - openssl with the installed provider: by -provider-path, and by the installed configuration
#     snippet; a signature made with an skf: URI;
#   - the man pages render without a warning and name every skftool command and option; the bash
#     completion loads and completes from skftool's own command table;
#   - DESTDIR, and the /usr prefix's directories (the multiarch library directory, OpenSSL's module
#     directory, no RUNPATH at all).
#
# usage: tests/install/check.sh [--build-dir DIR]   (default build/install-check; configured and
#        built as a release build without tests and benchmarks)
set -euo pipefail
# (No `command | grep -q` below: grep -q ends at the first match, and the command's SIGPIPE would
# fail the pipeline under pipefail.)

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/install-check"
if [ "${1-}" = "--build-dir" ] && [ -n "${2-}" ]; then
  build=$2
fi
jobs=$(nproc 2>/dev/null || echo 2)

fail() {
  echo "install check: FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }
trap 'echo "install check: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR

work=$(mktemp -d "${TMPDIR:-/tmp}/qvskf-install.XXXXXX")
key_pid=
cleanup() {
  if [ -n "$key_pid" ]; then
    kill -TERM "$key_pid" 2>/dev/null || true
    wait "$key_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "release build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVSKF_WERROR=ON \
  -DQVSKF_BUILD_TESTS=OFF -DQVSKF_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
version=$(sed -n 's/^project(qvskf VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
exports_file="$build/src/exports.txt"

prefix="$work/prefix"
step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# From here on, only the prefix: its programs first on PATH, its pkg-config files alone.
export PATH="$prefix/bin:$PATH"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
unset PKG_CONFIG_LIBDIR LD_LIBRARY_PATH OPENSSL_CONF OPENSSL_MODULES
for variable in $(compgen -e); do
  [[ $variable == QVSKF_* ]] && unset "$variable"
done
export QVSKF_VKEY_DIR="$work/keys"
cd "$work"

step "layout"
for file in \
  lib/libqvskf.so.$version include/qvskf/skf.h lib/pkgconfig/qvskf.pc \
  lib/cmake/qvskf/qvskfConfig.cmake lib/cmake/qvskf/qvskfConfigVersion.cmake \
  lib/cmake/qvskf/qvskfTargets.cmake bin/skftool bin/skf-vkey lib/ossl-modules/qvskf.so \
  share/qvskf/openssl-qvskf.cnf share/man/man1/skftool.1 share/man/man1/skf-vkey.1 \
  share/man/man7/qvskf-provider.7 share/bash-completion/completions/skftool \
  lib/udev/rules.d/70-qvskf.rules share/doc/qvskf/LICENSE; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ "$(readlink "$prefix/lib/libqvskf.so")" = libqvskf.so.1 ] || fail "libqvskf.so is not a link to libqvskf.so.1"
[ "$(readlink "$prefix/lib/libqvskf.so.1")" = "libqvskf.so.$version" ] ||
  fail "libqvskf.so.1 is not a link to libqvskf.so.$version"
cmp -s "$prefix/share/doc/qvskf/LICENSE" "$root/LICENSE" || fail "the installed LICENSE differs"
cmp -s "$prefix/lib/udev/rules.d/70-qvskf.rules" "$root/data/udev/70-qvskf.rules" ||
  fail "the installed udev rule differs"
# The rule docs/porting.md documents is the rule shipped.
rule=$(grep -v '^#' "$root/data/udev/70-qvskf.rules")
grep -qxF "$rule" "$root/docs/porting.md" || fail "the udev rule is not the one docs/porting.md shows"
# Nothing installed names the build or source tree.
if grep -rlF -e "$build" -e "$root/" "$prefix" >"$work/named-tree"; then
  fail "installed files name the build or source tree: $(tr '\n' ' ' <"$work/named-tree")"
fi

step "SONAME, symbol version, RUNPATH"
dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
[ "$(dynamic "$prefix/lib/libqvskf.so.$version" SONAME)" = libqvskf.so.1 ] || fail "SONAME is not libqvskf.so.1"
# Every symbol the library defines is an export of the list, at QVSKF_1.0 (@@: the default version).
readelf --dyn-syms -W "$prefix/lib/libqvskf.so.$version" |
  awk 'NR > 3 && $7 != "UND" && $7 != "ABS" && $8 != "" { print $8 }' | sort >"$work/defined"
grep -v '@@QVSKF_1\.0$' "$work/defined" >"$work/unversioned" &&
  fail "exports outside QVSKF_1.0: $(head -5 "$work/unversioned" | tr '\n' ' ')"
sed 's/@@QVSKF_1\.0$//' "$work/defined" >"$work/defined-names"
sort "$exports_file" | diff - "$work/defined-names" >/dev/null || fail "the defined symbols are not the export list"
[ "$(wc -l <"$work/defined-names")" -eq "$(wc -l <"$exports_file")" ] || fail "export count differs"
# RUNPATH, as the readelf of each file gives it: "" for none.
while read -r file expected; do
  [ "$expected" = none ] && expected=
  [ -z "$(dynamic "$prefix/$file" RPATH)" ] || fail "$file carries an RPATH"
  got=$(dynamic "$prefix/$file" RUNPATH)
  [ "$got" = "$expected" ] || fail "$file has RUNPATH '$got', not '$expected'"
done <<EOF
lib/libqvskf.so.$version none
bin/skftool \$ORIGIN/../lib
bin/skf-vkey none
lib/ossl-modules/qvskf.so \$ORIGIN/..
EOF

step "--version"
[ "$(skftool --version)" = "skftool $version" ] || fail "skftool --version: $(skftool --version)"
[ "$(skf-vkey --version)" = "skf-vkey $version" ] || fail "skf-vkey --version: $(skf-vkey --version)"

step "virtual-key walk-through with the installed skf-vkey and skftool"
skf-vkey init --image "$work/key.img" >/dev/null
skf-vkey serve --image "$work/key.img" --name mykey --exit-with-parent >/dev/null &
key_pid=$!
tries=0
while [ ! -S "$QVSKF_VKEY_DIR/mykey.sock" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$key_pid" 2>/dev/null; then fail "the virtual key did not start"; fi
  sleep 0.1
done
skftool list >list.txt
grep -q "^mykey .*ready .*$QVSKF_VKEY_DIR/mykey.sock$" list.txt || fail "skftool list: $(cat list.txt)"
skftool --key mykey info >info.txt
grep -qi serial info.txt || fail "skftool info shows no serial number: $(cat info.txt)"
skftool --key mykey devauth --factory-key >/dev/null
QVSKF_ADMIN_PIN=87654321 QVSKF_USER_PIN=11223344 skftool --key mykey app create MINE --factory-key >/dev/null
grep -qx MINE <<<"$(skftool --key mykey apps)" || fail "skftool apps does not list the new application"
export QVSKF_PIN=12345678
skftool --key mykey keygen me -o me.pub.pem >/dev/null
skftool --key mykey req me --subject "/CN=Alice/O=Example" -o me.csr
openssl req -in me.csr -verify -noout -vfyopt distid:1234567812345678 2>/dev/null ||
  fail "the request made on the key does not verify"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -subj "/CN=Install CA" -days 30 -sm3 -sigopt distid:1234567812345678 \
  -out ca.pem 2>/dev/null
openssl x509 -req -in me.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sm3 \
  -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -out me.pem 2>/dev/null
skftool --key mykey cert import me -i me.pem >/dev/null
head -c 100000 /dev/urandom >contract.bin
skftool --key mykey sign me -i contract.bin -o contract.sig
openssl pkeyutl -verify -certin -inkey me.pem -rawin -in contract.bin -sigfile contract.sig \
  -digest sm3 -pkeyopt distid:1234567812345678 >/dev/null || fail "OpenSSL does not verify skftool's signature"
skftool --key mykey verify -p me.pem -s contract.sig -i contract.bin >/dev/null ||
  fail "skftool does not verify its own signature"
echo tampered >>contract.bin
if openssl pkeyutl -verify -certin -inkey me.pem -rawin -in contract.bin -sigfile contract.sig \
  -digest sm3 -pkeyopt distid:1234567812345678 >/dev/null 2>&1; then
  fail "OpenSSL verifies the signature of a changed file"
fi
unset QVSKF_PIN

step "C99 application with pkg-config"
[ "$(pkg-config --modversion qvskf)" = "$version" ] || fail "pkg-config --modversion qvskf: $(pkg-config --modversion qvskf)"
consumer_src="$root/tests/install/consumer/consumer.c"
# shellcheck disable=SC2046  # pkg-config's words are meant to split
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o consumer-skf "$consumer_src" $(pkg-config --cflags --libs qvskf libcrypto)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -DCONSUMER_INCLUDES_QVSKF_DIR=1 -o consumer-qvskf "$consumer_src" \
  $(pkg-config --cflags --libs qvskf libcrypto)
grep -q 'Name: QVSKF_1.0' <<<"$(readelf -V consumer-skf)" || fail "the application does not require QVSKF_1.0"
for consumer in consumer-skf consumer-qvskf; do
  LD_LIBRARY_PATH="$prefix/lib" "./$consumer" me 12345678 >"$consumer.out" || fail "$consumer failed"
  grep -q "signature verified" "$consumer.out" || fail "$consumer: $(cat "$consumer.out")"
  LD_LIBRARY_PATH="$prefix/lib" ldd "./$consumer" >ldd.txt
  grep -qF "$prefix/lib/libqvskf.so.1" ldd.txt ||
    fail "$consumer does not load the installed library: $(cat ldd.txt)"
done

step "CMake application with find_package(qvskf 1.0), from a moved copy of the prefix"
cp -a "$prefix" "$work/moved"
cmake -S "$root/tests/install/consumer" -B consumer-build -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >consumer-configure.txt || fail "find_package(qvskf 1.0) failed"
cmake --build consumer-build >/dev/null
grep -q "qvskf_DIR:PATH=$work/moved/lib/cmake/qvskf$" consumer-build/CMakeCache.txt ||
  fail "find_package did not take the moved prefix"
./consumer-build/consumer me 12345678 >cmake-consumer.out || fail "the CMake application failed"
grep -q "signature verified" cmake-consumer.out || fail "CMake application: $(cat cmake-consumer.out)"
grep -qF "$work/moved/lib/libqvskf.so.1" <<<"$(ldd consumer-build/consumer)" ||
  fail "the CMake application does not load the moved library"
# Another major version is not this one.
if cmake -S "$root/tests/install/consumer" -B consumer-build-2 -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" \
     -DQVSKF_CONSUMER_WANTS=2.0 >/dev/null 2>&1; then
  fail "find_package(qvskf 2.0) accepted version $version"
fi
rm -rf "$work/moved"

step "openssl with the installed provider"
modules="$prefix/lib/ossl-modules"
openssl list -providers -provider-path "$modules" -provider qvskf >providers.txt
grep -q '^  qvskf$' providers.txt && grep -q 'status: active' providers.txt ||
  fail "the provider is not active: $(cat providers.txt)"
head -c 32 /dev/urandom >digest
openssl pkeyutl -provider-path "$modules" -provider qvskf -provider default -sign \
  -inkey 'skf:key=mykey;app=DEFAULT_APP;container=me' -passin pass:12345678 -in digest -out digest.sig
openssl pkeyutl -verify -pubin -inkey me.pub.pem -in digest -sigfile digest.sig >/dev/null ||
  fail "the provider's signature does not verify"
# The installed configuration snippet loads both providers, as OPENSSL_CONF and by .include.
OPENSSL_CONF="$prefix/share/qvskf/openssl-qvskf.cnf" openssl list -providers >providers-cnf.txt
grep -q '^  qvskf$' providers-cnf.txt && grep -q '^  default$' providers-cnf.txt ||
  fail "the snippet does not load both providers: $(cat providers-cnf.txt)"
printf '.include %s\n' "$prefix/share/qvskf/openssl-qvskf.cnf" >including.cnf
OPENSSL_CONF=including.cnf openssl pkeyutl -sign -inkey 'skf:key=mykey;app=DEFAULT_APP;container=me' -passin pass:12345678 \
  -in digest -out digest2.sig
openssl pkeyutl -verify -pubin -inkey me.pub.pem -in digest -sigfile digest2.sig >/dev/null ||
  fail "the signature through the included snippet does not verify"

# ... and from the end of a configuration with its own provider section, as qvskf-provider(7) shows.
cat >system-style.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
qvskf = qvskf_sect
[default_sect]
activate = 1
.include $prefix/share/qvskf/openssl-qvskf.cnf
EOF
OPENSSL_CONF=system-style.cnf openssl pkeyutl -sign -inkey 'skf:key=mykey;app=DEFAULT_APP;container=me' -passin pass:12345678 \
  -in digest -out digest3.sig
openssl pkeyutl -verify -pubin -inkey me.pub.pem -in digest -sigfile digest3.sig >/dev/null ||
  fail "the signature through the snippet included at the end does not verify"

step "man pages"
# Each names this release, and the tools' pages the --version line.
for page in man1/skftool.1 man1/skf-vkey.1 man7/qvskf-provider.7; do
  grep -q "^\.TH .* \"qvskf $version\"" "$prefix/share/man/$page" || fail "$page is not the page of qvskf $version"
done
grep -qF "skftool $version" "$prefix/share/man/man1/skftool.1" || fail "skftool.1 shows another --version"
grep -qF "skf\-vkey $version" "$prefix/share/man/man1/skf-vkey.1" || fail "skf-vkey.1 shows another --version"
for page in man1/skftool.1 man1/skf-vkey.1 man7/qvskf-provider.7; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$prefix/share/man/$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
done
# skftool's own command table (--list-commands: "WORDS<tab>OPTIONS<tab>DESCRIPTION" a line), as
# "PATH|SUBCOMMANDS|OPTIONS|VALUE-OPTIONS" a line: PATH without "skftool", each option's names.
skftool --list-commands | awk -F '\t' '
  { path = $1; sub(/^skftool ?/, "", path); order[++n] = path
    m = split($2, items, " "); o = ""; v = ""
    for (i = 1; i <= m; i++) {
      if (items[i] !~ /^-/) continue
      names = items[i]; takes_value = names ~ /=/
      sub(/=.*/, "", names); gsub(/,/, " ", names)
      o = o (o == "" ? "" : " ") names
      if (takes_value) v = v (v == "" ? "" : " ") names
    }
    opts[path] = o; values[path] = v
    if (path != "") {
      parent = path; if (!sub(/ [^ ]*$/, "", parent)) parent = ""
      last = path; sub(/.* /, "", last)
      subs[parent] = subs[parent] (subs[parent] == "" ? "" : " ") last
    } }
  END { for (i = 1; i <= n; i++) { p = order[i]; print p "|" subs[p] "|" opts[p] "|" values[p] } }' >table.txt
[ "$(wc -l <table.txt)" -gt 20 ] && grep -q '^file read||.*--offset' table.txt ||
  fail "skftool --list-commands gave no usable table: $(head -3 table.txt)"
# Every command and option of skftool's own table is in its man page.
# Rendered as plain text on long lines, so that nothing is hyphenated or broken; each command is
# the tag of an entry (a line that starts with it).
man_text=$(groff -man -Tascii -rLL=2000n -P-c -P-b -P-u "$prefix/share/man/man1/skftool.1" 2>/dev/null)
while IFS='|' read -r path _ options _; do
  if [ -n "$path" ]; then
    grep -qE -- "^ +$path( |\$)" <<<"$man_text" || fail "skftool.1 has no entry for the command '$path'"
  fi
  for option in $options; do
    grep -qF -- "$option" <<<"$man_text" || fail "skftool.1 does not show the option $option (of '$path')"
  done
done <table.txt

# Every setting a program reads (a "QVSKF_..." string in its sources) is in its man page.
while read -r page sources; do
  text=$(groff -man -Tascii -rLL=2000n -P-c -P-b -P-u "$prefix/share/man/$page" 2>/dev/null)
  for variable in $(cd "$root" && grep -rhoE '"QVSKF_[A-Z0-9_]+' $sources --include='*.cpp' --include='*.h' |
                    tr -d '"' | sort -u); do
    grep -qF -- "$variable" <<<"$text" || fail "$page does not describe $variable"
  done
done <<EOF
man1/skftool.1 tools/skftool
man1/skf-vkey.1 tools/vkey
man7/qvskf-provider.7 providers/qvskf
EOF
# Every command and option of skf-vkey's usage is in its man page, each command as an entry.
vkey_man=$(groff -man -Tascii -rLL=2000n -P-c -P-b -P-u "$prefix/share/man/man1/skf-vkey.1" 2>/dev/null)
vkey_usage=$(skf-vkey --help)
for command in $(sed -n 's/^  skf-vkey \([a-z]\{1,\}\).*/\1/p' <<<"$vkey_usage" | sort -u); do
  grep -qE -- "^ +$command( |\$)" <<<"$vkey_man" || fail "skf-vkey.1 has no entry for the command '$command'"
done
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$vkey_usage" | sort -u); do
  grep -qF -- "$option" <<<"$vkey_man" || fail "skf-vkey.1 does not show the option $option"
done

step "bash completion"
completion="$prefix/share/bash-completion/completions/skftool"
[ "$(bash -c "source '$completion'; complete -p skftool")" = "complete -F _skftool skftool" ] ||
  fail "the completion does not register for skftool"
# complete WORDS...: what the completion offers for the last word of "skftool WORDS...".
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=(skftool "$@"); COMP_CWORD=$(($# )); _skftool
           printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@"
}
# In a directory that holds one file, the file names offered are that one.
mkdir completion && touch completion/some-file
cd completion
while IFS='|' read -r words expected; do
  read -ra args <<<"$words"
  [ "${words: -1}" = " " ] && args+=("")
  got=$(complete_words "${args[@]}" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$expected" ] || fail "completing 'skftool $words': got '$got', wanted '$expected'"
done <<'EOF'
fi|file files finger
file r|read
--key some-fi|some-file
--key mykey fi|file files finger
--key file fi|file files finger
--key = some-fi|some-file
--key =|some-file
--key = file fi|file files finger
file read --ke|--key
-v pin |change info unblock verify
sign me -i some-f|some-file
EOF
cd "$work"
# Every command of the table completes to its own subcommands, and offers its own options.
while IFS='|' read -r path subcommands options _; do
  read -ra words <<<"$path"
  got=$(complete_words "${words[@]}" "" | tr '\n' ' ' | sed 's/ $//')
  if [ -n "$subcommands" ]; then
    wanted=$(tr ' ' '\n' <<<"$subcommands" | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$wanted" ] || fail "completing 'skftool $path': got '$got', wanted '$wanted'"
  fi
  offered=" $(complete_words "${words[@]}" - | tr '\n' ' ') "
  for option in $options; do
    [[ $offered == *" $option "* ]] || fail "completing 'skftool $path -' does not offer $option"
  done
done <table.txt

kill -TERM "$key_pid"
wait "$key_pid" || true
key_pid=

step "DESTDIR"
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/qvskf >/dev/null
[ "$(ls "$work/dest")" = opt ] || fail "DESTDIR install wrote outside DESTDIR/opt: $(ls "$work/dest")"
[ -f "$work/dest/opt/qvskf/lib/libqvskf.so.$version" ] || fail "DESTDIR install has no library"
grep -qx 'prefix=/opt/qvskf' "$work/dest/opt/qvskf/lib/pkgconfig/qvskf.pc" || fail "qvskf.pc names the wrong prefix"
grep -qx 'module = /opt/qvskf/lib/ossl-modules/qvskf.so' "$work/dest/opt/qvskf/share/qvskf/openssl-qvskf.cnf" ||
  fail "the snippet names the wrong module"
cflags=$(PKG_CONFIG_SYSROOT_DIR='' PKG_CONFIG_PATH="$work/dest/opt/qvskf/lib/pkgconfig" pkg-config --cflags qvskf)
grep -qx -- '-I/opt/qvskf/include/qvskf -I/opt/qvskf/include *' <<<"$cflags" ||
  fail "qvskf.pc's include directories: $cflags"

step "the /usr prefix (DESTDIR)"
cmake -S "$root" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
DESTDIR="$work/usr-dest" cmake --install "$build" >/dev/null
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
usr="$work/usr-dest/usr"
modulesdir=$(pkg-config --variable=modulesdir libcrypto)
[ -f "$usr/lib/$multiarch/libqvskf.so.$version" ] || fail "the library is not in /usr/lib/$multiarch"
[ -f "$work/usr-dest$modulesdir/qvskf.so" ] || fail "the provider is not in OpenSSL's module directory $modulesdir"
for file in "$usr/bin/skftool" "$usr/bin/skf-vkey" "$work/usr-dest$modulesdir/qvskf.so" "$usr/lib/$multiarch/libqvskf.so.$version"; do
  [ -z "$(dynamic "$file" RUNPATH)$(dynamic "$file" RPATH)" ] || fail "$file carries a RUNPATH for /usr"
done
grep -qx "module = $modulesdir/qvskf.so" "$usr/share/qvskf/openssl-qvskf.cnf" || fail "the /usr snippet names the wrong module"

echo "install check: passed"
