# The Docker client: decoders, faults against in-process fakes, and the real
# daemon and registry started by the fixtures of tests/support/peers.cmake.
vorlune_test(docker_types_test SOURCES docker_types_test.cpp LABELS host)
vorlune_test(docker_client_fault_test SOURCES docker_client_fault_test.cpp LABELS host)
vorlune_test(docker_client_daemon_test SOURCES docker_client_daemon_test.cpp
  LABELS "host;peer"
  FIXTURES dockerd
  ENVIRONMENT "VORLUNE_TEST_DOCKERD_SCRIPT=${VORLUNE_TEST_DOCKERD_SCRIPT};VORLUNE_TEST_PEER_STATE=${VORLUNE_TEST_PEER_STATE}")
vorlune_test(docker_client_pull_test SOURCES docker_client_pull_test.cpp
  LABELS "host;peer"
  FIXTURES "dockerd;registry")
# Both pull the registry's images and remove them first.
set_tests_properties(docker_client_pull_test PROPERTIES RESOURCE_LOCK registry_images)
vorlune_test(docker_endpoint_test SOURCES docker_endpoint_test.cpp LABELS host)
vorlune_test(docker_client_localhost_test SOURCES docker_client_localhost_test.cpp LABELS host)
vorlune_test(docker_client_transport_test SOURCES docker_client_transport_test.cpp
  LABELS "host;peer"
  FIXTURES "dockerd;registry;dockerd_tls;dockerd_new;sshd")
set_tests_properties(docker_client_transport_test PROPERTIES RESOURCE_LOCK registry_images)
