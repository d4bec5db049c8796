#!/usr/bin/env bash
# Fetches the game-release corpus of the large-input benchmarks (never committed) into a work folder:
# two consecutive Debian releases of three games' data, unpacked, plus a synthetic pair of stored
# zip archives of more than 3 GB built from the games' own files.
# Usage: scripts/fetch-game-corpus.sh [work dir, default /tmp/mv3-game-corpus]
#
# Debian 13's packages are reached through a private apt list folder inside the work folder; the
# system's sources are never changed. Writes WORK/releases.tsv: name, old folder, new folder.
# SYNTHETIC=0 skips the archives (they take about 7 GB of disk).
set -euo pipefail
work=${1:-/tmp/mv3-game-corpus}
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/debs" "$work/releases"
work=$(cd "$work" && pwd)
# apt-get fetches as its own user, which must be able to enter the folders.
chmod -R 755 "$work"

for needed in apt-get dpkg-deb zip python3; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done

cat >"$work/apt/sources.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian trixie main
EOF
apt_private=(-o "Dir::Etc::sourcelist=$work/apt/sources.list" -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o "APT::Get::List-Cleanup=0"
  -o "APT::Sandbox::User=$(id -un)")
if [ ! -f "$work/apt/.updated" ]; then
  apt-get "${apt_private[@]}" update >/dev/null
  touch "$work/apt/.updated"
fi

# Unpacks version $2 of package $1 and prints its folder.
release_tree() {
  local dir="$work/releases/$1_$2"
  if [ ! -f "$dir/.unpacked" ]; then
    (cd "$work/debs" && apt-get "${apt_private[@]}" download "$1=$2" >/dev/null) ||
      { echo "cannot download $1 $2" >&2; exit 1; }
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg-deb -x "$work/debs/$1_${2/:/%3a}_all.deb" "$dir"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

list=$work/releases.tsv
: >"$list"
add_release() { printf '%s\t%s\t%s\n' "$1" "$(release_tree "$1" "$2")" "$(release_tree "$1" "$3")" >>"$list"; }
add_release warzone2100-data 4.3.3-3 4.5.5deb-1
add_release supertuxkart-data 1.4+dfsg-2 1.4+dfsg-5
add_release flightgear-data-base 1:2020.3.16+dfsg-1 1:2020.3.19+dfsg-1

if [ "${SYNTHETIC:-1}" != 0 ]; then
  # The old archive stores the files of the three new releases (some more than once) up to 3.3 GB;
  # the new one changes a byte run in every fifth member, moves every seventh to the end, drops
  # every eleventh and adds up to 200 MB of the old releases' files that differ, as a game's data
  # archive changes between two releases. Both stay below 4 GiB, the most a patch can produce.
  python3 - "$work" <<'EOF'
import os, sys, zipfile

work = sys.argv[1]
old_zip, new_zip = f"{work}/synthetic-old.zip", f"{work}/synthetic-new.zip"
if os.path.exists(new_zip):
    sys.exit(0)
rows = [line.rstrip("\n").split("\t") for line in open(f"{work}/releases.tsv")]
def files(top):
    for root, _, names in os.walk(top):
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield os.path.relpath(path, top), path
def new_release_files():
    copy = 0
    while True:
        for name, old_dir, new_dir in rows:
            for rel, path in files(new_dir):
                yield f"copy{copy}/{name}/{rel}", path
        copy += 1
members, total = [], 0
for arc, path in new_release_files():
    if total >= 3_300_000_000:
        break
    members.append((arc, path))
    total += os.path.getsize(path)
def write(zip_path, entries):
    with zipfile.ZipFile(zip_path + ".tmp", "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for arcname, data in entries:
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            archive.writestr(info, data)
    os.replace(zip_path + ".tmp", zip_path)
def read(path):
    with open(path, "rb") as f:
        return f.read()
def changed(data, i):
    if len(data) < 64:
        return data
    at = (i * 7919) % (len(data) - 32)
    return data[:at] + bytes((b ^ 0x5A) for b in data[at:at + 32]) + data[at + 32:]
write(old_zip, ((arc, read(path)) for arc, path in members))
def new_entries():
    moved = []
    for i, (arc, path) in enumerate(members):
        if i % 11 == 0:
            continue
        data = read(path)
        if i % 5 == 0:
            data = changed(data, i)
        if i % 7 == 0:
            moved.append((arc, data))
            continue
        yield arc, data
    yield from moved
    # Added: the old releases' files that the new ones changed or dropped, up to 200 MB.
    added = 0
    for name, old_dir, new_dir in rows:
        for rel, path in files(old_dir):
            twin = os.path.join(new_dir, rel)
            if added < 200_000_000 and not (os.path.isfile(twin) and read(twin) == read(path)):
                data = read(path)
                added += len(data)
                yield f"added/{name}/{rel}", data
write(new_zip, new_entries())
EOF
  printf 'synthetic-zip\t%s\t%s\n' "$work/synthetic-old.zip" "$work/synthetic-new.zip" >>"$list"
fi
cat "$list"
