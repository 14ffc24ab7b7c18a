# The configurations bench/run gives the relays it compares the service with, one
# function each, printing the file to stdout. docs/performance.md shows them as
# bench/configs prints them; a test keeps the two the same.

# nginx_conf DIR LISTEN UPSTREAM [LISTEN OPTIONS]: nginx's stream module, one worker
# per core, as a blind TCP relay. Run as `nginx -p DIR -c DIR/nginx.conf`.
nginx_conf() {
  local dir=$1 listen=$2 upstream=$3 opts=${4:-}
  cat <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
worker_rlimit_nofile 20000;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log crit;
events { worker_connections 20000; }
stream {
    server {
        listen $listen${opts:+ $opts};
        proxy_pass $upstream;
    }
}
EOF
}

# haproxy_cfg LISTEN UPSTREAM THREADS: HAProxy in tcp mode as its configuration manual
# advises for many short connections on many cores: a thread per core, a listener per
# thread (as nginx's reuseport), answers spliced (splice-auto's heuristics left the
# 256 MiB answers copied, at 0.6x the rate; the small ones cost the same either way),
# room for the stalled-client scenario's 5,000 connections and the load beside them
# (each takes two descriptors, a spliced one two more, within a limit of 20,000), no
# logging. Run as `haproxy -db -f FILE`.
haproxy_cfg() {
  local listen=$1 upstream=$2 threads=$3
  cat <<EOF
global
    nbthread $threads
    maxconn 6000
defaults
    mode tcp
    maxconn 6000
    option splice-response
    option tcp-smart-connect
    timeout connect 5s
    timeout client 60s
    timeout server 60s
listen relay
    bind $listen shards by-thread
    balance first
    server upstream $upstream
EOF
}
