# Real peers as CTest fixtures, each started and stopped by the test run itself.
# A test names the fixtures it needs and takes their addresses into its
# ENVIRONMENT, for example
#   FIXTURES dockerd  ENVIRONMENT VORLUNE_TEST_DOCKER=${VORLUNE_TEST_DOCKER}
#
# dockerd      the test daemon (dockerd 20.10, seeded by dockerd.sh)
#                VORLUNE_TEST_DOCKER        127.0.0.1:23750
#                VORLUNE_TEST_DOCKER_UNIX   unix://.../docker.sock, the same daemon
# registry     a private registry holding vorlune/layers:v1 and :v2 (needs dockerd)
#                VORLUNE_TEST_REGISTRY      127.0.0.1:5000
# dockerd_tls  a second daemon, seeded the same, whose tcp port wants a client
#              certificate of a throwaway CA
#                VORLUNE_TEST_DOCKER_TLS_HOST   tcp://127.0.0.1:23760
#                VORLUNE_TEST_DOCKER_TLS_CERTS  folder with ca.pem, cert.pem, key.pem
# dockerd_new  Debian trixie's engine (26, API 1.45) refusing API versions below
#              1.44, holding vorlune-seed:latest and the empty vorlune-empty:latest
#                VORLUNE_TEST_DOCKER_NEW      unix://.../docker.sock
#                VORLUNE_TEST_DOCKER_NEW_TCP  tcp://127.0.0.1:23780
# sshd         an sshd whose sessions get DOCKER_HOST=tcp://${VORLUNE_TEST_DOCKER}
#              (a test of ssh:// needs FIXTURES "dockerd;sshd")
#                VORLUNE_TEST_SSH_HOST  ssh://root@127.0.0.1:23722
#                VORLUNE_TEST_SSH_BIN   folder with an `ssh` adding the test's config,
#                                       key and known hosts: put it first on PATH
#
# Each fixture but the registry has a smoke test, peer_<fixture>_smoke
# (peer_smoke.sh), checking it with curl and the docker CLI. All are labelled peer.
set(VORLUNE_TEST_PEER_STATE /tmp/vorlune-test)
set(VORLUNE_TEST_DOCKERD_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/dockerd.sh)

set(VORLUNE_TEST_DOCKER_PORT 23750)
set(dockerd_state ${VORLUNE_TEST_PEER_STATE}/dockerd-${VORLUNE_TEST_DOCKER_PORT})
set(VORLUNE_TEST_DOCKER "127.0.0.1:${VORLUNE_TEST_DOCKER_PORT}")
set(VORLUNE_TEST_DOCKER_UNIX "unix://${dockerd_state}/docker.sock")

set(VORLUNE_TEST_REGISTRY_PORT 5000)
set(registry_state ${VORLUNE_TEST_PEER_STATE}/registry-${VORLUNE_TEST_REGISTRY_PORT})
set(VORLUNE_TEST_REGISTRY "127.0.0.1:${VORLUNE_TEST_REGISTRY_PORT}")

set(dockerd_tls_port 23760)
set(dockerd_tls_state ${VORLUNE_TEST_PEER_STATE}/dockerd-${dockerd_tls_port})
set(VORLUNE_TEST_DOCKER_TLS_HOST "tcp://127.0.0.1:${dockerd_tls_port}")
set(VORLUNE_TEST_DOCKER_TLS_CERTS "${dockerd_tls_state}/client")

set(dockerd_new_port 23780)
set(dockerd_new_state ${VORLUNE_TEST_PEER_STATE}/dockerd-${dockerd_new_port})
set(VORLUNE_TEST_DOCKER_NEW "unix://${dockerd_new_state}/docker.sock")
set(VORLUNE_TEST_DOCKER_NEW_TCP "tcp://127.0.0.1:${dockerd_new_port}")

set(sshd_port 23722)
set(sshd_state ${VORLUNE_TEST_PEER_STATE}/sshd-${sshd_port})
set(VORLUNE_TEST_SSH_HOST "ssh://root@127.0.0.1:${sshd_port}")
set(VORLUNE_TEST_SSH_BIN "${sshd_state}/bin")

foreach(var VORLUNE_TEST_PEER_STATE VORLUNE_TEST_DOCKERD_SCRIPT VORLUNE_TEST_DOCKER VORLUNE_TEST_DOCKER_UNIX
            VORLUNE_TEST_REGISTRY VORLUNE_TEST_DOCKER_TLS_HOST VORLUNE_TEST_DOCKER_TLS_CERTS
            VORLUNE_TEST_DOCKER_NEW VORLUNE_TEST_DOCKER_NEW_TCP VORLUNE_TEST_SSH_HOST VORLUNE_TEST_SSH_BIN)
  set(${var} "${${var}}" PARENT_SCOPE)
