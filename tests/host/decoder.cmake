# The incremental image list decoder against the whole-body one.
vorlune_test(image_list_decoder_test SOURCES image_list_decoder_test.cpp LABELS host)
target_compile_definitions(image_list_decoder_test PRIVATE
  VORLUNE_IMAGE_LIST_CORPUS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/image_list")
