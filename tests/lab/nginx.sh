# nginx for the shell tests, configured with the server block users get in docs/nginx.conf.
#   hub_certs DIR SAN                        a CA (DIR/ca.pem) and the hub's certificate signed by
#                                            it (DIR/hub.pem, DIR/hub.key) for subjectAltName SAN
#   nginx_conf DIR LISTEN CERT KEY HUBPORT [LISTEN6]
#                                            writes DIR/nginx.conf (and DIR/logs, DIR/tmp); the
#                                            site's IPv6 line listens on LISTEN6, or is left out
#   nginx_start DIR [netns]                  runs it in the foreground, in the background; pid in DIR/pid
source "$(dirname "${BASH_SOURCE[0]}")/docs.sh"
lab_docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)

nginx_conf() {
  local dir=$1 listen=$2 cert=$3 key=$4 hubport=$5 listen6=${6:-}
  local v6=d
  [ -z "$listen6" ] || v6="s|listen \\[::\\]:443 ssl;|listen $listen6 ssl;|"
  mkdir -p "$dir/logs" "$dir/tmp"
  {
    cat <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
CONF
    sed -e "s|listen 443 ssl;|listen $listen ssl;|" -e "/listen \\[::\\]:443 ssl;/$v6" \
        -e "s|/etc/ssl/certs/hub.example.net.pem|$cert|" \
        -e "s|/etc/ssl/private/hub.example.net.key|$key|" \
        -e "s|127.0.0.1:8086|127.0.0.1:$hubport|" "$lab_docs/nginx.conf"
    echo "}"
  } > "$dir/nginx.conf"
}

nginx_start() {
  local dir=$1 ns=${2:-}
  if [ -n "$ns" ]; then
    ip netns exec "$ns" nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' >>"$dir/nginx.out" 2>&1 &
  else
    nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' >>"$dir/nginx.out" 2>&1 &
  fi
  echo $! > "$dir/pid"
}

# The private CA of docs/hub.md, made by its own commands: the CA's folder is DIR, the hub's name
# in subjectAltName is SAN, and the key and certificate are installed in DIR as well (without
# the group ssl-cert where there is none or the test is not root's).
hub_certs() {
  local d=$1 san=$2 block
  block=$(doc_block "$lab_docs/hub.md" "# A private CA, and the hub's certificate signed by it")
  [ -n "$block" ] || { echo "docs/hub.md has no block for a private CA" >&2; return 1; }
  [ "$(id -u)" = 0 ] && getent group ssl-cert >/dev/null || block=$(sed 's/ -g ssl-cert / /' <<<"$block")
  mkdir -p "$d/certs" "$d/private"
  sed -e "s|~/vell-ca|$d|g" -e "s|subjectAltName=DNS:hub.example.net|subjectAltName=$san|" \
    -e "s| /etc/ssl/certs/$| $d/certs/|" -e "s| /etc/ssl/private/$| $d/private/|" <<<"$block" |
    bash -e 2>"$d/openssl.err" || { cat "$d/openssl.err" >&2; return 1; }
  ln -s certs/hub.example.net.pem "$d/hub.pem"
  ln -s private/hub.example.net.key "$d/hub.key"
}