endforeach()

# vorlune_peer(FIXTURE START cmd... STOP cmd... [START_TIMEOUT s] [STOP_TIMEOUT s]
#              [REQUIRES fixtures...] [SMOKE mode SMOKE_REQUIRES fixtures... SMOKE_ENV vars...])
function(vorlune_peer fixture)
  cmake_parse_arguments(P "" "START_TIMEOUT;STOP_TIMEOUT;SMOKE" "START;STOP;REQUIRES;SMOKE_REQUIRES;SMOKE_ENV" ${ARGN})
  if(NOT P_START_TIMEOUT)
    set(P_START_TIMEOUT 180)
  endif()
  if(NOT P_STOP_TIMEOUT)
    set(P_STOP_TIMEOUT 120)
  endif()
  add_test(NAME peer_${fixture}_start COMMAND ${P_START})
  add_test(NAME peer_${fixture}_stop COMMAND ${P_STOP})
  set_tests_properties(peer_${fixture}_start PROPERTIES
    FIXTURES_SETUP ${fixture} TIMEOUT ${P_START_TIMEOUT} LABELS peer)
  if(P_REQUIRES)
    set_tests_properties(peer_${fixture}_start PROPERTIES FIXTURES_REQUIRED "${P_REQUIRES}")
  endif()
  set_tests_properties(peer_${fixture}_stop PROPERTIES
    FIXTURES_CLEANUP ${fixture} TIMEOUT ${P_STOP_TIMEOUT} LABELS peer)
  if(P_SMOKE)
    add_test(NAME peer_${fixture}_smoke COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/peer_smoke.sh ${P_SMOKE})
    set_tests_properties(peer_${fixture}_smoke PROPERTIES
      FIXTURES_REQUIRED "${fixture};${P_SMOKE_REQUIRES}" TIMEOUT 60 LABELS peer
      ENVIRONMENT "${P_SMOKE_ENV}")
  endif()
endfunction()

set(dockerd ${VORLUNE_TEST_DOCKERD_SCRIPT})
set(support ${CMAKE_CURRENT_SOURCE_DIR})

vorlune_peer(dockerd
  START bash ${dockerd} up ${VORLUNE_TEST_DOCKER_PORT} ${dockerd_state}
  STOP bash ${dockerd} stop ${dockerd_state}
  SMOKE unix SMOKE_ENV VORLUNE_TEST_DOCKER_UNIX=${VORLUNE_TEST_DOCKER_UNIX})

vorlune_peer(registry
  START bash ${support}/registry.sh start ${VORLUNE_TEST_REGISTRY_PORT} ${registry_state} ${VORLUNE_TEST_DOCKER_PORT}
  STOP bash ${support}/registry.sh stop ${registry_state}
  REQUIRES dockerd STOP_TIMEOUT 60)

vorlune_peer(dockerd_tls
  START bash ${dockerd} up ${dockerd_tls_port} ${dockerd_tls_state} tls
  STOP bash ${dockerd} stop ${dockerd_tls_state}
  SMOKE tls SMOKE_ENV VORLUNE_TEST_DOCKER_TLS_HOST=${VORLUNE_TEST_DOCKER_TLS_HOST}
                      VORLUNE_TEST_DOCKER_TLS_CERTS=${VORLUNE_TEST_DOCKER_TLS_CERTS})

# The first start builds the trixie root filesystem (about 10 minutes); later ones reuse it.
vorlune_peer(dockerd_new
  START bash ${support}/dockerd_new.sh start ${dockerd_new_port} ${dockerd_new_state}
  STOP bash ${support}/dockerd_new.sh stop ${dockerd_new_state}
  START_TIMEOUT 1800
  SMOKE new SMOKE_ENV VORLUNE_TEST_DOCKER_NEW=${VORLUNE_TEST_DOCKER_NEW}
                      VORLUNE_TEST_DOCKER_NEW_TCP=${VORLUNE_TEST_DOCKER_NEW_TCP})

vorlune_peer(sshd
  START bash ${support}/sshd.sh start ${sshd_port} ${sshd_state} tcp://${VORLUNE_TEST_DOCKER}
  STOP bash ${support}/sshd.sh stop ${sshd_state}
  STOP_TIMEOUT 60 START_TIMEOUT 60
  SMOKE ssh SMOKE_REQUIRES dockerd
  SMOKE_ENV VORLUNE_TEST_SSH_HOST=${VORLUNE_TEST_SSH_HOST} VORLUNE_TEST_SSH_BIN=${VORLUNE_TEST_SSH_BIN})
