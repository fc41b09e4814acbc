#!/usr/bin/env bash
# Proves the README's two commands on a fresh machine: makes a new minimal
# Debian 12 root with debootstrap, clones this repository's HEAD into it and
# runs `bash scripts/demo.sh` and then `bash scripts/test.sh` there, as a new
# user of the project would on a machine that has nothing installed.
#
#   sudo bash scripts/fresh_machine.sh [--keep] [--only demo|test]
#
#   --keep        leave the root in place after the run (it is removed otherwise)
#   --only NAME   run just one of the two commands
#
# Settings (environment):
#   KESTREL_FRESH_DIR    folder for the root and the log (default: build-fresh/ in the repository)
#   KESTREL_FRESH_SUITE  Debian suite of the root (default: bookworm, Debian 12)
#
# The packages come from the apt source this machine is configured with, read
# from its apt sources files at run time. The root gets only what its
# commands need mounted: proc, a tmpfs at /dev/shm and a private devpts
# instance; the host's /dev and /sys are never bound into it. Everything
# mounted is unmounted on exit (also on failure or Ctrl-C), and the root is
# removed only when nothing is mounted below it any more.
#
# Exit status: 0 when every command passed; 1 when one failed (its log tail
# is shown); 2 when the root could not be made (not root, no debootstrap, no
# apt source, debootstrap failed).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

keep=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --only) shift; only=${1:-}
            case "$only" in demo|test) ;; *) echo "fresh_machine: --only takes demo or test" >&2; exit 2 ;; esac ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh_machine: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

die() { echo "fresh_machine: $*" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap and chroot need it): sudo bash scripts/fresh_machine.sh"
git -C "$REPO" rev-parse --verify -q HEAD >/dev/null || die "$REPO is not a git repository with a commit to clone"

SUITE=${KESTREL_FRESH_SUITE:-bookworm}
WORK=${KESTREL_FRESH_DIR:-$REPO/build-fresh}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
LOG="$WORK/fresh_machine.log"
: >"$LOG"

say() { echo "fresh_machine: $*"; echo "== $*" >>"$LOG"; }

# ---- the apt source of this machine ------------------------------------------
# Every enabled "deb" entry of the sources files (one-line .list and deb822
# .sources) whose suite belongs to $SUITE (bookworm, bookworm-updates,
# bookworm-security, ...), as "URI SUITE COMPONENTS" lines.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENT...
    sed -e 's/#.*//' "$f" | awk '$1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        uri = $i; suite = $(i + 1); comps = "";
        for (j = i + 2; j <= NF; j++) comps = comps " " $j;
        print uri, suite comps }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Stanzas separated by blank lines; keys Types, URIs, Suites, Components, Enabled.
    # (A comment line is dropped, not blanked: a blank line would end the stanza.)
    sed -e '/^[[:space:]]*#/d' "$f" | awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no")
          for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uri[u], suite[s], comps;
        types = ""; enabled = ""; comps = ""; nu = 0; ns = 0 }
      /^[ \t]*$/ { flush(); next }
      { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ /, "");
        if (key == "Types") types = $0;
        else if (key == "URIs") nu = split($0, uri, " ");
        else if (key == "Suites") ns = split($0, suite, " ");
        else if (key == "Components") comps = $0;
        else if (key == "Enabled") enabled = tolower($0) }
      END { flush() }'
  done
}

entries=$(apt_entries | awk -v s="$SUITE" '$2 == s || index($2, s "-") == 1 || index($2, s "/") == 1')
[ -n "$entries" ] || die "no apt source for Debian '$SUITE' in /etc/apt/sources.list or /etc/apt/sources.list.d/; cannot make the root"
# The mirror that debootstrap uses: the entry of the suite itself with component main.
MIRROR=$(awk -v s="$SUITE" '$2 == s && / main( |$)/ { print $1; exit }' <<<"$entries")
[ -n "$MIRROR" ] || die "no apt source gives '$SUITE main'; cannot make the root"

# ---- debootstrap -------------------------------------------------------------
if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } >>"$LOG" 2>&1 \
    || { tail -n 20 "$LOG" >&2; die "debootstrap is missing and could not be installed (apt-get install debootstrap)"; }
fi

ROOT=$(mktemp -d "$WORK/root.XXXXXX")
MOUNTS=()

unmount_all() {
  local i m
  # Processes still running inside the root (a server a test left behind)
  # would keep its mounts busy.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    m=${MOUNTS[$i]}
    mountpoint -q "$m" && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  MOUNTS=()
}

