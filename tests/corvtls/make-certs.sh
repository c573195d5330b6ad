#!/bin/sh
# Makes the certificates the corvtls tests use, with openssl, into the folder given: a CA, a
# server certificate for localhost and 127.0.0.1 signed by it, the server's PFX (password
# "corvtls-test"), the server key as PKCS #1 DER, and a second key that belongs to no
# certificate. Every test program imports the same server key, so tests running at once
# never put different keys into the key container imports share.
set -e
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=corvtls test CA" -addext basicConstraints=critical,CA:TRUE
q openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >server.ext
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 30 -extfile server.ext
q openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem -name corvtls \
    -passout pass:corvtls-test -out server.pfx
q openssl rsa -in server.key -traditional -outform DER -out server-key.der
q openssl genrsa -out other.key 2048
q openssl rsa -in other.key -traditional -outform DER -out other-key.der
touch ready
