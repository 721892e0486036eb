#!/bb/sh
# The bench guest's first process. It mounts this machine's root (shared read-only by
# the host) so that the guest runs the build tree's programs as they are, with the
# host's own libraries; its /etc, /dev, /run, /tmp and /home are its own. Then it waits
# for the host's requests: run the script cmd-ID.sh of the work folder as a user, or
# power off.
export PATH=/bb
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmp /tmp
mount -t tmpfs run /run
# As on every Debian machine (systemd makes it at boot): the folder of the upgraders'
# adapter locks, which every user may write.
mkdir -p /run/lock
chmod 1777 /run/lock
mount -t tmpfs home /home
for m in /modules/*.ko; do insmod "$m" || echo "bench: insmod $m failed"; done

src=; work=
for word in $(cat /proc/cmdline); do
  case $word in
    qv.src=*) src=${word#qv.src=} ;;
    qv.work=*) work=${word#qv.work=} ;;
  esac
done
# The host root does not change while the bench runs: its files may be cached.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /host || echo "bench: no host root"
mount --bind /host/usr /usr
mkdir -p "$src"
mount --bind "/host$src" "$src"
mount -t 9p -o trans=virtio,version=9p2000.L work "$work" || echo "bench: no work folder"
export PATH=/usr/bin:/usr/sbin:/bb

# Users: "bench" is in dialout, as the README asks of users; "stranger" is not.
cat > /etc/passwd <<PASSWD
root:x:0:0:root:/root:/bin/sh
bench:x:1000:1000:bench:/home/bench:/bin/sh
stranger:x:1001:1001:stranger:/home/stranger:/bin/sh
PASSWD
cat > /etc/group <<GROUP
root:x:0:
tty:x:5:
dialout:x:20:bench
plugdev:x:46:
bench:x:1000:
stranger:x:1001:
GROUP
for u in bench stranger; do mkdir -p /home/$u; chown $u:$u /home/$u; done

# udev with Debian's rules and the package's own: it gives the ports their group and
# tells the station of plugged and unplugged adapters.
if [ -x /lib/systemd/systemd-udevd ]; then
  mkdir -p /etc/udev/rules.d
  cp "$src/scripts/60-marlune-qv.rules" /etc/udev/rules.d/
  /lib/systemd/systemd-udevd --daemon >/dev/null 2>&1
  udevadm trigger --action=add >/dev/null 2>&1
  udevadm settle --timeout=30
  echo "bench: udev runs"
else
  echo "bench: no udev here"
fi

# Requests come as files in the work folder (a serial line would need a reader nobody
# else ever touches): "req-ID" holds "ID USER"; the answer is "rc-ID".
echo "$(uname -r)" > "$work/ready.new" && mv "$work/ready.new" "$work/ready"
while [ ! -e "$work/off" ]; do
  for req in "$work"/req-*; do
    [ -e "$req" ] || continue
    read -r id user < "$req"
    rm -f "$req"
    (
      if [ "$user" = root ]; then
        sh "$work/cmd-$id.sh" >"$work/out-$id" 2>"$work/err-$id" </dev/null
      else
        /bb/su -s /bin/sh "$user" -c "sh '$work/cmd-$id.sh'" >"$work/out-$id" 2>"$work/err-$id" </dev/null
      fi
      echo $? > "$work/rc-$id.new"
      mv "$work/rc-$id.new" "$work/rc-$id"
    ) &
  done
  /bb/usleep 20000
done
sync
/bb/poweroff -f
