# Windows dependencies for the mingw-w64 cross build (cmake/mingw-w64.cmake):
# Dear ImGui, GLFW and GoogleTest from the prefix scripts/windows-deps.sh
# builds, OpenSSL from the one `scripts/windows-deps.sh openssl` builds, Boost
# as headers only from the build machine.
set(VORLUNE_WIN_DEPS "" CACHE PATH "Prefix made by scripts/windows-deps.sh")
if(NOT EXISTS "${VORLUNE_WIN_DEPS}/.complete")
  message(FATAL_ERROR "VORLUNE_WIN_DEPS must name a prefix made by scripts/windows-deps.sh")
endif()
set(VORLUNE_WIN_OPENSSL "" CACHE PATH "Prefix made by scripts/windows-deps.sh openssl")
if(NOT EXISTS "${VORLUNE_WIN_OPENSSL}/.complete")
  message(FATAL_ERROR "VORLUNE_WIN_OPENSSL must name a prefix made by scripts/windows-deps.sh openssl")
endif()
set(VORLUNE_BOOST_INCLUDE /usr/include CACHE PATH "Where boost/ lives")

# Only boost/ from the build machine's include directory, nothing else of it.
set(boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_only})
file(CREATE_LINK ${VORLUNE_BOOST_INCLUDE}/boost ${boost_only}/boost SYMBOLIC)

add_library(vorlune_boost_headers INTERFACE)
target_include_directories(vorlune_boost_headers SYSTEM INTERFACE ${boost_only})
target_compile_definitions(vorlune_boost_headers INTERFACE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ALL_NO_LIB)
target_link_libraries(vorlune_boost_headers INTERFACE ws2_32 mswsock bcrypt)
# Boost.Asio's and Boost.Beast's headers are big; -Wa,-mbig-obj for the object format's section limit.
target_compile_options(vorlune_boost_headers INTERFACE -Wa,-mbig-obj)

add_library(imgui_lib INTERFACE)
target_include_directories(imgui_lib SYSTEM INTERFACE ${VORLUNE_WIN_DEPS}/include/imgui ${VORLUNE_WIN_DEPS}/include)
target_link_libraries(imgui_lib INTERFACE
  ${VORLUNE_WIN_DEPS}/lib/libimgui.a ${VORLUNE_WIN_DEPS}/lib/libglfw3.a opengl32 gdi32 user32 shell32)

# TLS to the Docker daemon; the sign-in's HTTPS stays on WinHTTP.
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${VORLUNE_WIN_OPENSSL}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${VORLUNE_WIN_OPENSSL}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32;gdi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${VORLUNE_WIN_OPENSSL}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(vorlune_system_deps INTERFACE)
target_link_libraries(vorlune_system_deps INTERFACE vorlune_boost_headers OpenSSL::SSL winhttp crypt32)

# Boost.JSON and Boost.URL compiled into the program from their header-only sources.
add_library(vorlune_boost_sources STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_sources.cpp)
target_link_libraries(vorlune_boost_sources PUBLIC vorlune_boost_headers)
target_link_libraries(vorlune_system_deps INTERFACE vorlune_boost_sources)

add_library(GTest::gtest STATIC IMPORTED)
set_target_properties(GTest::gtest PROPERTIES IMPORTED_LOCATION ${VORLUNE_WIN_DEPS}/lib/libgtest.a
  INTERFACE_INCLUDE_DIRECTORIES ${VORLUNE_WIN_DEPS}/include)
add_library(GTest::gmock STATIC IMPORTED)
set_target_properties(GTest::gmock PROPERTIES IMPORTED_LOCATION ${VORLUNE_WIN_DEPS}/lib/libgmock.a
  INTERFACE_LINK_LIBRARIES GTest::gtest)
add_library(GTest::gtest_main STATIC IMPORTED)
set_target_properties(GTest::gtest_main PROPERTIES IMPORTED_LOCATION ${VORLUNE_WIN_DEPS}/lib/libgtest_main.a
  INTERFACE_LINK_LIBRARIES GTest::gtest)
