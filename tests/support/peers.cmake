# Real peers as CTest fixtures. A test that needs the daemon says
#   FIXTURES dockerd  ENVIRONMENT VORLUNE_TEST_DOCKER=${VORLUNE_TEST_DOCKER}
# (VORLUNE_TEST_DOCKER_UNIX=${VORLUNE_TEST_DOCKER_UNIX} for the same daemon's
# unix socket) and, to pull from the private registry, FIXTURES "dockerd;registry".
# FIXTURES dockerd_tls: a second daemon whose tcp port wants a client certificate;
#   VORLUNE_TEST_DOCKER_TLS_HOST=${VORLUNE_TEST_DOCKER_TLS_HOST}
#   VORLUNE_TEST_DOCKER_TLS_CERTS=${VORLUNE_TEST_DOCKER_TLS_CERTS} (ca.pem, cert.pem, key.pem)
# FIXTURES sshd: an sshd whose sessions get DOCKER_HOST=tcp://${VORLUNE_TEST_DOCKER}
# (so a test needing it says FIXTURES "dockerd;sshd");
#   VORLUNE_TEST_SSH_HOST=${VORLUNE_TEST_SSH_HOST}
#   VORLUNE_TEST_SSH_BIN=${VORLUNE_TEST_SSH_BIN}: a folder with an `ssh` that adds the
#   test's config and key; put it first on PATH.
# Each fixture has a smoke test, peer_<fixture>_smoke, labelled peer like its
# start and stop.
set(VORLUNE_TEST_DOCKER_PORT 23750)
set(VORLUNE_TEST_DOCKER "127.0.0.1:${VORLUNE_TEST_DOCKER_PORT}")
set(VORLUNE_TEST_REGISTRY_PORT 5000)
set(VORLUNE_TEST_REGISTRY "127.0.0.1:${VORLUNE_TEST_REGISTRY_PORT}")
set(VORLUNE_TEST_PEER_STATE /tmp/vorlune-test)
set(VORLUNE_TEST_DOCKERD_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/dockerd.sh)
set(dockerd_state ${VORLUNE_TEST_PEER_STATE}/dockerd-${VORLUNE_TEST_DOCKER_PORT})
set(VORLUNE_TEST_DOCKER_UNIX "unix://${dockerd_state}/docker.sock")
set(dockerd_tls_port 23760)
set(dockerd_tls_state ${VORLUNE_TEST_PEER_STATE}/dockerd-${dockerd_tls_port})
set(VORLUNE_TEST_DOCKER_TLS_HOST "tcp://127.0.0.1:${dockerd_tls_port}")
set(VORLUNE_TEST_DOCKER_TLS_CERTS "${dockerd_tls_state}/client")
set(sshd_port 23722)
set(sshd_state ${VORLUNE_TEST_PEER_STATE}/sshd-${sshd_port})
set(VORLUNE_TEST_SSH_HOST "ssh://root@127.0.0.1:${sshd_port}")
set(VORLUNE_TEST_SSH_BIN "${sshd_state}/bin")
set(VORLUNE_TEST_DOCKER "${VORLUNE_TEST_DOCKER}" PARENT_SCOPE)
set(VORLUNE_TEST_REGISTRY "${VORLUNE_TEST_REGISTRY}" PARENT_SCOPE)
set(VORLUNE_TEST_PEER_STATE "${VORLUNE_TEST_PEER_STATE}" PARENT_SCOPE)
set(VORLUNE_TEST_DOCKERD_SCRIPT "${VORLUNE_TEST_DOCKERD_SCRIPT}" PARENT_SCOPE)
set(VORLUNE_TEST_DOCKER_UNIX "${VORLUNE_TEST_DOCKER_UNIX}" PARENT_SCOPE)
set(VORLUNE_TEST_DOCKER_TLS_HOST "${VORLUNE_TEST_DOCKER_TLS_HOST}" PARENT_SCOPE)
set(VORLUNE_TEST_DOCKER_TLS_CERTS "${VORLUNE_TEST_DOCKER_TLS_CERTS}" PARENT_SCOPE)
set(VORLUNE_TEST_SSH_HOST "${VORLUNE_TEST_SSH_HOST}" PARENT_SCOPE)
set(VORLUNE_TEST_SSH_BIN "${VORLUNE_TEST_SSH_BIN}" PARENT_SCOPE)

