# The application behind the service in the web-server tests: it answers with the CGI
# variables it received, in the order they came, then the length and SHA-256 of the
# body it read.
import hashlib


def application(environ, start_response):
    body = environ["wsgi.input"].read()
    lines = []
    for name, value in environ.items():
        if name.startswith("wsgi.") or name.startswith("uwsgi.") or not isinstance(value, str):
            continue
        lines.append("%s=%s" % (name, value))
    lines.append("body_length=%d" % len(body))
    lines.append("body_sha256=%s" % hashlib.sha256(body).hexdigest())
    out = ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape")
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(out)))])
    return [out]
