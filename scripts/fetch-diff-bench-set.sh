#!/usr/bin/env bash
# Fetches the file pairs of the difference-patch benchmark (never committed) into a work folder.
# Usage: scripts/fetch-diff-bench-set.sh [work dir, default /tmp/mv3-bench-set]
#
# Each pair is the same file in two consecutive releases a user would update between:
# - Debian packages: the two newest versions apt offers (a point release and its security
#   update), fetched with apt-get download, so the pairs do not depend on what is installed;
# - npm packages: two releases of a big minified bundle (one minor, one patch release), fetched
#   with npm pack;
# - text: the Python standard library's sources of the two libpython3.11-stdlib versions,
#   concatenated in one order.
# Writes WORK/pairs.tsv: name, old file, new file, versions (tab-separated), one pair a line.
set -euo pipefail
work=${1:-/tmp/mv3-bench-set}
mkdir -p "$work/debs" "$work/npm" "$work/files"
work=$(cd "$work" && pwd)
# apt-get downloads as its own user, which must be able to enter the folder.
chmod 755 "$work" "$work/debs"

for needed in apt-get apt-cache dpkg-deb npm tar; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done

# The two newest versions of a Debian package, newest first.
two_versions() {
  apt-cache madison "$1" | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u -r -V | head -n 2
}

# Unpacks version $2 of Debian package $1 and prints its folder.
deb_tree() {
  local dir="$work/debs/$1_$2"
  if [ ! -f "$dir/.unpacked" ]; then
    (cd "$work/debs" && apt-get download "$1=$2" >/dev/null 2>&1) || { echo "cannot download $1 $2" >&2; exit 1; }
    mkdir -p "$dir"
    # apt-get writes an epoch's colon as %3a in the file name.
    dpkg-deb -x "$work/debs/$1_${2/:/%3a}_amd64.deb" "$dir"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# Unpacks release $2 of npm package $1 and prints its folder.
npm_tree() {
  local dir="$work/npm/${1//\//_}@$2"
  if [ ! -f "$dir/.unpacked" ]; then
    mkdir -p "$dir"
    (cd "$dir" && npm pack --silent "$1@$2" >/dev/null && tar -xzf ./*.tgz && touch .unpacked)
  fi
  echo "$dir"
}

pairs=$work/pairs.tsv
: > "$pairs"
add_pair() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$pairs"; }
# Copies only when the content differs: rewriting a file that a running benchmark maps would crash it.
copy_new() { cmp -s "$1" "$2" || cp "$1" "$2"; }
# File names without blanks or brackets.
slug() { echo "${1//[^A-Za-z0-9.]/_}"; }

# A file of a Debian package in its two newest versions: package, path inside, short name.
deb_pair() {
  local package=$1 path=$2 name=$3 file versions new old
  file=$(slug "$name")
  mapfile -t versions < <(two_versions "$package")
  [ "${#versions[@]}" -eq 2 ] || { echo "fewer than two versions of $package" >&2; exit 1; }
  new=${versions[0]}
  old=${versions[1]}
  copy_new "$(deb_tree "$package" "$old")$path" "$work/files/old-$file"
  copy_new "$(deb_tree "$package" "$new")$path" "$work/files/new-$file"
  add_pair "$name" "$work/files/old-$file" "$work/files/new-$file" "$package $old -> $new"
}

# A file of an npm package in two releases: package, old release, new release, path inside, name.
npm_pair() {
  local file
  file=$(slug "$5")
  copy_new "$(npm_tree "$1" "$2")/package/$4" "$work/files/old-$file"
  copy_new "$(npm_tree "$1" "$3")/package/$4" "$work/files/new-$file"
  add_pair "$5" "$work/files/old-$file" "$work/files/new-$file" "$1 $2 -> $3"
}

lib=/usr/lib/x86_64-linux-gnu
deb_pair libssl3 "$lib/libssl.so.3" libssl.so.3
deb_pair libssl3 "$lib/libcrypto.so.3" libcrypto.so.3
deb_pair libpython3.11 "$lib/libpython3.11.so.1.0" libpython3.11.so.1.0
deb_pair libapt-pkg6.0 "$lib/libapt-pkg.so.6.0.0" libapt-pkg.so.6.0.0
deb_pair mariadb-server-core /usr/sbin/mariadbd "mariadbd (program)"
npm_pair plotly.js-dist-min 4.0.0 4.1.0 plotly.min.js "plotly.min.js (minor)"
npm_pair plotly.js-dist-min 4.1.1 4.1.2 plotly.min.js "plotly.min.js (patch)"
npm_pair @babel/standalone 8.1.0 8.1.1 babel.min.js "babel.min.js (patch)"

# Text: the standard library's *.py files of both versions, in the new version's order.
mapfile -t stdlib < <(two_versions libpython3.11-stdlib)
old_tree=$(deb_tree libpython3.11-stdlib "${stdlib[1]}")/usr/lib/python3.11
new_tree=$(deb_tree libpython3.11-stdlib "${stdlib[0]}")/usr/lib/python3.11
(cd "$new_tree" && find . -name '*.py' -type f | LC_ALL=C sort) > "$work/stdlib-files"
: > "$work/stdlib.tmp"
while read -r f; do
  [ -f "$old_tree/$f" ] && cat "$old_tree/$f" >> "$work/stdlib.tmp"
done < "$work/stdlib-files"
copy_new "$work/stdlib.tmp" "$work/files/old-stdlib.txt"
(cd "$new_tree" && xargs cat < "$work/stdlib-files") > "$work/stdlib.tmp"
copy_new "$work/stdlib.tmp" "$work/files/new-stdlib.txt"
rm -f "$work/stdlib.tmp"
add_pair "python3.11 stdlib *.py (text)" "$work/files/old-stdlib.txt" "$work/files/new-stdlib.txt" \
  "libpython3.11-stdlib ${stdlib[1]} -> ${stdlib[0]}"

# Growth with size: the old and the new files of the set, and of libnode108 (45 MB), each side
# concatenated in one order, cut to 25, 50 and 100 MB (written to WORK/scaling.tsv).
mapfile -t versions < <(two_versions libnode108)
mapfile -t olds < <(cut -f2 "$pairs")
mapfile -t news < <(cut -f3 "$pairs")
cat "$(deb_tree libnode108 "${versions[1]}")$lib/libnode.so.108" "${olds[@]}" > "$work/all.tmp"
cmp -s "$work/all.tmp" "$work/files/old-all" || mv "$work/all.tmp" "$work/files/old-all"
cat "$(deb_tree libnode108 "${versions[0]}")$lib/libnode.so.108" "${news[@]}" > "$work/all.tmp"
cmp -s "$work/all.tmp" "$work/files/new-all" || mv "$work/all.tmp" "$work/files/new-all"
rm -f "$work/all.tmp"
: > "$work/scaling.tsv"
for mb in 25 50 100; do
  for side in old new; do
    # Rewriting a file that a running benchmark maps would crash it.
    cmp -s -n $((mb * 1000000)) "$work/files/$side-all" "$work/files/$side-$mb-MB" ||
      head -c $((mb * 1000000)) "$work/files/$side-all" > "$work/files/$side-$mb-MB"
  done
  printf '%s\t%s\t%s\t%s\n' "$mb MB" "$work/files/old-$mb-MB" "$work/files/new-$mb-MB" \
    "libnode108 ${versions[1]} -> ${versions[0]} + the pairs above" >> "$work/scaling.tsv"
done

cat "$pairs"
