# Real peers as CTest fixtures, each started and stopped by the test run itself.
# Each start takes a free port (trying another when it loses a race for it) and
# writes its addresses to ${VORLUNE_TEST_PEER_STATE}/<fixture>/env, KEY=VALUE a
# line. A test names the fixtures it needs, for example
#   FIXTURES dockerd
# and runs through with_peers.sh, which exports those files' lines when the test
# starts (and fails it when one is missing). Two build folders' runs on one
# machine thus never share a port.
#
# dockerd      the test daemon (dockerd 20.10, seeded by dockerd.sh)
#                VORLUNE_TEST_DOCKER        127.0.0.1:<port>
#                VORLUNE_TEST_DOCKER_UNIX   unix://.../docker.sock, the same daemon
#                VORLUNE_TEST_DOCKER_STATE  its state folder (for dockerd.sh restart)
# registry     a private registry holding vorlune/layers:v1 and :v2 (needs dockerd)
#                VORLUNE_TEST_REGISTRY      127.0.0.1:<port>
# dockerd_tls  a second daemon, seeded the same, whose tcp port wants a client
#              certificate of a throwaway CA
#                VORLUNE_TEST_DOCKER_TLS_HOST   tcp://127.0.0.1:<port>
#                VORLUNE_TEST_DOCKER_TLS_CERTS  folder with ca.pem, cert.pem, key.pem
# dockerd_bridge  a daemon seeded as dockerd whose containers' default network
#              is a bridge of its own (unique name and subnet), ports published
#              through the userland proxy
#                VORLUNE_TEST_DOCKER_BRIDGE  127.0.0.1:<port>
# dockerd_new  Debian trixie's engine (26, API 1.45) refusing API versions below
#              1.44, holding vorlune-seed:latest and the empty vorlune-empty:latest
#                VORLUNE_TEST_DOCKER_NEW      unix://.../docker.sock
#                VORLUNE_TEST_DOCKER_NEW_TCP  tcp://127.0.0.1:<port>
# sshd         an sshd whose sessions get DOCKER_HOST=tcp://${VORLUNE_TEST_DOCKER}
#              (a test of ssh:// needs FIXTURES "dockerd;sshd")
#                VORLUNE_TEST_SSH_HOST  ssh://root@127.0.0.1:<port>
#                VORLUNE_TEST_SSH_BIN   folder with an `ssh` adding the test's config,
#                                       key and known hosts: put it first on PATH
#
# search_index an image index's v1 search API (search_index.py) answering the
#              engine's searches of "127.0.0.1:<port>/TEXT"
#                VORLUNE_TEST_INDEX      127.0.0.1:<port>
#                VORLUNE_TEST_INDEX_LOG  the requests it got, one a line
# registry_many   Debian's docker-registry, plain HTTP, 250 repositories seeded
#              through its API with curl (registry_seeded.sh)
#                VORLUNE_TEST_REGISTRY_MANY     127.0.0.1:<port>
# registry_token  the same with `auth: token`, 32 repositories, and its token
#              service (token_service.py) on plain HTTP
#                VORLUNE_TEST_REGISTRY_TOKEN    127.0.0.1:<port>
#                VORLUNE_TEST_TOKEN_SERVICE     127.0.0.1:<port>
# registry_tls  the same over HTTPS (a throwaway CA), its token service too
#                VORLUNE_TEST_REGISTRY_TLS        127.0.0.1:<port>
#                VORLUNE_TEST_REGISTRY_TLS_CERTS  a certs.d folder trusting its CA
#                VORLUNE_TEST_REGISTRY_TLS_CA     the CA's certificate
#                VORLUNE_TEST_TLS_TOKEN_SERVICE   localhost:<port>
# registry_script  a scripted registry (registry_script.py): tag pages, Links,
#              redirects, challenges and broken answers; another host; HTTPS;
#              a CONNECT proxy (the variables: registry_script.sh)
#
# ${VORLUNE_TEST_PEER_STATE} is a link to a short folder under /tmp, made by the
# first start (peer_lib.sh's state_dir): unix socket paths stay short.
#
# Each fixture but the registry and the search index has a smoke test,
# peer_<fixture>_smoke (peer_smoke.sh), checking it with curl and the docker
# CLI. All are labelled peer.
# Each fixture but the registries has a smoke test, peer_<fixture>_smoke
# (peer_smoke.sh), checking it with curl and the docker CLI. All are labelled peer.
set(VORLUNE_TEST_PEER_STATE ${CMAKE_BINARY_DIR}/peers)
set(VORLUNE_TEST_DOCKERD_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/dockerd.sh)
set(VORLUNE_TEST_WITH_PEERS ${CMAKE_CURRENT_SOURCE_DIR}/with_peers.sh)
set(VORLUNE_TEST_IN_NETNS ${CMAKE_CURRENT_SOURCE_DIR}/in_netns.sh)

foreach(var VORLUNE_TEST_PEER_STATE VORLUNE_TEST_DOCKERD_SCRIPT VORLUNE_TEST_WITH_PEERS VORLUNE_TEST_IN_NETNS)
  set(${var} "${${var}}" PARENT_SCOPE)
endforeach()

# The command that runs COMMAND... with the addresses of FIXTURES (a list).
function(vorlune_with_peers out fixtures)
  string(REPLACE ";" "," fixtures "${fixtures}")
  set(${out} bash ${VORLUNE_TEST_WITH_PEERS} ${VORLUNE_TEST_PEER_STATE} ${fixtures} ${ARGN} PARENT_SCOPE)
