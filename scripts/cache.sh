# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034
# The test stages' cache of this machine (sourced, not run): what takes minutes to make and is
# the same for every clone of the tree (base images, kernels, Debian roots), kept outside the
# clone so that a fresh clone finds it. scripts/cache lists and prunes it.
#
# The folder, as Debian's tools choose theirs: $WAVOR_CACHE when set, /var/cache/wavor-test as
# root, else ${XDG_CACHE_HOME:-~/.cache}/wavor-test. Nothing but caches goes there: any entry
# may be deleted at any time, and the stages make it again.
#
# An entry is NAME/KEY/: KEY is a hash of the text of everything that made it (its recipe, the
# versions of the packages it was made of, the archive's index date), kept in NAME/KEY/.key.
# It is made in a folder of its own beside it and renamed into place when whole, under NAME's
# lock, so that two clones running at once make it once and never see half of it. A user holds
# a shared lock on the entry's .key for as long as its shell runs, and each use dates the .key.
# Making an entry prunes the entries of the same NAME with another key that no one holds and no
# run used for $WAVOR_CACHE_IDLE_HOURS (default 24): a key that is no longer made goes, while
# two branches of the tree with different recipes, tested on one machine in turn, do not make
# each other's entries over and over.

cache_root() {
  if [ -n "${WAVOR_CACHE:-}" ]; then
    echo "$WAVOR_CACHE"
  elif [ "$(id -u)" = 0 ]; then
    echo /var/cache/wavor-test
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/wavor-test"
  fi
}

# cache_note NAME STATE: tells the stage runner (scripts/test) which cache a stage used and
# whether the entry was there (warm) or had to be made (cold).
cache_note() {
  if [ -n "${WAVOR_CACHE_LOG:-}" ]; then echo "$1 $2" >>"$WAVOR_CACHE_LOG"; fi
}

# cache_hold ENTRY: takes a shared lock on ENTRY for as long as this shell runs (the descriptor
# is inherited by what it starts). Fails when the lock cannot be had or ENTRY was pruned before
# it was. Every step is checked here: callers test it in an `if`, where errexit is off.
cache_hold() {
  local entry=$1 fd
  exec {fd}<"$entry/.key" || return 1
  if ! flock -s "$fd" || [ ! "$entry/.key" -ef "/proc/$BASHPID/fd/$fd" ]; then
    exec {fd}<&-
    return 1
  fi
  touch -c "$entry/.key" 2>/dev/null || true
}

# cache_prune NAME [KEEP [HOURS]]: removes NAME's entries other than KEEP that no one holds and
# no run used for HOURS (default: whatever their age), and what an interrupted maker left.
# Called under NAME's lock.
cache_prune() {
  local dir name=$1 keep=${2:-} hours=${3:-} entry fd
  dir=$(cache_root)/$name
  [ -d "$dir" ] || return 0
  for entry in "$dir"/* "$dir"/.new.*; do
    [ -e "$entry" ] || continue
    [ "${entry##*/}" != "$keep" ] || continue
    if [ -e "$entry/.key" ]; then
      if [ -n "$hours" ] && [ -n "$(find "$entry/.key" -mmin -$((hours * 60)))" ]; then continue; fi
      exec {fd}<"$entry/.key"
      if ! flock -xn "$fd"; then
        exec {fd}<&-
        continue
      fi
      mv -T "$entry" "$dir/.old.${entry##*/}.$$"
      exec {fd}<&-
      entry=$dir/.old.${entry##*/}.$$
    fi
    echo "cache: pruned $entry" >&2
    rm -rf "$entry"
  done
}

# cache_entry NAME KEYTEXT MAKER [ARG...]: sets cache_path to NAME's entry for KEYTEXT, held
# (cache_hold) by this shell, and cache_state to warm (it was there) or cold (it was made).
# When it is not there, `MAKER ARG... DIR` makes it in the empty folder DIR first; a MAKER
# that fails leaves nothing behind and fails this. Call it as a command of its own, outside any
# `if`, `&&` or `||`, which would switch errexit off inside MAKER.
cache_entry() {
  local name=$1 keytext=$2 dir key lock entry new status=0
  shift 2
  dir=$(cache_root)/$name
  key=$(printf '%s\n' "$keytext" | sha256sum | cut -c1-16)
  entry=$dir/$key
  cache_path=$entry
  if [ -e "$entry/.key" ] && cache_hold "$entry"; then
    cache_state=warm
    cache_note "$name" warm
    return 0
  fi
  mkdir -p "$dir"
  exec {lock}>>"$dir/.lock"
  flock -x "$lock"
  if [ -e "$entry/.key" ] && cache_hold "$entry"; then
    exec {lock}>&-
    cache_state=warm
    cache_note "$name" warm
    return 0
  fi
  cache_prune "$name" "$key" "${WAVOR_CACHE_IDLE_HOURS:-24}"
  new=$(mktemp -d "$dir/.new.XXXXXX")
  chmod 0755 "$new"
  # The maker runs with errexit in force, which a `||` would switch off inside it.
  local opts=$-
  set +e
  (set -e; "$@" "$new")
  status=$?
  case "$opts" in *e*) set -e ;; esac
  if [ "$status" != 0 ]; then
    rm -rf "$new"
    exec {lock}>&-
    return "$status"
  fi
  printf '%s\n' "$keytext" >"$new/.key"
  mv -T "$new" "$entry"
  cache_hold "$entry"
  exec {lock}>&-
  cache_state=cold
  cache_note "$name" cold
}

# cache_index_date SUITE [MIRROR]: the date of SUITE's index (its Release file) in MIRROR (the
# archive of scripts/mirror by default), for a key; "unknown" when it cannot be read.
cache_index_date() {
  local suite=$1 mirror=${2-$(scripts/mirror)} tmp date=
  tmp=$(mktemp)
  if [ -n "$mirror" ] &&
    /usr/lib/apt/apt-helper download-file "$mirror/dists/$suite/Release" "$tmp" >/dev/null 2>&1; then
    date=$(sed -n 's/^Date: //p' "$tmp")
  fi
  rm -f "$tmp"
  echo "${date:-unknown}"
}
