# Sourced by the set-up scripts: installs the Debian packages that are missing.
sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
# Waits for another package installation to let go of dpkg's lock rather than failing on it.
apt_lock_wait=(-o DPkg::Lock::Timeout=600)
apt_install() {
  echo "installing: $*"
  [ -n "${apt_updated:-}" ] || { $sudo_cmd apt-get "${apt_lock_wait[@]}" update -qq && apt_updated=1; }
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get "${apt_lock_wait[@]}" install -y -qq "$@" >/dev/null
  # An upgrade that came with them (libc6-dev for the arm64 packages) can leave system headers
  # older than the build folders' precompiled headers, which the compiler then refuses and ninja
  # does not rebuild: they are made again.
  find "$here/build" \( -name '*.pch' -o -name '*.gch' \) -delete 2>/dev/null || true
}
# A package counts as installed in any "install ok ..." state (triggers-pending while another
# installation runs, say), not only "install ok installed".
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "^install ok " || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
}
# `apt-get source` needs Debian's source lists, which a fresh Debian 12 machine may lack.
ensure_source_lists() {
  local list=/etc/apt/sources.list.d/kelvana-src.sources
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm bookworm-updates" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $sudo_cmd tee "$list" >/dev/null
    apt_updated=""
  fi
  [ -n "${apt_updated:-}" ] || { $sudo_cmd apt-get "${apt_lock_wait[@]}" update -qq && apt_updated=1; }
}