endfunction()

# vorlune_peer(FIXTURE START cmd... STOP cmd... [START_TIMEOUT s] [STOP_TIMEOUT s]
#              [REQUIRES fixtures...] [SMOKE mode SMOKE_REQUIRES fixtures...] [LABELS labels...])
# Its tests are labelled peer and LABELS.
function(vorlune_peer fixture)
  cmake_parse_arguments(P "" "START_TIMEOUT;STOP_TIMEOUT;SMOKE" "START;STOP;REQUIRES;SMOKE_REQUIRES;LABELS" ${ARGN})
  set(labels peer ${P_LABELS})
  if(NOT P_START_TIMEOUT)
    set(P_START_TIMEOUT 180)
  endif()
  if(NOT P_STOP_TIMEOUT)
    set(P_STOP_TIMEOUT 120)
  endif()
  add_test(NAME peer_${fixture}_start COMMAND ${P_START})
  add_test(NAME peer_${fixture}_stop COMMAND ${P_STOP})
  set_tests_properties(peer_${fixture}_start PROPERTIES
    FIXTURES_SETUP ${fixture} TIMEOUT ${P_START_TIMEOUT} LABELS "${labels}")
  if(P_REQUIRES)
    set_tests_properties(peer_${fixture}_start PROPERTIES FIXTURES_REQUIRED "${P_REQUIRES}")
  endif()
  set_tests_properties(peer_${fixture}_stop PROPERTIES
    FIXTURES_CLEANUP ${fixture} TIMEOUT ${P_STOP_TIMEOUT} LABELS "${labels}")
  if(P_SMOKE)
    vorlune_with_peers(smoke "${fixture};${P_SMOKE_REQUIRES}" bash ${CMAKE_CURRENT_SOURCE_DIR}/peer_smoke.sh ${P_SMOKE})
    add_test(NAME peer_${fixture}_smoke COMMAND ${smoke})
    set_tests_properties(peer_${fixture}_smoke PROPERTIES
      FIXTURES_REQUIRED "${fixture};${P_SMOKE_REQUIRES}" TIMEOUT 60 LABELS "${labels}")
  endif()
endfunction()

set(dockerd ${VORLUNE_TEST_DOCKERD_SCRIPT})
set(support ${CMAKE_CURRENT_SOURCE_DIR})
set(peers ${VORLUNE_TEST_PEER_STATE})

# Port 0: each start takes a free port.
vorlune_peer(dockerd
  START bash ${dockerd} up 0 ${peers}/dockerd
  STOP bash ${dockerd} stop ${peers}/dockerd
  SMOKE unix)

vorlune_peer(registry
  START bash ${support}/registry.sh start 0 ${peers}/registry ${peers}/dockerd
  STOP bash ${support}/registry.sh stop ${peers}/registry
  REQUIRES dockerd STOP_TIMEOUT 60)

vorlune_peer(dockerd_tls
  START bash ${dockerd} up 0 ${peers}/dockerd_tls tls
  STOP bash ${dockerd} stop ${peers}/dockerd_tls
  SMOKE tls)

# Containers with a network: their published ports answer through docker-proxy.
vorlune_peer(dockerd_bridge
  START bash ${support}/dockerd_bridge.sh start 0 ${peers}/dockerd_bridge
  STOP bash ${support}/dockerd_bridge.sh stop ${peers}/dockerd_bridge)

# The first start builds the trixie root filesystem (about 10 minutes); later ones
# reuse it. Every test that needs it is labelled trixie, so the quick loop can leave it out.
vorlune_peer(dockerd_new
  START bash ${support}/dockerd_new.sh start 0 ${peers}/dockerd_new
  STOP bash ${support}/dockerd_new.sh stop ${peers}/dockerd_new
  START_TIMEOUT 1800
  SMOKE new LABELS trixie)

vorlune_peer(sshd
  START bash ${support}/sshd.sh start 0 ${peers}/sshd ${peers}/dockerd
  STOP bash ${support}/sshd.sh stop ${peers}/sshd
  REQUIRES dockerd STOP_TIMEOUT 60 START_TIMEOUT 60
  SMOKE ssh SMOKE_REQUIRES dockerd)

vorlune_peer(search_index
  START bash ${support}/search_index.sh start 0 ${peers}/search_index
  STOP bash ${support}/search_index.sh stop ${peers}/search_index
  START_TIMEOUT 60 STOP_TIMEOUT 30)

# Registries for the registry client, seeded with curl: no daemon needed.
foreach(mode many token tls)
  vorlune_peer(registry_${mode}
    START bash ${support}/registry_seeded.sh start ${mode} 0 ${peers}/registry_${mode}
    STOP bash ${support}/registry_seeded.sh stop ${peers}/registry_${mode}
    START_TIMEOUT 120 STOP_TIMEOUT 60)
endforeach()
vorlune_peer(registry_script
  START bash ${support}/registry_script.sh start ${peers}/registry_script
  STOP bash ${support}/registry_script.sh stop ${peers}/registry_script
  START_TIMEOUT 60 STOP_TIMEOUT 30)

# The ports and address files themselves: the retry on a port taken before the
# listen, two build folders at once, with_peers.sh.
add_test(NAME peer_ports_test COMMAND bash ${support}/ports_test.sh)
set_tests_properties(peer_ports_test PROPERTIES TIMEOUT 120 LABELS peer)
