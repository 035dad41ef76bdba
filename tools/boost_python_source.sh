#!/usr/bin/env bash
# Boost.Python's sources (libs/python: src/ and include/) from Debian's own
# Boost source package, of the version whose Boost.Python the system build
# uses, cached under the given folder. Prints the cached folder's path.
#
#   tools/boost_python_source.sh CACHE
#
# The source comes through apt-get source (apt checks it against the signed
# index) with a sources list of our own: the machine's own deb entries, from
# its classic lists and its deb822 files, turned into deb-src. apt's index,
# lists and caches for it live in a temporary folder under CACHE, so the
# machine's apt sources and lists stay as they were; that is checked by
# checksums taken before and after. The result is moved into place only when
# complete, so a broken fetch never leaves a cache that a later run would use.
set -euo pipefail

mkdir -p "$1"
CACHE="$(cd "$1" && pwd)"

fail() {
  printf 'Boost.Python source: %s\n' "$*" >&2
  exit 1
}

# The source package and version of the Boost.Python headers the project
# compiles against (libboost-python-dev depends on one versioned package).
source_package() {
  local versioned
  versioned="$(dpkg-query -W -f='${Depends}' libboost-python-dev 2>/dev/null |
    grep -o 'libboost-python[0-9.]*-dev' | head -n 1)" ||
    fail "libboost-python-dev is not installed; it names the Boost version to build"
  [ -n "$versioned" ] || fail "libboost-python-dev names no versioned Boost.Python package"
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$versioned"
}

# The machine's apt source locations.
eval "$(apt-config shell SOURCE_LIST Dir::Etc::sourcelist/f SOURCE_PARTS Dir::Etc::sourceparts/d \
  LISTS Dir::State::lists/d)"

# deb lines of a classic list as deb-src lines.
classic_to_source() {
  sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$1"
}

# deb822 stanzas whose Types include deb, with Types: deb-src; comments and
# stanzas with Enabled: no are left out.
deb822_to_source() {
  awk '
    function flush() {
      if (stanza != "" && deb && !disabled) printf "%s\n", stanza
      stanza = ""; deb = 0; disabled = 0
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
      stanza = stanza "Types: deb-src\n"
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$1"
}

write_source_list() {
  local parts="$1" file n=0
  if [ -f "$SOURCE_LIST" ]; then
    classic_to_source "$SOURCE_LIST" >"$parts/machine.list"
  fi
  for file in "$SOURCE_PARTS"*.list; do
    [ -f "$file" ] || continue
    classic_to_source "$file" >"$parts/machine-$((n += 1)).list"
  done
  for file in "$SOURCE_PARTS"*.sources; do
    [ -f "$file" ] || continue
    deb822_to_source "$file" >"$parts/machine-$((n += 1)).sources"
  done
  grep -qs . "$parts"/* || fail "no deb entries in $SOURCE_LIST or $SOURCE_PARTS*.list / *.sources"
}

# One checksum over the machine's apt sources and lists.
apt_state() {
  {
    [ -f "$SOURCE_LIST" ] && sha256sum "$SOURCE_LIST"
    find "$SOURCE_PARTS" "$LISTS" -type f -print0 | sort -z | xargs -0 -r sha256sum
  } | sha256sum
}

read -r PACKAGE VERSION < <(source_package)
FINAL="$CACHE/${PACKAGE}_${VERSION}"
if [ -f "$FINAL/SOURCE" ]; then
  printf '%s\n' "$FINAL"
  exit 0
fi

rm -rf "$CACHE"/.fetch.*  # what an interrupted fetch left
WORK="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/sources.list.d" "$WORK/lists/partial" "$WORK/cache/archives/partial" "$WORK/download"
write_source_list "$WORK/sources.list.d"
: >"$WORK/sources.list"
APT=(
  -o "Dir::Etc::sourcelist=$WORK/sources.list"
  -o "Dir::Etc::sourceparts=$WORK/sources.list.d"
  -o "Dir::State::lists=$WORK/lists"
  -o "Dir::Cache=$WORK/cache"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  # The download folders are ours, not readable by apt's sandbox user.
  -o "APT::Sandbox::User=root"
)
before="$(apt_state)"

tried="apt-get source $PACKAGE=$VERSION with the deb-src entries of $SOURCE_LIST and $SOURCE_PARTS"
printf 'Boost.Python source: fetching %s %s (apt-get source)\n' "$PACKAGE" "$VERSION" >&2
if ! apt-get -q "${APT[@]}" update >"$WORK/update.log" 2>&1; then
  cat "$WORK/update.log" >&2
  fail "apt-get update of the source index failed; tried: $tried"
fi
if ! (cd "$WORK/download" && apt-get -q "${APT[@]}" source --download-only "$PACKAGE=$VERSION") \
  >"$WORK/source.log" 2>&1; then
  cat "$WORK/update.log" "$WORK/source.log" >&2
  fail "could not fetch the source; tried: $tried"
fi

after="$(apt_state)"
[ "$before" = "$after" ] || fail "the machine's apt sources or lists changed during the fetch"

# Unpacked with Debian's patches applied; only libs/python is kept.
dsc="$(ls "$WORK/download"/*.dsc)"
dpkg-source -x "$dsc" "$WORK/unpacked" >"$WORK/unpack.log" 2>&1 || {
  cat "$WORK/unpack.log" >&2
  fail "dpkg-source could not unpack $dsc"
}
mkdir "$WORK/result"
mv "$WORK/unpacked/libs/python/src" "$WORK/unpacked/libs/python/include" "$WORK/result/"
cp "$WORK/unpacked/libs/python/LICENSE_1_0.txt" "$dsc" "$WORK/result/"
printf '%s %s\n' "$PACKAGE" "$VERSION" >"$WORK/result/SOURCE"
rm -rf "$FINAL"
mv "$WORK/result" "$FINAL"
printf 'Boost.Python source: %s %s unpacked; apt sources and lists unchanged\n' "$PACKAGE" "$VERSION" >&2
printf '%s\n' "$FINAL"
