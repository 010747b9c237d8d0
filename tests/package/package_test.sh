#!/usr/bin/env bash
# usage: package_test.sh BUILD_DIR VERSION TAVIK_BINARY HELPER_BINARY
#
# Makes the Debian package from the build folder's binaries (cpack, no
# rebuild), checks its control fields and file list, unpacks it with dpkg -x
# into a temporary root and starts tavik and tavik-helper from there.
set -euo pipefail
build=$1 version=$2 tavik_bin=$3 helper_bin=$4

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

for bin in "$tavik_bin" "$helper_bin"; do
  [ -x "$bin" ] || { echo "FAIL: $bin is not built (build tavik and tavik-helper first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the package ---------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb')
[ ${#debs[@]} = 1 ] || { echo "FAIL: want one .deb, got: ${debs[*]:-none}" >&2; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
expect_eq "file name" "$(basename "$deb")" "tavik_${version}_${arch}.deb"

field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" "$(field Package)" tavik
expect_eq "Version" "$(field Version)" "$version"
expect_eq "Architecture" "$(field Architecture)" "$arch"
depends=$(field Depends)
# The shared libraries the binaries link (computed), and the commands tavik runs.
for want in 'libc6 (>=' 'libstdc++6 (>=' 'libssl3 (>=' 'libgtk-3-0 (>=' 'libwebkit2gtk-4.1-0 (>=' \
  'pkexec | policykit-1' 'iproute2'; do
  [[ "$depends" == *"$want"* ]] || fail "Depends lacks '$want': $depends"
done
# Every library the binaries need comes from a package named in Depends.
# The loader's own answer (ldd) names the file of the binaries' architecture.
ldd "$tavik_bin" "$helper_bin" >"$work/ldd"
declare -A lib_path owner
while read -r lib; do
  lib_path[$lib]=$(awk -v l="$lib" '$1 == l && $2 == "=>" && $3 ~ /^\// { print $3; exit }' "$work/ldd")
  [ -n "${lib_path[$lib]}" ] || fail "$lib is needed but not installed here"
done < <(objdump -p "$tavik_bin" "$helper_bin" | awk '$1 == "NEEDED" { print $2 }' | sort -u)
# dpkg knows a library by the name its package ships, which may be a link.
paths=()
for lib in "${!lib_path[@]}"; do
  [ -z "${lib_path[$lib]}" ] || paths+=("${lib_path[$lib]}" "$(readlink -f "${lib_path[$lib]}")")
done
while IFS= read -r line; do # "package[:arch][, package...]: path"
  pkg=${line%%: *} path=${line#*: }
  pkg=${pkg%%,*}
  owner[$path]=${pkg%%:*}
done < <(dpkg -S "${paths[@]}" 2>/dev/null || true)
for lib in "${!lib_path[@]}"; do
  path=${lib_path[$lib]}
  [ -n "$path" ] || continue
  pkg=${owner[$path]:-${owner[$(readlink -f "$path")]:-}}
  [ -n "$pkg" ] || { fail "no package owns $path ($lib)"; continue; }
  [[ ",$depends," =~ [,|][[:space:]]*"$pkg"[[:space:]]*[\(,|] ]] || fail "$lib comes from $pkg, not in Depends: $depends"
  libs_checked=$((${libs_checked:-0} + 1))
done
[ "${libs_checked:-0}" -gt 0 ] || fail "no library of the binaries was checked"
# No maintainer scripts: installing runs nothing as root.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm config; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script script"
done

# --- its files: names, types, modes, owners --------------------------------
# One line per entry: mode, owner, name (with " -> target" for a link), tab-separated.
dpkg-deb -c "$deb" | awk '{ name = $6; for (i = 7; i <= NF; i++) name = name " " $i; print $1 "\t" $2 "\t" name }' \
  >"$work/list"
entry() { awk -F '\t' -v n="./usr/$1" '$3 == n || index($3, n " -> ") == 1 { print $1, $2, $3; exit }' "$work/list"; }
expect_eq "tavik" "$(entry libexec/tavik/tavik)" "-rwxr-xr-x root/root ./usr/libexec/tavik/tavik"
expect_eq "tavik-helper" "$(entry libexec/tavik/tavik-helper)" \
  "-rwxr-xr-x root/root ./usr/libexec/tavik/tavik-helper"
expect_eq "bin/tavik" "$(entry bin/tavik)" "lrwxrwxrwx root/root ./usr/bin/tavik -> ../libexec/tavik/tavik"
expect_eq "desktop entry" "$(entry share/applications/tavik.desktop)" \
  "-rw-r--r-- root/root ./usr/share/applications/tavik.desktop"
expect_eq "icon" "$(entry share/icons/hicolor/scalable/apps/tavik.svg)" \
  "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/tavik.svg"
# Nothing setuid or setgid, nothing writable by others, nothing outside /usr:
# the helper gets its rights only through the administrator prompt.
awk -F '\t' '$1 ~ /^-/ && ($1 ~ /[sS]/ || substr($1, 9, 1) == "w") { print }' "$work/list" >"$work/loose"
[ ! -s "$work/loose" ] || fail "files with loose modes: $(cat "$work/loose")"
awk -F '\t' '$3 != "./" && $3 != "./usr/" && index($3, "./usr/") != 1 { print $3 }' "$work/list" >"$work/outside"
[ ! -s "$work/outside" ] || fail "files outside /usr: $(cat "$work/outside")"

# --- unpacked into a temporary root ------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
app=$(readlink -f "$root/usr/bin/tavik")
expect_eq "bin/tavik resolves to" "$app" "$root/usr/libexec/tavik/tavik"
# tavik installs the helper it finds beside its resolved executable.
[ -x "$(dirname "$app")/tavik-helper" ] || fail "no executable tavik-helper beside $app"
cmp -s "$(dirname "$app")/tavik-helper" "$helper_bin" && fail "the packaged helper is not stripped"
[ -s "$root/usr/share/icons/hicolor/scalable/apps/tavik.svg" ] || fail "the icon is empty"
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/tavik.svg" || fail "the icon is not an SVG"

desktop=$root/usr/share/applications/tavik.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
key() { sed -n "s/^$1=//p" "$desktop"; }
expect_eq "desktop Exec" "$(key Exec)" tavik
expect_eq "desktop Icon" "$(key Icon)" tavik
[[ ";$(key Categories)" == *";Network;"* ]] || fail "desktop Categories lacks Network: $(key Categories)"

# Started from the unpacked root with an empty home and no display: --version
# must answer and leave, without starting the application (no window, no
# local server, no log file).
# (A started application writes its log to TMPDIR and its settings under HOME.)
home=$work/home tmp=$work/tmp
mkdir -p "$home" "$tmp"
run() { env -i HOME="$home" TMPDIR="$tmp" PATH=/usr/bin:/bin timeout 20 "$@"; }
if out=$(run "$root/usr/bin/tavik" --version); then
  expect_eq "tavik --version" "$(head -n1 <<<"$out")" "tavik $version"
else
  fail "tavik --version exited with $?: $out"
fi
expect_eq "files tavik --version wrote" "$(find "$home" "$tmp" -mindepth 1)" ""

helper=$root/usr/libexec/tavik/tavik-helper
if out=$(run "$helper" -version); then
  expect_eq "tavik-helper -version" "$(head -n1 <<<"$out")" "tavik-helper $version"
  [[ "$(sed -n 2p <<<"$out")" =~ ^protocol\ [0-9]+$ ]] || fail "tavik-helper -version: no protocol line: $out"
else
  fail "tavik-helper -version exited with $?: $out"
fi
set +e
usage=$(run "$helper" -no-such-flag 2>&1)
status=$?
set -e
expect_eq "tavik-helper with an unknown flag: exit status" "$status" 2
[[ "$usage" == "usage: tavik-helper "* ]] || fail "tavik-helper with an unknown flag: $usage"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): $(wc -l <"$work/list") entries, $libs_checked libraries, all checks passed"
