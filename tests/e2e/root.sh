# shellcheck shell=bash
# Helpers for end-to-end runs inside the Debian 13 root (sourced after
# lib.sh): the AppImage runs there by chroot, sharing this machine's loopback
# (the reference server) and the Xvfb socket, with a session bus of its own.
# The test script runs in a mount namespace of its own (in_private_mounts),
# so the mounts into the root vanish with it and the cached root stays as it
# was.
#
# Environment (besides lib.sh's): DEMO_JRE, where tools/make-demo-jre keeps
# the self-contained demo runtime (the root has no Java).

# in_private_mounts "$@": call first thing in the script; it runs the script
# again in a private mount namespace.
in_private_mounts() {
  [[ -n ${E2E_IN_NAMESPACE:-} ]] && return 0
  E2E_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
}

# enter_root [PATTERN...]: makes (or finds) the root, mounts what the runs
# need into it (a fresh /tmp holding $work and the X socket) and starts the
# session bus. With PATTERNs (paths in the root, globs allowed) the runs see
# the root through an overlay without those files, and may change it.
enter_root() {
  E2E_ROOT=$(bash "$SOURCE_DIR/tools/debian13-root") || return 1
  if (($#)); then
    local overlay pattern
    overlay=$(mktemp -d "${TMPDIR:-/tmp}/ardovane-overlay.XXXXXX")
    mkdir -p "$overlay/upper" "$overlay/work" "$overlay/root"
    mount -t overlay overlay -o "lowerdir=$E2E_ROOT,upperdir=$overlay/upper,workdir=$overlay/work" \
      "$overlay/root" || return 1
    E2E_OVERLAY=$overlay
    E2E_ROOT=$overlay/root
    for pattern; do
      # shellcheck disable=SC2086
      rm -f "$E2E_ROOT"$pattern
    done
  fi
  local directory
  for directory in /proc /dev /sys; do
    mount --rbind "$directory" "$E2E_ROOT$directory" || return 1
  done
  mount -t tmpfs -o mode=1777 tmpfs "$E2E_ROOT/tmp" || return 1
  for directory in /tmp/.X11-unix "$work"; do
    mkdir -p "$E2E_ROOT$directory"
    mount --bind "$directory" "$E2E_ROOT$directory" || return 1
  done
  cp "$PKI/ca.pem" "$work/ca.pem"
  local bus
  bus=$(chroot "$E2E_ROOT" /usr/bin/env -i PATH=/usr/bin:/bin \
          dbus-daemon --session --fork --print-address=1 --print-pid=1) || return 1
  E2E_BUS=$(sed -n 1p <<<"$bus")
  E2E_BUS_PID=$(sed -n 2p <<<"$bus")
  trap 'kill "$E2E_BUS_PID" 2> /dev/null; e2e_cleanup; [[ -n ${E2E_OVERLAY:-} ]] && umount -R -l "$E2E_OVERLAY/root" && rm -rf "$E2E_OVERLAY"' EXIT
}

# make_root_runtime: the published runtime is the demo runtime, whose bin/java
# logs each call like make_runtime's wrapper, and keeps the working directory
# and the initial environment of the last call (the launcher's) in
# $work/java.cwd and $work/java.environ.
make_root_runtime() {
  bash "$SOURCE_DIR/tools/make-demo-jre" "$DEMO_JRE" || return 1
  rm -rf "$work/jre"
  cp -a "$DEMO_JRE" "$work/jre"
  mv "$work/jre/bin/java" "$work/jre/bin/java.real"
  cat > "$work/jre/bin/java" <<WRAPPER
#!/bin/sh
{ echo call; for argument in "\$@"; do printf 'arg: %s\n' "\$argument"; done; } >> '$java_log'
readlink /proc/\$\$/cwd > '$work/java.cwd'
tr '\0' '\n' < /proc/\$\$/environ > '$work/java.environ'
exec "\$(dirname "\$0")/java.real" "\$@"
WRAPPER
  chmod 0755 "$work/jre/bin/java"
  mkdir -p "$work/jre/lib"
  echo "runtime data" > "$work/jre/lib/data.txt"
}

# run_in_root NAME PROGRAM [SECONDS] [ENV=VALUE...]: run_loader's twin inside
# the root, with exactly the environment listed here (kept in
# $work/NAME.environment) and the working directory $work.
run_in_root() {
  local name=$1 program=$2 seconds=${3:-2}
  shift 3 2> /dev/null || shift $#
  local -a environment=(
    PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" PWD="$work" DISPLAY="$DISPLAY" LANG=C.UTF-8
    DBUS_SESSION_BUS_ADDRESS="$E2E_BUS" TMPDIR="$work/tmp" G_MESSAGES_DEBUG=ardovane SSL_CERT_FILE="$work/ca.pem"
    ARDOVANE_DEMO_SECONDS="$seconds" ARDOVANE_DEMO_MARKER="$launcher_log" ARDOVANE_E2E_RUN="$work" "$@")
  printf '%s\n' "${environment[@]}" > "$work/$name.environment"
  python3 "$SOURCE_DIR/tests/e2e/reap.py" "$work/$name.reaped" 120 \
    chroot "$E2E_ROOT" /usr/bin/env -i -C "$work" "${environment[@]}" \
    timeout 150 "$program" > "$work/$name.out" 2> "$work/$name.log"
  echo $? > "$work/$name.status"
}

# same_environment NAME FILE: FILE (one variable a line) holds exactly the
# environment that run NAME started its program with; the four variables
# that the AppImage runtime gives the loader (APPIMAGE, APPDIR, ARGV0, OWD)
# do not reach the loader's children.
same_environment() {
  local expected actual
  expected=$(sed 's/=.*//' "$work/$1.environment" | sort)
  actual=$(sed 's/=.*//' "$2" | sort)
  equal_text "$expected" "$actual" || return 1
  # Every variable of the start keeps its value.
  local line
  while IFS= read -r line; do
    grep -Fxq -- "$line" "$2" || { echo "    $line changed: $(grep "^${line%%=*}=" "$2")" >&2; return 1; }
  done < "$work/$1.environment"
}

# image_mappings_sound: for every process of the run that maps files of the
# loader's image (the loader and the engine's helpers), each such file is the
# program itself, a helper, or a library the image lists as carried (the
# system's toolkit loads no module from the image), and no library that
# packaging/host-libraries leaves to the system comes from the image; the web
# process is the image's and has loaded the image's injected bundle.
image_mappings_sound() {
  local pid image="" files failures=0 file system bundle=""
  system=$(awk -F'|' '!/^[[:space:]]*(#|$)/ && $2 ~ /system/ {gsub(/[[:space:]]/, "", $1); print $1}' \
             "$SOURCE_DIR/packaging/host-libraries")
  for pid in $(run_processes); do
    files=$(awk '$6 ~ /\/\.mount_/ {print $6}' "/proc/$pid/maps" 2> /dev/null | sort -u)
    [[ -n $files ]] || continue
    image=${files%%/usr/*}
    grep -q '/injected-bundle/libwebkit2gtkinjectedbundle\.so$' <<<"$files" && bundle=$(readlink "/proc/$pid/exe")
    while IFS= read -r file; do
      local inside=${file#"$image"/}
      if [[ $inside != usr/bin/ardovane-loader && $inside != usr/lib/x86_64-linux-gnu/webkit2gtk-4.0/* ]] &&
         ! grep -q "^$inside " "$image/usr/share/doc/ardovane-loader/bundled-packages.txt"; then
        echo "    $(cat "/proc/$pid/comm") maps $inside from the image, which it does not carry" >&2
        failures=$((failures + 1))
      fi
      if grep -Fxq "$(basename "$inside")" <<<"$system"; then
        echo "    $(cat "/proc/$pid/comm") maps the system's $(basename "$inside") from the image" >&2
        failures=$((failures + 1))
      fi
    done <<<"$files"
  done
  [[ -n $image ]] || { echo "    no process maps the image" >&2; return 1; }
  [[ $bundle == "$image"/*/WebKitWebProcess ]] ||
    { echo "    no web process of the image has loaded the image's injected bundle" >&2; return 1; }
  ((failures == 0))
}