cleanup() {
  local rc=$?
  unmount_all
  if [ -n "$(findmnt -rn -o TARGET | awk -v r="$ROOT" 'index($0, r "/") == 1 || $0 == r')" ]; then
    echo "fresh_machine: something is still mounted below $ROOT; the root is left in place" >&2
  elif [ "$keep" -eq 1 ]; then
    echo "fresh_machine: the root is kept in $ROOT"
  else
    rm -rf --one-file-system "$ROOT"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in_root() {  # TYPE TARGET OPTIONS
  mkdir -p "$ROOT$2"
  mount -t "$1" -o "$3" "$1" "$ROOT$2"
  MOUNTS+=("$ROOT$2")
}

t0=$(date +%s)
say "making a minimal Debian root ($SUITE, $MIRROR) in $ROOT; log: $LOG"
debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" >>"$LOG" 2>&1 \
  || { tail -n 20 "$LOG" >&2; die "debootstrap failed (log: $LOG)"; }

# The root's apt reads the same entries as this machine, and the same
# Acquire settings (proxies, validity of snapshot mirrors).
rm -f "$ROOT/etc/apt/sources.list"
awk '{ printf "deb %s", $1; for (i = 2; i <= NF; i++) printf " %s", $i; print "" }' <<<"$entries" \
  >"$ROOT/etc/apt/sources.list.d/host.list"
apt-config dump 2>/dev/null | grep -E '^Acquire::(http|https|ftp)::Proxy|^Acquire::Check-Valid-Until|^Acquire::Check-Date|^Acquire::Retries' \
  >"$ROOT/etc/apt/apt.conf.d/90host-acquire" || true
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
say "root made in $(( $(date +%s) - t0 )) s"

mount_in_root proc /proc nosuid,nodev,noexec
mount_in_root tmpfs /dev/shm nosuid,nodev,mode=1777
# A devpts of its own (newinstance), never the host's terminals.
mount_in_root devpts /dev/pts newinstance,ptmxmode=0666,mode=0620,gid=5
ln -sf pts/ptmx "$ROOT/dev/ptmx"

# ---- the repository's HEAD ---------------------------------------------------
CLONE=/root/kestrel
git clone -q --no-hardlinks "$REPO" "$ROOT$CLONE" >>"$LOG" 2>&1 || die "git clone of $REPO failed (log: $LOG)"
say "cloned $(git -C "$REPO" rev-parse --short HEAD) into the root at $CLONE"

# A clean environment, as a new login would have; the run's own settings pass through.
ROOT_ENV=(HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8
          PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
for v in CI KESTREL_FUZZ_SECONDS KESTREL_BUILD_TYPE; do
  [ -n "${!v:-}" ] && ROOT_ENV+=("$v=${!v}")
done

run_in_root() {  # NAME COMMAND
  local name=$1 cmd=$2 start rc
  start=$(date +%s)
  say "$name: $cmd"
  set +e
  chroot "$ROOT" /usr/bin/env -i "${ROOT_ENV[@]}" /bin/bash -c "cd $CLONE && $cmd" </dev/null >>"$LOG" 2>&1
  rc=$?
  set -e
  local secs=$(( $(date +%s) - start ))
  printf 'fresh_machine: %s: exit %d after %dm%02ds\n' "$name" "$rc" $((secs / 60)) $((secs % 60)) | tee -a "$LOG"
  if [ "$rc" -ne 0 ]; then
    echo "fresh_machine: the last lines of $LOG:" >&2
    tail -n 60 "$LOG" >&2
  fi
  return "$rc"
}

status=0
if [ -z "$only" ] || [ "$only" = demo ]; then
  run_in_root demo "bash scripts/demo.sh" || status=1
fi
if [ "$status" -eq 0 ] && { [ -z "$only" ] || [ "$only" = test ]; }; then
  # ctest's closing summary, for whoever reads this run's output.
  run_in_root test "bash scripts/test.sh" || status=1
  grep -E '^[0-9]+% tests passed|tests passed, [0-9]+ tests failed|^[0-9]+ passed, [0-9]+ failed' "$LOG" | tail -n 5 || true
fi
total=$(( $(date +%s) - t0 ))
printf 'fresh_machine: %s after %dm%02ds in all (log: %s)\n' \
  "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" $((total / 60)) $((total % 60)) "$LOG"
exit "$status"
