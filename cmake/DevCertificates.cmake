# A local certificate authority and a server certificate for localhost, made with the openssl tool
# at configure time. Tests and the substitute service serve with the server certificate; the
# client trusts the CA through its settings. No private key is ever committed.
set(QUARLO_CERT_DIR ${CMAKE_BINARY_DIR}/certs)
if(QUARLO_DEV_CERTIFICATES AND NOT EXISTS ${QUARLO_CERT_DIR}/server.pem)
  find_program(OPENSSL_TOOL openssl REQUIRED)
  file(MAKE_DIRECTORY ${QUARLO_CERT_DIR})
  file(WRITE ${QUARLO_CERT_DIR}/server.ext
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1,IP:::1\n")
  set(_openssl_steps
    "req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=Quarlo-Local-CA -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
    "req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext -out server.pem")
  foreach(_step IN LISTS _openssl_steps)
    separate_arguments(_args UNIX_COMMAND "${_step}")
    execute_process(COMMAND ${OPENSSL_TOOL} ${_args} WORKING_DIRECTORY ${QUARLO_CERT_DIR}
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl ${_step} failed: ${_err}")
    endif()
  endforeach()
endif()
