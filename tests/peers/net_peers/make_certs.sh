#!/bin/sh
# Test certificates for the TLS and HTTPS-proxy peers, made with openssl into OUTDIR:
#   ca.pem/ca.key           test CA
#   leaf.pem/leaf.key       EC leaf for localhost and 127.0.0.1, issued by the test CA
#   rsa.pem/rsa.key         RSA leaf, same names, issued by the test CA (legacy servers)
#   self.pem/self.key       self-signed, localhost and 127.0.0.1
#   wrong.pem/wrong.key     issued by the test CA for wrong.example only
#   expired.pem/expired.key issued by the test CA, valid only in January 2020
#   other-ca.pem/other-ca.key  a second, unrelated test CA
#   other.pem/other.key     EC leaf for localhost and 127.0.0.1, issued by the second CA
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ec ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 3650 -subj "/CN=Trov Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

cat >leaf.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
sed 's/^subjectAltName=.*/subjectAltName=DNS:wrong.example/' leaf.ext >wrong.ext

issue() {  # name keyfile extfile
  openssl req -new -key "$2" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
    -extfile "$3" -out "$1.pem" 2>/dev/null
}
ec leaf.key && issue leaf leaf.key leaf.ext
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
issue rsa rsa.key leaf.ext
ec wrong.key && issue wrong wrong.key wrong.ext

ec self.key
openssl req -x509 -new -key self.key -out self.pem -days 825 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -addext "basicConstraints=CA:FALSE"

# An expired leaf needs explicit dates, which only "openssl ca" takes.
mkdir -p ca_db
: >ca_db/index.txt
echo 1000 >ca_db/serial
cat >ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = ca_db/index.txt
serial = ca_db/serial
new_certs_dir = ca_db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = leaf_ext
[any]
commonName = supplied
[leaf_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
CNF
ec expired.key
openssl req -new -key expired.key -out expired.csr -subj "/CN=expired" 2>/dev/null
openssl ca -batch -config ca.cnf -in expired.csr -out expired.pem -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z 2>/dev/null

ec other-ca.key
openssl req -x509 -new -key other-ca.key -out other-ca.pem -days 3650 -subj "/CN=Trov Other CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
ec other.key
openssl req -new -key other.key -out other.csr -subj "/CN=other" 2>/dev/null
openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -days 825 \
  -extfile leaf.ext -out other.pem 2>/dev/null
echo ok
