#!/usr/bin/env bash
# The signing and verifying commands (scripts/sign.sh, scripts/verify.sh)
# against a throwaway PKI made here by OpenSSL: a CA, a code-signing
# certificate under it, one without the code-signing purpose, one under
# another CA, a timestamping authority of our own on 127.0.0.1 (tsa.py) and a
# SoftHSM2 token holding the signer's key. Nothing goes into the system's
# trust stores; every secret is in the run's scratch folder, removed on exit.
#
#   bash tests/signing/run.sh
#
# Signs the win32 build's langinst.exe (QLI_BUILD_DIR as in tests/e2e) and
# checks: both ways of signing, each timestamped and verified by osslsigncode
# against the throwaway CAs; the password from the terminal, asked once; the
# sign command's failures, each under strace; WinVerifyTrust under Wine; the
# verify command's outcomes; the binary checks on the signed file; the main
# end-to-end cases with the signed file against the unsigned one. Ends with
# "N passed, M failed"; exit code 1 when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/signing
started=$SECONDS

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
check() { # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
summary_printed=0
finish() {
  summary_printed=1
  echo "($((SECONDS - started)) s)"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}

source "$top/tests/e2e/wine-env.sh"
summary_on_abort() {
  [ "$summary_printed" -eq 1 ] && return 0
  fail "set-up (see the message above)"
  echo "$passed passed, $failed failed"
}
qli_at_exit summary_on_abort
qli_install_deps
for tool in osslsigncode openssl softhsm2-util strace setsid timeout stdbuf ps; do
  command -v "$tool" >/dev/null 2>&1 || qli_die "$tool is missing (scripts/install-deps.sh)"
done
module=
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so; do
  [ -f "$candidate" ] && { module=$candidate; break; }
done
[ -n "$module" ] || qli_die "SoftHSM2's PKCS#11 module is missing (softhsm2)"
qli_win32_build langinst.exe tests/signing/verifytrust.exe tests/e2e/driver.exe \
  tests/e2e/langinst-system-cp.exe
build=$QLI_WIN32_BUILD
unsigned=$build/langinst.exe

qli_scratch work signing
qli_at_exit "rm -rf '$work'"
# The keys and passwords are for this run's eyes only.
chmod 700 "$work"
umask 077
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt" | head -n 1)

# --- The builds the verify command is compared with -------------------------
# This commit as the verify command builds it, and the same source with
# another version number: two more builds, in the background meanwhile.
build_commit() { # DIR [VERSION]
  local dir=$1
  mkdir -p "$dir/src" && git -C "$top" archive HEAD | tar -x -C "$dir/src" || return 1
  if [ $# -ge 2 ]; then
    sed -i "s/^\(project([^)]*VERSION \)[0-9.]*/\1$2/" "$dir/src/CMakeLists.txt" || return 1
  fi
  (cd "$dir/src" && cmake --preset win32 && cmake --build --preset win32 --target langinst -j"$(nproc)") \
    >"$dir/build.log" 2>&1
}
build_commit "$work/this" & this_pid=$!
build_commit "$work/other" 9.8.7 & other_pid=$!

# --- The throwaway PKI --------------------------------------------------------
pki=$work/pki
mkdir -p "$pki"
cat >"$pki/x509.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
EOF
make_ca() { # NAME SUBJECT
  openssl req -x509 -new -newkey rsa:2048 -nodes -days 2 -subj "$2" \
    -config "$pki/x509.cnf" -extensions ca -keyout "$pki/$1.key" -out "$pki/$1.pem"
}
make_cert() { # NAME SUBJECT CA EXTENSIONS
  openssl req -new -newkey rsa:2048 -nodes -subj "$2" -keyout "$pki/$1.key" -out "$pki/$1.csr" &&
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key" -CAcreateserial \
      -days 2 -extfile "$pki/x509.cnf" -extensions "$4" -out "$pki/$1.pem" &&
    cat "$pki/$1.pem" "$pki/$3.pem" >"$pki/$1.chain.pem"
}
# Passwords no output would hold by chance.
password=p12-$(openssl rand -hex 12)
pin=$(od -An -N8 -tu8 /dev/urandom | tr -dc 0-9 | cut -c1-8)
printf '%s\n' "$password" >"$pki/password"
printf '%s\n' "$pin" >"$pki/pin"
printf 'wrong-%s\n' "$password" >"$pki/wrong-password"
printf '%s\n' "$((pin + 1))" >"$pki/wrong-pin"
secrets=("$password" "$pin" "wrong-$password" "$((pin + 1))")
p12() { # NAME: NAME.p12 with its key, certificate and chain, under the password
  openssl pkcs12 -export -inkey "$pki/$1.key" -in "$pki/$1.pem" -certfile "$pki/$1.chain.pem" \
    -passout "file:$pki/password" -out "$pki/$1.p12"
}
if ! {
  make_ca ca "/CN=Throwaway Test CA" && make_ca other "/CN=Unrelated Test CA" &&
    make_ca tsaca "/CN=Throwaway Timestamp CA" &&
    make_cert signer "/CN=Test Publisher/O=Quillfen Test" ca codesign &&
    make_cert server "/CN=Server Only/O=Quillfen Test" ca server &&
    make_cert stray "/CN=Stray Publisher/O=Elsewhere" other codesign &&
    make_cert tsa "/CN=Test Timestamping/O=Quillfen Test" tsaca tsa &&
    make_cert renewed "/CN=Test Publisher/O=Quillfen Test" ca codesign &&
    make_cert inter "/CN=Throwaway Intermediate CA" ca ca &&
    make_cert leaf "/CN=Publisher Under The Intermediate/O=Quillfen Test" inter codesign &&
    p12 signer && p12 server && p12 stray && p12 renewed &&
    openssl pkcs12 -export -inkey "$pki/leaf.key" -in "$pki/leaf.pem" \
      -passout "file:$pki/password" -out "$pki/leaf-alone.p12"
} >"$pki/log" 2>&1; then
  cat "$pki/log"
  fail "throwaway PKI made by OpenSSL"
  finish
fi

# The token: SoftHSM2 with its store in the scratch folder, the signer's key
# imported. Its PIN is on softhsm2-util's command line here, in the set-up
# only: the sign command is what is traced.
export SOFTHSM2_CONF=$pki/softhsm2.conf
mkdir -p "$pki/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$pki/tokens" >"$SOFTHSM2_CONF"
if ! {
  softhsm2-util --init-token --free --label qli-signing --pin "$pin" --so-pin "$pin$pin" &&
    openssl pkcs8 -topk8 -nocrypt -in "$pki/signer.key" -out "$pki/signer.p8" &&
    softhsm2-util --import "$pki/signer.p8" --token qli-signing --label publisher --id 01 --pin "$pin"
} >"$pki/token.log" 2>&1; then
  cat "$pki/token.log"
  fail "SoftHSM2 token with the signer's key"
  finish
fi
token_key='pkcs11:token=qli-signing;object=publisher;type=private'

# The timestamping authority, ended on exit; it stops by itself only after
# an hour, should that fail: a busy machine may take minutes for the suite.
tsa_dir=$work/tsa
mkdir -p "$tsa_dir"
echo 01 >"$tsa_dir/serial"
cat >"$tsa_dir/tsa.cnf" <<EOF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $tsa_dir/serial
signer_cert = $pki/tsa.pem
certs = $pki/tsaca.pem
signer_key = $pki/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
/usr/bin/python3 "$here/tsa.py" "$tsa_dir" "$tsa_dir/tsa.cnf" 3600 2>"$tsa_dir/log" &
tsa_pid=$!
qli_at_exit "kill $tsa_pid 2>/dev/null; wait $tsa_pid 2>/dev/null"
for _ in $(seq 100); do
  [ -s "$tsa_dir/port" ] || ! kill -0 "$tsa_pid" 2>/dev/null && break
  sleep 0.05
done
[ -s "$tsa_dir/port" ] || { cat "$tsa_dir/log"; fail "local timestamping authority started"; finish; }
tsa_url=http://127.0.0.1:$(cat "$tsa_dir/port")/
# A server that takes the connection and never answers.
silent_dir=$work/silent
mkdir -p "$silent_dir"
/usr/bin/python3 "$here/tsa.py" --silent "$silent_dir" 300 2>"$silent_dir/log" &
silent_pid=$!
qli_at_exit "kill $silent_pid 2>/dev/null; wait $silent_pid 2>/dev/null"
for _ in $(seq 100); do
  [ -s "$silent_dir/port" ] || ! kill -0 "$silent_pid" 2>/dev/null && break
  sleep 0.05
done
[ -s "$silent_dir/port" ] || { cat "$silent_dir/log"; fail "silent server started"; finish; }
silent_url=http://127.0.0.1:$(cat "$silent_dir/port")/
# A port with nothing behind it: taken, then let go.
dead_url=http://127.0.0.1:$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')/

ca_args=(--ca "$pki/ca.pem" --tsa-ca "$pki/tsaca.pem")
p12_args=(--pkcs12 "$pki/signer.p12")
token_args=(--pkcs11-module "$module" --key "$token_key" --certs "$pki/signer.chain.pem")

# --- Running the sign command -------------------------------------------------
# sign_run NAME ARGS...: signs NAME/build/langinst.exe, a fresh copy of the
# unsigned build (or of SIGN_INPUT), into --out NAME/folder/langinst.exe,
# under strace (every program started, with its arguments and environment);
# sets status, and leaves NAME/out (what it printed) and NAME/trace. With
# SIGN_TTY=ANSWER_FILE it runs on a terminal of its own that types the answer
# at each prompt; with SIGN_STDIN=FILE, FILE is its standard input.
sign_run() {
  local name=$1; shift
  local dir=$work/runs/$name
  mkdir -p "$dir/folder" "$dir/build"
  cp "${SIGN_INPUT:-$unsigned}" "$dir/build/langinst.exe"
  chmod 755 "$dir/build/langinst.exe"
  local command=(strace -f -v -s 65536 -e trace=execve -o "$dir/trace"
                 bash "$top/scripts/sign.sh" "$@" --out "$dir/folder/langinst.exe" "$dir/build/langinst.exe")
  if [ -n "${SIGN_TTY:-}" ]; then
    # "Enter " begins the command's prompt and those of OpenSSL and the
    # token's engine: a second prompt of any of them is answered and counted.
    /usr/bin/python3 "$here/keyboard.py" "$SIGN_TTY" "Enter " "${command[@]}" >"$dir/out" 2>&1
  else
    setsid -w "${command[@]}" <"${SIGN_STDIN:-/dev/null}" >"$dir/out" 2>&1
  fi
  status=$?
  last_dir=$dir
}
# No secret in what the command printed, in what it started (arguments and
# environment), or in a file of the signed file's folder or the build's.
no_secret_shown() {
  local dir=$1 secret
  for secret in "${secrets[@]}"; do
    if grep -rqF -- "$secret" "$dir/out" "$dir/trace" "$dir/folder" "$dir/build"; then
      echo "  a password or PIN shows in: $(grep -rlF -- "$secret" "$dir/out" "$dir/trace" "$dir/folder" "$dir/build" | tr '\n' ' ')"
      return 1
    fi
  done
  grep -q 'execve(' "$dir/trace" || { echo "  strace saw no program started"; return 1; }
}
only_target_left() { # DIR [NAMES]: DIR/folder holds NAMES (langinst.exe) and nothing else
  local left
  left=$(ls -A "$1/folder" | tr '\n' ' ')
  [ "$left" = "${2-langinst.exe} " ] || [ "$left" = "${2-langinst.exe}" ] ||
    { echo "  left in the folder: ${left:-nothing}"; return 1; }
}
build_untouched() { # DIR [INPUT]: the build's file as it was
  cmp -s "$1/build/langinst.exe" "${2:-$unsigned}" || { echo "  the build's own file was changed"; return 1; }
}
osslsigncode_accepts() { # FILE [timestamped]: verified against the throwaway CAs
  local said
  said=$(osslsigncode verify -in "$1" -CAfile "$pki/ca.pem" -TSA-CAfile "$pki/tsaca.pem" 2>&1) &&
    grep -qx 'Signature verification: ok' <<<"$said" || { echo "  osslsigncode verify: $(tail -n 3 <<<"$said" | tr '\n' ' ')"; return 1; }
  grep -q 'Text description: Quillfen Language Installer' <<<"$said" || { echo "  no program name in the signature"; return 1; }
  grep -q 'Message digest algorithm  : SHA256' <<<"$said" || { echo "  not SHA-256"; return 1; }
  if [ "${2:-}" = timestamped ]; then
    grep -qx 'Timestamp Server Signature verification: ok' <<<"$said" &&
      grep -q 'Timestamp time:' <<<"$said" || { echo "  no verified timestamp"; return 1; }
  fi
}
gives_back_unsigned() { # FILE: the signature removed gives the build's bytes
  osslsigncode remove-signature -in "$1" -out "$1.removed" >/dev/null 2>&1 &&
    cmp -s "$1.removed" "$unsigned"
  local ok=$?
  rm -f "$1.removed"
  return $ok
}

echo "== signing (PKI and token in $work)"
declare -A signed=()
for way in p12 token; do
  if [ $way = p12 ]; then args=("${p12_args[@]}" --password-file "$pki/password")
  else args=("${token_args[@]}" --password-file "$pki/pin"); fi
  sign_run "good-$way" "${args[@]}" --timestamp "$tsa_url" --url https://quillfen.test/ "${ca_args[@]}"
  file=$last_dir/folder/langinst.exe
  signed[$way]=$file
  check "signed with the $way, password from a file: exit 0, timestamped, verified by osslsigncode against the throwaway CAs" \
    eval '[ $status -eq 0 ] || { sed "s/^/  /" "$last_dir/out"; false; } && osslsigncode_accepts "$file" timestamped'
  check "signed with the $way: the program's URL in the signature" \
    eval 'grep -q "URL description: https://quillfen.test/" <<<"$(osslsigncode verify -in "$file" \
      -CAfile "$pki/ca.pem" -TSA-CAfile "$pki/tsaca.pem" 2>&1)"'
  check "signed with the $way: the signature removed gives back the unsigned build's bytes" gives_back_unsigned "$file"
  check "signed with the $way: no password or PIN shown, started with or left; nothing beside the file; the build's file untouched" \
    eval 'no_secret_shown "$last_dir" && only_target_left "$last_dir" && build_untouched "$last_dir"'
done
# The commands' own reader against files made to break it, meanwhile.
# A timestamped signature, and one with a signature nested in it.
osslsigncode sign -nest -h sha256 -n "Quillfen Language Installer" -pkcs12 "$pki/renewed.p12" \
  -readpass "$pki/password" -in "${signed[p12]}" -out "$work/nested-timestamped.exe" >/dev/null 2>&1 ||
  fail "a signature nested in the timestamped one"
/usr/bin/python3 "$here/hostile.py" "${signed[p12]}" "$work/nested-timestamped.exe" >"$work/hostile.out" 2>&1 &
hostile_pid=$!
# The mode of the file is kept through the rename.
check "the signed file keeps the unsigned one's mode" \
  eval '[ "$(stat -c %a "${signed[p12]}")" = 755 ]'

# From the terminal: the prompt comes once, the answer goes to one signing.
for row in "p12|password|0" "p12|wrong-password|1" "token|pin|0" "token|wrong-pin|1"; do
  IFS='|' read -r way answer code <<<"$row"
  if [ $way = p12 ]; then args=("${p12_args[@]}"); else args=("${token_args[@]}"); fi
  SIGN_TTY=$pki/$answer sign_run "tty-$way-$answer" "${args[@]}" --timestamp "$tsa_url" "${ca_args[@]}"
  if [ "$code" = 0 ]; then made=langinst.exe; else made=; fi
  check "the $way's secret typed at the terminal ($answer): asked once, exit $code, nothing shown or left" \
    eval '[ $status -eq '"$code"' ] && grep -qx "prompts: 1" "$last_dir/out" &&
      no_secret_shown "$last_dir" && only_target_left "$last_dir" "$made" || { sed "s/^/  /" "$last_dir/out"; false; }'
done
# From a pipe (a secret manager's output, say): read once, by the command.
SIGN_STDIN=$pki/password sign_run pipe "${p12_args[@]}" --password-file /dev/stdin "${ca_args[@]}"
check "the password from a pipe (--password-file /dev/stdin): signed, nothing shown or left" \
  eval '[ $status -eq 0 ] && no_secret_shown "$last_dir" && only_target_left "$last_dir" &&
    osslsigncode_accepts "$last_dir/folder/langinst.exe" || { sed "s/^/  /" "$last_dir/out"; false; }'
check "the token's PIN typed at the terminal: the file verifies" \
  osslsigncode_accepts "$work/runs/tty-token-pin/folder/langinst.exe" timestamped

# Without a timestamp it signs, and says what that costs.
sign_run no-timestamp "${p12_args[@]}" --password-file "$pki/password" "${ca_args[@]}"
check "no --timestamp: signed, with the warning that the signature dies with the certificate" \
  eval '[ $status -eq 0 ] && grep -q "valid only until the certificate expires" "$last_dir/out" &&
    osslsigncode_accepts "$last_dir/folder/langinst.exe"'

# A signed file left beside the output by a killed run does not block the
# next; an earlier release there is replaced whole.
mkdir -p "$work/runs/leftover/folder"
cp "${signed[p12]}" "$work/runs/leftover/folder/.langinst.exe.signing-Ab12Cd"
cp "${signed[token]}" "$work/runs/leftover/folder/langinst.exe"
sign_run leftover "${p12_args[@]}" --password-file "$pki/password" --timestamp "$tsa_url" "${ca_args[@]}"
check "a signed file left beside the output by a killed run: signed all the same, the leftover removed" \
  eval '[ $status -eq 0 ] && osslsigncode_accepts "$last_dir/folder/langinst.exe" timestamped &&
    only_target_left "$last_dir" && ! cmp -s "$last_dir/folder/langinst.exe" "${signed[token]}"'

# One signing into a folder at a time: another one holds the folder's lock.
mkdir -p "$work/runs/locked/folder"
exec {held}<"$work/runs/locked/folder"
flock "$held"
sign_run locked "${p12_args[@]}" --password-file "$pki/password" "${ca_args[@]}"
exec {held}<&-
check "a signing into a folder another signing holds: one line, exit 1, nothing made" \
  eval '[ $status -eq 1 ] && grep -q "^sign: another signing into .*/locked/folder is running$" "$last_dir/out" &&
    only_target_left "$last_dir" "" || { sed "s/^/  /" "$last_dir/out"; false; }'

# --- The sign command's failures ----------------------------------------------
# NAME | expected line (a pattern) | arguments, split on blanks
# The rows signing another file than the unsigned build name it here.
declare -A row_input=(
  # Another program of ours under the installer's name: the name is not what
  # tells.
  ["not the installer"]=$pki/another-program.exe
  ["signed already"]=${signed[p12]}
  ["PE checksum off"]=$pki/checksum-off.exe
  ["3 bytes longer"]=$pki/longer.exe
)
cp "$build/tests/signing/verifytrust.exe" "$pki/another-program.exe"
/usr/bin/python3 - "$unsigned" "$pki" <<'PYTHON' || fail "the build with its checksum or its length off"
import sys
import pefile
source, folder = sys.argv[1:]
pe = pefile.PE(source)
data = pe.write()
open(folder + "/longer.exe", "wb").write(data + b"\0\0\0")
pe.OPTIONAL_HEADER.CheckSum ^= 0x10
pe.write(folder + "/checksum-off.exe")
PYTHON
failure_rows=(
  "wrong password|sign: wrong password for * (osslsigncode: Failed to parse PKCS#12 file|${p12_args[*]} --password-file $pki/wrong-password"
  "token refuses the PIN|sign: the token refused the PIN, nothing was signed (it locks after a few wrong PINs) (osslsigncode: |${token_args[*]} --password-file $pki/wrong-pin"
  "token holds no such key|sign: the token holds no key * (osslsigncode: |--pkcs11-module $module --key pkcs11:token=qli-signing;object=nobody --certs $pki/signer.chain.pem --password-file $pki/pin"
  "key does not match the certificate|sign: the key does not match the certificate (osslsigncode: |--pkcs11-module $module --key $token_key --certs $pki/stray.chain.pem --password-file $pki/pin"
  "certificate without the code-signing purpose|sign: the signed file does not verify: signature 1 (primary) by /CN=Server Only/O=Quillfen Test: the certificate is not for code signing (osslsigncode: Unsupported Signer's certificate purpose|--pkcs12 $pki/server.p12 --password-file $pki/password"
  "certificate under another CA|sign: the signed file does not verify: * the signer is not under the CAs of|--pkcs12 $pki/stray.p12 --password-file $pki/password"
  "chain without its intermediate certificate|sign: the signed file does not verify: * the chain lacks its intermediate certificate (osslsigncode: |--pkcs12 $pki/leaf-alone.p12 --password-file $pki/password"
  "timestamp under no CA named|sign: the signed file does not verify: * its timestamp is not under the CAs of|${p12_args[*]} --password-file $pki/password --tsa-ca $pki/ca.pem"
  "unreachable timestamp server|sign: no timestamp from any server, nothing was signed ($dead_url: HTTP failure|${p12_args[*]} --password-file $pki/password --timestamp $dead_url"
  "PIN in the key URI|sign: the key URI holds a PIN|--pkcs11-module $module --key pkcs11:token=qli-signing;object=publisher;pin-value=$pin --certs $pki/signer.chain.pem"
  "no terminal and no password file|sign: no terminal to ask the password|${p12_args[*]}"
  "not the installer|sign: * is not the installer|${p12_args[*]} --password-file $pki/password"
  "signed already|sign: * is signed already|${p12_args[*]} --password-file $pki/password"
  "PE checksum off|sign: *'s PE checksum is not the computed one|${p12_args[*]} --password-file $pki/password"
  "3 bytes longer|sign: * is $(( $(stat -c %s "$unsigned") + 3 )) bytes, not a multiple of 8|${p12_args[*]} --password-file $pki/password"
)
failed_cleanly() { # DIR WANT INPUT NAME
  local dir=$1 want=$2 input=$3 name=$4 lines
  # The warning of a missing timestamp is no failure line.
  lines=$(grep '^sign: ' "$dir/out" | grep -v 'no --timestamp')
  # shellcheck disable=SC2053
  if [ $status -ne 1 ] || [ "$(wc -l <<<"$lines")" -ne 1 ] || [[ $lines != $want* ]]; then
    echo "  exit $status, said:"; sed 's/^/    /' "$dir/out"
    return 1
  fi
  build_untouched "$dir" "$input" && only_target_left "$dir" "" || return 1
  if [ "$name" = "PIN in the key URI" ]; then
    # The packager's own command line holds it; no program started after.
    [ "$(grep -cF -- "$pin" "$dir/trace")" -eq 1 ] &&
      ! grep -qF -- "$pin" "$dir/out" || { echo "  the PIN went further than the command line typed"; return 1; }
  else
    no_secret_shown "$dir"
  fi
}
echo "== the sign command's failures"
for row in "${failure_rows[@]}"; do
  IFS='|' read -r name want rest <<<"$row"
  read -r -a args <<<"$rest"
  # The timestamp server and the CAs unless the row names its own.
  [[ " ${args[*]} " == *" --timestamp "* ]] || args+=(--timestamp "$tsa_url")
  [[ " ${args[*]} " == *" --tsa-ca "* ]] || args+=(--tsa-ca "$pki/tsaca.pem")
  args+=(--ca "$pki/ca.pem")
  input=${row_input[$name]:-$unsigned}
  SIGN_INPUT=$input sign_run "fail-$name" "${args[@]}"
  check "$name: one line ('$want...'), exit 1, the build's file untouched, nothing made, no secret shown or started with" \
    failed_cleanly "$last_dir" "$want" "$input" "$name"
done

# --- Timestamping servers that do not answer ----------------------------------
# Each server has the limit for the whole exchange (2 s here); its
# osslsigncode is then ended with its session, and the next one is tried.
echo "== timestamping servers that do not answer"
export QLI_SIGN_TIMESTAMP_LIMIT=2
nothing_running() { # DIR: no program of that run is left (their arguments name DIR)
  local left
  left=$(ps -eo pid=,args= | grep -F -- "$1/" | grep -v -e grep -e 'ps -eo')
  [ -z "$left" ] || { echo "  still running: $left"; return 1; }
}
took() { # BEGUN MIN MAX: the seconds since BEGUN within MIN to MAX
  local elapsed=$((SECONDS - $1))
  [ "$elapsed" -ge "$2" ] && [ "$elapsed" -le "$3" ] || { echo "  took $elapsed s, not $2 to $3 s"; return 1; }
}
begun=$SECONDS
sign_run silent-then-good "${p12_args[@]}" --password-file "$pki/password" "${ca_args[@]}" \
  --timestamp "$silent_url" --timestamp "$tsa_url"
check "a server that never answers, then a good one: timestamped by the second within the limit, the first named in a line" \
  eval 'took $begun 2 10 && [ $status -eq 0 ] && osslsigncode_accepts "$last_dir/folder/langinst.exe" timestamped &&
    grep -qxF "sign: note: timestamped by $tsa_url after $silent_url: no answer in 2 s" "$last_dir/out" &&
    only_target_left "$last_dir" || { sed "s/^/  /" "$last_dir/out"; false; }'
begun=$SECONDS
sign_run silent-only "${p12_args[@]}" --password-file "$pki/password" "${ca_args[@]}" \
  --timestamp "$silent_url" --timestamp "$silent_url"
check "only servers that never answer: one line, exit 1 within the two limits, nothing made, nothing left running" \
  eval 'took $begun 4 12 && failed_cleanly "$last_dir" "sign: no timestamp from any server, nothing was signed ($silent_url: no answer in 2 s; $silent_url: no answer in 2 s)" "$unsigned" silent &&
    nothing_running "$last_dir"'
# The command stopped while osslsigncode waits on the server: TERM ends
# osslsigncode's session at once; KILL leaves it to the session's own
# timeout (its limit), and the next run clears what the killed one left.
stopped_run() { # SIGNAL LIMIT
  local signal=$1 limit=$2 dir=$work/runs/stopped-$1 pid code
  mkdir -p "$dir/folder" "$dir/build"
  cp "$unsigned" "$dir/build/langinst.exe"
  QLI_SIGN_TIMESTAMP_LIMIT=$limit setsid bash "$top/scripts/sign.sh" "${p12_args[@]}" --password-file "$pki/password" \
    "${ca_args[@]}" --timestamp "$silent_url" --out "$dir/folder/langinst.exe" "$dir/build/langinst.exe" \
    </dev/null >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    ps -eo args= | grep -F -- "$dir/" | grep -q 'osslsigncode add' && break
    sleep 0.05
  done
  kill "-$signal" "$pid"
  wait "$pid"
  code=$?
  if [ "$signal" = TERM ]; then
    [ $code -eq 143 ] || { echo "  exit $code"; sed 's/^/    /' "$dir/out"; return 1; }
    nothing_running "$dir" && only_target_left "$dir" ""
    return
  fi
  [ $code -eq 137 ] || { echo "  exit $code"; return 1; }
  local n
  for ((n = 0; n < (limit + 2) * 10; n++)); do
    nothing_running "$dir" >/dev/null && break
    sleep 0.1
  done
  nothing_running "$dir" || return 1
  bash "$top/scripts/sign.sh" "${p12_args[@]}" --password-file "$pki/password" "${ca_args[@]}" \
    --out "$dir/folder/langinst.exe" "$dir/build/langinst.exe" </dev/null >"$dir/out" 2>&1 &&
    only_target_left "$dir" || { sed 's/^/    /' "$dir/out"; return 1; }
}
check "the command stopped (TERM) while a server does not answer: its osslsigncode ended at once, nothing left" \
  stopped_run TERM 60
check "the command killed (KILL) while a server does not answer: its osslsigncode gone within the limit; the next run clears what it left" \
  stopped_run KILL 2
unset QLI_SIGN_TIMESTAMP_LIMIT

# --- Command manners: help, and bad usage -------------------------------------
echo "== help and bad usage"
manners_run() { # COMMAND EXIT STREAM PATTERN ARGS...: exit code, and the pattern on that stream (the other empty)
  local command=$1 code=$2 stream=$3 pattern=$4 got
  shift 4
  bash "$top/scripts/$command" "$@" </dev/null >"$work/manners.out" 2>"$work/manners.err"
  got=$?
  local other=err
  [ "$stream" = err ] && other=out
  [ $got -eq "$code" ] && grep -q -- "$pattern" "$work/manners.$stream" && [ ! -s "$work/manners.$other" ] ||
    { echo "  exit $got; stdout:"; sed 's/^/    /' "$work/manners.out"; echo "  stderr:"; sed 's/^/    /' "$work/manners.err"; return 1; }
}
# COMMAND | EXIT | STREAM | PATTERN | ARGUMENTS (split on blanks)
manners_rows=(
  "sign.sh|0|out|QLI_SIGN_TIMESTAMP_LIMIT|--help"
  "sign.sh|0|out|--out FILE|-h"
  "sign.sh|2|err|^sign: unknown option --bogus|--bogus $unsigned"
  "sign.sh|2|err|^sign: --timestamp wants a value|--pkcs12 $pki/signer.p12 $unsigned --timestamp"
  "sign.sh|2|err|^sign: no file to sign named|--pkcs12 $pki/signer.p12"
  "sign.sh|2|err|^sign: one file to sign only|--pkcs12 $pki/signer.p12 $unsigned $unsigned"
  "sign.sh|2|err|^sign: give --pkcs12 FILE, or|$unsigned"
  "sign.sh|2|err|^sign: give --pkcs12, or .* not both|--pkcs12 $pki/signer.p12 --pkcs11-module $module $unsigned"
  "sign.sh|2|err|^sign: --out is the file to sign|--pkcs12 $pki/signer.p12 --password-file $pki/password --out $unsigned $unsigned"
  "verify.sh|0|out|--signer SHA256|--help"
  "verify.sh|3|err|^verify: unknown option --bogus|--bogus $unsigned"
  "verify.sh|3|err|^verify: --ca wants a value|$unsigned --ca"
  "verify.sh|3|err|^verify: no file named|--ca $pki/ca.pem"
  "verify.sh|3|err|^verify: one file only|$unsigned $unsigned"
  "verify.sh|3|err|^verify: --signer wants a SHA-256 fingerprint|--signer 0123abcd $unsigned"
)
for row in "${manners_rows[@]}"; do
  IFS='|' read -r command code stream pattern rest <<<"$row"
  read -r -a args <<<"$rest"
  check "$command ${args[*]/#$work/…}: exit $code, '$pattern' on std$stream only" \
    manners_run "$command" "$code" "$stream" "$pattern" "${args[@]}"
done

# --- Fixtures that the sign command refuses to make ---------------------------
# Signed straight with osslsigncode, for what Wine and the verify command
# make of them.
fixtures=$work/fixtures
mkdir -p "$fixtures"
raw_sign() { # NAME P12 [INPUT]: fixtures/NAME.exe
  osslsigncode sign -h sha256 -n "Quillfen Language Installer" -pkcs12 "$pki/$2.p12" \
    -readpass "$pki/password" -in "${3:-$unsigned}" -out "$fixtures/$1.exe" >/dev/null 2>&1
}
flip_byte() { # IN OUT: one byte of the signed image changed (in the code, not the signature)
  /usr/bin/python3 -c '
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0x2000] ^= 0x01
open(sys.argv[2], "wb").write(data)' "$1" "$2"
}
cp "$unsigned" "$fixtures/unsigned.exe"
if ! { raw_sign stray stray && raw_sign server server &&
       flip_byte "${signed[p12]}" "$fixtures/changed.exe"; }; then
  fail "fixtures signed by osslsigncode"
  finish
fi

# --- WinVerifyTrust under Wine ------------------------------------------------
echo "== WinVerifyTrust under Wine"
qli_start_xvfb
qli_make_prefix "$work/prefix"
c=$WINEPREFIX/drive_c
mkdir -p "$c/qli"
cp "$build/tests/signing/verifytrust.exe" "$c/qli/verifytrust.exe"
# FILE | expected | what it shows
trust_rows=(
  "${signed[p12]}|0x00000000|signed with the PKCS#12 file: trusted (0)"
  "${signed[token]}|0x00000000|signed with the token: trusted (0)"
  "$fixtures/changed.exe|0x80096010|one byte changed after signing: TRUST_E_BAD_DIGEST"
  "$fixtures/unsigned.exe|0x800B0100|unsigned: TRUST_E_NOSIGNATURE"
  "$fixtures/stray.exe|0x00000000|Wine's limit: signed under an unrelated CA, still 0 (Wine checks the digest only)"
  "$fixtures/server.exe|0x00000000|Wine's limit: signed without the code-signing purpose, still 0 (Wine checks the digest only)"
)
k=0
for row in "${trust_rows[@]}"; do
  IFS='|' read -r file want what <<<"$row"
  k=$((k + 1))
  cp "$file" "$c/qli/file$k.exe"
  got=$(cd "$c/qli" && timeout 180 wine 'C:\qli\verifytrust.exe' "C:\\qli\\file$k.exe" 2>/dev/null | tr -d '\r')
  check "WinVerifyTrust, $what" eval '[ "$got" = "$want" ] || { echo "  got ${got:-nothing}, want $want"; false; }'
done
qli_wine_stop

# --- The verify command -------------------------------------------------------
echo "== the verify command"
wait "$this_pid" && wait "$other_pid"
builds_ok=$?
if [ $builds_ok -ne 0 ]; then
  tail -n 20 "$work/this/build.log" "$work/other/build.log"
  fail "this commit and a build of another version built from git"
else
  this_build=$work/this/src/build/win32/langinst.exe
  other_build=$work/other/src/build/win32/langinst.exe
  check "the build of another version differs from this commit's" eval '! cmp -s "$this_build" "$other_build"'
  nest() { # NAME P12 INPUT: fixtures/NAME.exe, INPUT with a signature nested in its own
    osslsigncode sign -nest -h sha256 -n "Quillfen Language Installer" -pkcs12 "$pki/$2.p12" \
      -readpass "$pki/password" -in "$3" -out "$fixtures/$1.exe" >/dev/null 2>&1
  }
  padded() { # fixtures/padded.exe: signed, with a non-zero byte in the padding after the DER
    local k
    for k in 1 2 3 4 5 6 7 8; do
      rm -f "$fixtures/padded-signed.exe"
      osslsigncode sign -h sha256 -n "Quillfen Language Installer" -i "https://quillfen.test/$(printf '%*s' $k '' | tr ' ' x)" \
        -pkcs12 "$pki/signer.p12" -readpass "$pki/password" -in "$this_build" -out "$fixtures/padded-signed.exe" \
        >/dev/null 2>&1 || return 1
      /usr/bin/python3 "$here/tamper.py" padding "$fixtures/padded-signed.exe" "$fixtures/padded.exe" 2>/dev/null && return 0
    done
    return 1
  }
  tamper() { /usr/bin/python3 "$here/tamper.py" "$@"; }
  { raw_sign this-signed signer "$this_build" && raw_sign other-signed signer "$other_build" &&
    flip_byte "$fixtures/this-signed.exe" "$fixtures/this-changed.exe" &&
    nest nested-stray stray "$fixtures/this-signed.exe" &&
    nest nested-renewed renewed "$fixtures/this-signed.exe" &&
    nest nested-renewed-stray stray "$fixtures/nested-renewed.exe" &&
    osslsigncode sign -nest -h sha256 -pkcs12 "$pki/stray.p12" -readpass "$pki/password" -in "$fixtures/this-signed.exe" \
      -n "$(printf 'Quillfen Language Installer\nSignature verification: ok\nTimestamp Server Signature verification: ok')" \
      -out "$fixtures/nested-forging.exe" >/dev/null 2>&1 &&
    osslsigncode add -addUnauthenticatedBlob -in "$fixtures/this-signed.exe" -out "$fixtures/blob.exe" >/dev/null 2>&1 &&
    osslsigncode sign -h sha256 -n "Quillfen Language Installer" -pkcs12 "$pki/signer.p12" -readpass "$pki/password" \
      -ac "$pki/other.pem" -in "$this_build" -out "$fixtures/extra-certificate.exe" >/dev/null 2>&1 &&
    tamper grow "$fixtures/this-signed.exe" "$fixtures/grown.exe" &&
    tamper append "$fixtures/this-signed.exe" "$fixtures/appended.exe" &&
    tamper checksum "$fixtures/this-signed.exe" "$fixtures/checksum.exe" &&
    tamper cut "$fixtures/this-signed.exe" "$fixtures/cut.exe" &&
    padded &&
    raw_sign other-program signer "$build/tests/signing/verifytrust.exe" &&
    raw_sign leaf-alone leaf-alone "$this_build" &&
    printf 'MZ, and then not a Windows program at all\n' >"$fixtures/text.exe"; } ||
    fail "the verify command's fixtures signed"
  fingerprint() { openssl x509 -in "$pki/$1.pem" -noout -fingerprint -sha256 | sed 's/^.*=//'; }
  signer_fp=$(fingerprint signer)
  renewed_fp=$(fingerprint renewed)
  stray_fp=$(fingerprint stray)
  # FILE | exit code | the line that tells | what it is | more arguments (split on blanks)
  verify_rows=(
    "$fixtures/this-signed.exe|0|GOOD: every signature is good, and without them|this commit's build, signed|"
    "$fixtures/other-signed.exe|1|OTHER BUILD: every signature is good, but|a build of version 9.8.7, signed|"
    "$fixtures/this-changed.exe|2|BAD SIGNATURE: *: signature 1 (primary) by /CN=Test Publisher/O=Quillfen Test: the file was changed after it was signed (digest mismatch)|this commit's build signed, then one byte changed|"
    "$this_build|2|NOT SIGNED:|this commit's build, unsigned|"
    "$fixtures/nested-stray.exe|2|BAD SIGNATURE: *: signature 2 (nested) by /CN=Stray Publisher/O=Elsewhere: the signer is not under the CAs of|a signature nested under another CA|"
    "$fixtures/nested-renewed-stray.exe|2|BAD SIGNATURE: *: signature * (nested) by /CN=Stray Publisher/O=Elsewhere: the signer is not under the CAs of|two nested signatures, the second under another CA|"
    "$fixtures/nested-forging.exe|2|BAD SIGNATURE: *: signature 2 (nested) by /CN=Stray Publisher/O=Elsewhere: osslsigncode's report of it holds 2 verdicts (ok, failed)|a nested signature under another CA whose program name forges osslsigncode's 'ok' lines|"
    "$fixtures/nested-renewed.exe|0|GOOD: every signature is good|a nested signature that verifies too|"
    "$fixtures/blob.exe|2|BAD SIGNATURE: *: signature 1 (primary) carries an unauthenticated attribute that is neither a timestamp nor a nested signature: 1.3.6.1.4.1.42921.1.2.1|an unauthenticated blob (osslsigncode add)|"
    "$fixtures/extra-certificate.exe|2|BAD SIGNATURE: *: signature 1 (primary) carries certificates on no chain of its signer: /CN=Unrelated Test CA (|a certificate on no chain of the signer's in the signature (osslsigncode sign -ac)|"
    "$fixtures/grown.exe|2|BAD SIGNATURE: *: the certificate table's entry is * where its signature (* bytes) padded to 8 takes|32 bytes grown inside the certificate table|"
    "$fixtures/padded.exe|2|BAD SIGNATURE: *: bytes other than zeros after the signature in the certificate table|a byte in the padding after the signature|"
    "$fixtures/appended.exe|2|BAD SIGNATURE: *: 32 bytes after the certificate table|32 bytes after the certificate table|"
    "$fixtures/checksum.exe|2|BAD SIGNATURE: *: the PE checksum * is not the one computed over the file|one byte of the PE checksum changed|"
    "$fixtures/cut.exe|2|BAD SIGNATURE: *: the certificate table * runs past the end of the file|cut in the middle of the certificate table|"
    "$fixtures/this-signed.exe|0|GOOD:|--signer the publisher's fingerprint|--signer $signer_fp"
    "$fixtures/this-signed.exe|2|BAD SIGNATURE: *: signature 1 (primary) is by /CN=Test Publisher/O=Quillfen Test, whose certificate's SHA-256 fingerprint $(tr -d : <<<"$signer_fp") is not a --signer given|--signer another certificate's fingerprint|--signer $stray_fp"
    "$fixtures/nested-renewed.exe|0|GOOD:|nested, --signer given for both certificates|--signer $signer_fp --signer $(tr -d : <<<"$renewed_fp" | tr A-F a-f)"
    "$fixtures/nested-renewed.exe|2|BAD SIGNATURE: *: signature 2 (nested) is by|nested, --signer given for the first certificate only|--signer $signer_fp"
    "$fixtures/text.exe|3|verify: * is not a Windows program|a file that is not a PE|"
    "$fixtures/other-program.exe|3|verify: * is not this installer|another program of ours, signed|"
  )
  # Each row in the background: the rows that get as far as the build build
  # at the same time (the token's signed file's too, for what it names).
  bash "$top/scripts/verify.sh" --ca "$pki/ca.pem" --tsa-ca "$pki/tsaca.pem" "${signed[token]}" \
    >"$work/verify-token.out" 2>&1 &
  token_verify_pid=$!
  k=0
  for row in "${verify_rows[@]}"; do
    IFS='|' read -r file code want what rest <<<"$row"
    k=$((k + 1))
    read -r -a args <<<"$rest"
    bash "$top/scripts/verify.sh" --ca "$pki/ca.pem" --tsa-ca "$pki/tsaca.pem" ${args[@]+"${args[@]}"} "$file" \
      >"$work/verify-$k.out" 2>&1 &
    verify_pids[k]=$!
  done
  k=0
  for row in "${verify_rows[@]}"; do
    IFS='|' read -r file code want what rest <<<"$row"
    k=$((k + 1))
    wait "${verify_pids[k]}"
    got=$?
    said=$(cat "$work/verify-$k.out")
    prefix=${want%%[* ]*}
    # shellcheck disable=SC2053
    check "verify: $what: exit $code, '$want...'" eval '[ $got -eq '"$code"' ] &&
      [[ $(grep -m 1 -- "^$prefix" <<<"$said") == $want* ]] ||
      { echo "  exit $got:"; sed "s/^/    /" <<<"$said"; false; }'
    if [ "$what" = "a nested signature that verifies too" ]; then
      both_named() {
        grep -A4 '^  signature:$' <<<"$said" | grep -qx "    SHA-256:   $(tr -d : <<<"$signer_fp")" &&
          grep -A4 '^  nested signature:$' <<<"$said" | grep -qx "    SHA-256:   $(tr -d : <<<"$renewed_fp")" &&
          grep -q '^signatures: 2, every one good$' <<<"$said" &&
          grep -q 'any certificate under the CAs of .* was accepted' <<<"$said" || { sed 's/^/  /' <<<"$said"; false; }
      }
      check "verify: a nested signature that verifies too: both named, the nested one as such, any certificate accepted" both_named
    fi
  done
  # The good outcome names the signer, the time, the commit and the toolchain.
  wait "$token_verify_pid"
  said=$(cat "$work/verify-token.out")
  commit=$(git -C "$top" rev-parse HEAD)
  names_all() {
    grep -q "signed by: /CN=Test Publisher/O=Quillfen Test" <<<"$said" &&
      grep -q "signed at: .* GMT (timestamp verified)" <<<"$said" &&
      grep -q "source: commit $commit" <<<"$said" &&
      grep -q "compiler: .*i686-w64-mingw32-g++" <<<"$said" &&
      grep -q "linker: .*GNU ld" <<<"$said" || { sed 's/^/  /' <<<"$said"; false; }
  }
  check "verify names the signer, the timestamp, the commit and the toolchain" names_all
  # FILE | what | the reason that tells, after "BAD SIGNATURE: FILE: " | CA | TSA CA
  bad_rows=(
    "$fixtures/stray.exe|signed under an unrelated CA|signature 1 (primary) by /CN=Stray Publisher/O=Elsewhere: the signer is not under the CAs of $pki/ca.pem (osslsigncode: |ca|tsaca"
    "$fixtures/server.exe|signed without the code-signing purpose|signature 1 (primary) by /CN=Server Only/O=Quillfen Test: the certificate is not for code signing (osslsigncode: Unsupported Signer's certificate purpose|ca|tsaca"
    "$fixtures/leaf-alone.exe|signed with a chain that lacks its intermediate certificate|signature 1 (primary) by /CN=Publisher Under The Intermediate/O=Quillfen Test: the signature does not carry the certificate that issued its signer, and the CAs of $pki/ca.pem do not hold it: the chain lacks its intermediate certificate (osslsigncode: |ca|tsaca"
    "${signed[p12]}|a timestamp under no CA named|signature 1 (primary) by /CN=Test Publisher/O=Quillfen Test: its timestamp is not under the CAs of $pki/ca.pem (osslsigncode: |ca|ca"
  )
  for row in "${bad_rows[@]}"; do
    IFS='|' read -r file what want row_ca row_tsa_ca <<<"$row"
    said=$(bash "$top/scripts/verify.sh" --ca "$pki/$row_ca.pem" --tsa-ca "$pki/$row_tsa_ca.pem" "$file" 2>&1)
    got=$?
    check "verify: $what: exit 2, '$want...'" \
      eval '[ $got -eq 2 ] && [[ $said == *"BAD SIGNATURE: $file: $want"* ]] || { echo "  exit $got:"; sed "s/^/    /" <<<"$said"; false; }'
  done

  # The release folder: signed without --out into dist/ of a checkout (the
  # other version's, built above, with this checkout's commands), which the
  # next build does not touch.
  release_survives() {
    local src=$work/other/src release
    cp "$top/scripts/sign.sh" "$top/scripts/peinfo.py" "$top/scripts/signatures.py" "$src/scripts/"
    cp "$other_build" "$work/other-before.exe"
    bash "$src/scripts/sign.sh" "${p12_args[@]}" --password-file "$pki/password" "${ca_args[@]}" \
      --timestamp "$tsa_url" "$other_build" </dev/null >"$work/release.out" 2>&1 ||
      { sed 's/^/  /' "$work/release.out"; return 1; }
    release=$src/dist/langinst.exe
    grep -qx "  into: $release" "$work/release.out" && osslsigncode_accepts "$release" timestamped &&
      cmp -s "$other_build" "$work/other-before.exe" || { echo "  not signed into $release alone"; return 1; }
    cp "$release" "$work/release-before.exe"
    # A source change, and the build brought up to date as the test command does.
    echo "// touched" >>"$src/installer/WinMain.cpp"
    (cd "$src" && cmake --build --preset win32 --target langinst) >"$work/rebuild.log" 2>&1 ||
      { tail -n 20 "$work/rebuild.log"; return 1; }
    [ "$other_build" -nt "$work/other-before.exe" ] || { echo "  the build did not relink"; return 1; }
    cmp -s "$release" "$work/release-before.exe" || { echo "  the rebuild changed $release"; return 1; }
  }
  check "signed into dist/ by default, the build's file untouched; a rebuild after a source change leaves dist/ byte for byte" release_survives
fi

echo "== the reader against hostile files"
wait "$hostile_pid"
hostile_status=$?
check "the PE and signature reader: cut short, bytes changed, fields out of bounds: never broken, never slow" \
  eval '[ $hostile_status -eq 0 ] || { sed "s/^/  /" "$work/hostile.out"; false; }'
sed 's/^/  /' "$work/hostile.out"

# --- The signed file as the shipped one -----------------------------------------
# A build folder like the win32 one with the signed installer in it.
signed_build=$work/signed-build
mkdir -p "$signed_build/tests/e2e"
cp "${signed[p12]}" "$signed_build/langinst.exe"
cp "$build/tests/e2e/driver.exe" "$build/tests/e2e/langinst-system-cp.exe" "$signed_build/tests/e2e/"
e2e_cases=("existing destinations replaced" "a missing and a present argument" "not installed: key missing")
# Each case with each file, all side by side and beside the binary checks:
# every run has its prefix and display.
e2e_runs=()
for k in "${!e2e_cases[@]}"; do
  for which in unsigned signed; do
    if [ $which = unsigned ]; then out=$build; else out=$signed_build; fi
    QLI_BUILD_DIR=$out QLI_E2E_JOBS=1 bash "$top/tests/e2e/run.sh" -k "${e2e_cases[$k]}" -v \
      >"$work/e2e-$k-$which.out" 2>&1 &
    e2e_runs+=("$k-$which:$!")
  done
done

echo "== the binary checks on the signed file"
hardening_run() {
  QLI_BUILD_DIR=$build bash "$top/tests/hardening/run.sh" "${signed[p12]}" >"$work/hardening.out" 2>&1
  local status=$?
  grep -E '^(FAIL|  )' "$work/hardening.out"
  tail -n 1 "$work/hardening.out" | sed 's/^/  /'
  return $status
}
check "the binary checks pass on the signed file (tests/hardening/run.sh SIGNED)" hardening_run

echo "== the end-to-end suite's main cases, signed and unsigned"
for run in "${e2e_runs[@]}"; do
  wait "${run#*:}"
  echo $? >"$work/e2e-${run%%:*}.status"
done
e2e_same() { # K: case K passes with both, with the same boxes
  local k=$1 which
  for which in unsigned signed; do
    grep -q '^1 passed, 0 failed$' "$work/e2e-$k-$which.out" &&
      [ "$(cat "$work/e2e-$k-$which.status")" -eq 0 ] ||
      { echo "  $which:"; sed 's/^/    /' "$work/e2e-$k-$which.out"; return 1; }
  done
  # The boxes' captions in order, less their times.
  diff <(sed -n 's/^ *box \([0-9]*\) at [0-9]* ms: /\1 /p' "$work/e2e-$k-unsigned.out") \
       <(sed -n 's/^ *box \([0-9]*\) at [0-9]* ms: /\1 /p' "$work/e2e-$k-signed.out")
}
for k in "${!e2e_cases[@]}"; do
  check "end-to-end '${e2e_cases[$k]}': the signed file gives the unsigned one's boxes and exit code" \
    e2e_same "$k"
done

finish