set(peer_smoke ${CMAKE_CURRENT_SOURCE_DIR}/peer_smoke.sh)
add_test(NAME peer_dockerd_start
         COMMAND bash ${VORLUNE_TEST_DOCKERD_SCRIPT} up ${VORLUNE_TEST_DOCKER_PORT} ${dockerd_state})
add_test(NAME peer_dockerd_stop
         COMMAND bash ${VORLUNE_TEST_DOCKERD_SCRIPT} stop ${dockerd_state})
set_tests_properties(peer_dockerd_start PROPERTIES FIXTURES_SETUP dockerd TIMEOUT 180 LABELS peer)
set_tests_properties(peer_dockerd_stop PROPERTIES FIXTURES_CLEANUP dockerd TIMEOUT 120 LABELS peer)
add_test(NAME peer_dockerd_smoke COMMAND bash ${peer_smoke} unix)
set_tests_properties(peer_dockerd_smoke PROPERTIES
  FIXTURES_REQUIRED dockerd TIMEOUT 60 LABELS peer
  ENVIRONMENT "VORLUNE_TEST_DOCKER_UNIX=${VORLUNE_TEST_DOCKER_UNIX}")

add_test(NAME peer_dockerd_tls_start
         COMMAND bash ${VORLUNE_TEST_DOCKERD_SCRIPT} up ${dockerd_tls_port} ${dockerd_tls_state} tls)
add_test(NAME peer_dockerd_tls_stop
         COMMAND bash ${VORLUNE_TEST_DOCKERD_SCRIPT} stop ${dockerd_tls_state})
add_test(NAME peer_dockerd_tls_smoke COMMAND bash ${peer_smoke} tls)
set_tests_properties(peer_dockerd_tls_start PROPERTIES FIXTURES_SETUP dockerd_tls TIMEOUT 180 LABELS peer)
set_tests_properties(peer_dockerd_tls_stop PROPERTIES FIXTURES_CLEANUP dockerd_tls TIMEOUT 120 LABELS peer)
set_tests_properties(peer_dockerd_tls_smoke PROPERTIES
  FIXTURES_REQUIRED dockerd_tls TIMEOUT 60 LABELS peer
  ENVIRONMENT "VORLUNE_TEST_DOCKER_TLS_HOST=${VORLUNE_TEST_DOCKER_TLS_HOST};VORLUNE_TEST_DOCKER_TLS_CERTS=${VORLUNE_TEST_DOCKER_TLS_CERTS}")

add_test(NAME peer_sshd_start
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sshd.sh start
                 ${sshd_port} ${sshd_state} tcp://${VORLUNE_TEST_DOCKER})
add_test(NAME peer_sshd_stop COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sshd.sh stop ${sshd_state})
add_test(NAME peer_sshd_smoke COMMAND bash ${peer_smoke} ssh)
set_tests_properties(peer_sshd_start PROPERTIES FIXTURES_SETUP sshd TIMEOUT 60 LABELS peer)
set_tests_properties(peer_sshd_stop PROPERTIES FIXTURES_CLEANUP sshd TIMEOUT 60 LABELS peer)
set_tests_properties(peer_sshd_smoke PROPERTIES
  FIXTURES_REQUIRED "dockerd;sshd" TIMEOUT 60 LABELS peer
  ENVIRONMENT "VORLUNE_TEST_SSH_HOST=${VORLUNE_TEST_SSH_HOST};VORLUNE_TEST_SSH_BIN=${VORLUNE_TEST_SSH_BIN}")

set(registry_state ${VORLUNE_TEST_PEER_STATE}/registry-${VORLUNE_TEST_REGISTRY_PORT})
add_test(NAME peer_registry_start
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/registry.sh start
                 ${VORLUNE_TEST_REGISTRY_PORT} ${registry_state} ${VORLUNE_TEST_DOCKER_PORT})
add_test(NAME peer_registry_stop
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/registry.sh stop ${registry_state})
set_tests_properties(peer_registry_start PROPERTIES
  FIXTURES_SETUP registry FIXTURES_REQUIRED dockerd TIMEOUT 180 LABELS peer)
set_tests_properties(peer_registry_stop PROPERTIES FIXTURES_CLEANUP registry TIMEOUT 60 LABELS peer)
