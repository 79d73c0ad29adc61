# The transport's test CA (CA, "stream.quorvel.test" leaf, unrelated CA), plus a
# leaf for the same name that may only authenticate clients.
include(${SOURCE_DIR}/runtime/transport/testing/make_test_ca.cmake)
file(WRITE ${OUT}/client-only.ext "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:stream.quorvel.test\n")
run(req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client-only.key -out client-only.csr -subj "/CN=stream.quorvel.test")
run(x509 -req -in client-only.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client-only.pem -days 2 -extfile client-only.ext)
