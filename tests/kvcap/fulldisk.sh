#!/usr/bin/env bash
# The small file system of test_kvcap_fulldisk: a 2 MB tmpfs, else a 2 MB ext2 image on a loop
# device. Where neither can be mounted (no permission), the test skips and says why.
#   fulldisk.sh mount DIR | fulldisk.sh unmount DIR
set -u
action=$1
dir=$2
case $action in
  mount)
    mkdir -p "$dir"
    mountpoint -q "$dir" && umount "$dir" 2>/dev/null
    if mount -t tmpfs -o size=2m,mode=0777 kvcap-fulldisk "$dir" 2>/dev/null; then
      echo "fulldisk: a 2 MB tmpfs at $dir"
    else
      image=$dir.img
      rm -f "$image"
      if truncate -s 2M "$image" && mkfs.ext2 -q -F -m 0 "$image" >/dev/null 2>&1 &&
         mount -o loop "$image" "$dir" 2>/dev/null; then
        chmod 0777 "$dir"
        echo "fulldisk: a 2 MB ext2 image at $dir"
      else
        rm -f "$image"
        echo "fulldisk: no small file system can be mounted here (not root?); the test skips"
      fi
    fi
    ;;
  unmount)
    mountpoint -q "$dir" && umount "$dir"
    rm -f "$dir.img"
    rmdir "$dir" 2>/dev/null
    ;;
esac
exit 0
