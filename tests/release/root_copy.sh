# Sourced by the checks that run in a clean Debian root (pristine_check.sh,
# deploy_check.sh), with $here, $root_dir and $work set: compiles the
# unchanged host class and the small main into $work/classes, makes $copy, a
# fresh copy of the cached clean root with /proc mounted (removed on exit),
# and puts the classes into $copy/check. Exits 3 where this machine cannot
# make a clean root, 1 when a step fails.
cached=$(bash "$here/pristine_root.sh") || { echo "no clean Debian root on this machine: $cached"; exit 3; }

classes="$work/classes"
mkdir -p "$classes"
javac --release 17 -d "$classes" "$root_dir/java/jpos/PortComm/USBWinComm.java" "$here/java/LoadCheck.java" \
  || { echo "javac failed"; exit 1; }

copy="$work/root"
rm -rf --one-file-system "$copy"
cp -a "$cached" "$copy" || { echo "copying the clean root failed"; exit 1; }
cleanup() { umount "$copy/proc" 2>/dev/null; rm -rf --one-file-system "$copy"; }
trap cleanup EXIT
mount -t proc proc "$copy/proc" || { echo "cannot mount /proc in the copy"; exit 3; }
mkdir -p "$copy/check"
cp -r "$classes" "$copy/check/" || { echo "copying the classes failed"; exit 1; }
