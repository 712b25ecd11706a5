# nginx for the shell tests, configured with the server block users get in docs/nginx.conf.
#   hub_certs DIR SAN                        a CA (DIR/ca.pem) and the hub's certificate signed by
#                                            it (DIR/hub.pem, DIR/hub.key) for subjectAltName SAN
#   nginx_conf DIR LISTEN CERT KEY HUBPORT   writes DIR/nginx.conf (and DIR/logs, DIR/tmp)
#   nginx_start DIR [netns]                  runs it in the foreground, in the background; pid in DIR/pid
nginx_conf() {
  local dir=$1 listen=$2 cert=$3 key=$4 hubport=$5
  local docs
  docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)/nginx.conf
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
    sed -e "s|listen 443 ssl;|listen $listen ssl;|" \
        -e "s|/etc/ssl/certs/hub.example.net.pem|$cert|" \
        -e "s|/etc/ssl/private/hub.example.net.key|$key|" \
        -e "s|127.0.0.1:8086|127.0.0.1:$hubport|" "$docs"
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

hub_certs() {
  local d=$1 san=$2
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vell-ducto test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=hub" -keyout "$d/hub.key" -out "$d/hub.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" > "$d/ext"
  openssl x509 -req -in "$d/hub.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext" -out "$d/hub.pem" 2>/dev/null
}
