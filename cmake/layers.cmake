# The program's layers, one library each, from the bottom up. A layer's code
# sees its own folders and those of the layers it links, nothing else: each
# library's include root holds links to its folders only, so an include of a
# layer above or beside fails to compile (tests/layers checks it).
#
#   vorlune_text       text/                       escaping for terminals, wide text
#   vorlune_net        net/                        name resolution that a deadline can abandon, the system's CAs
#   vorlune_registry   registry/                   image registries' HTTP API (links vorlune_net, not the Docker client)
#   vorlune_docker     process/ docker/            child processes and the browser; the Docker Engine API client
#   vorlune_tasks      messages/ daemon/ images/ containers/ signin/
#                      messages, channels, runtime and output lines; the bootstrap,
#                      lists, events and keep-alive; pulls and runs; container
#                      actions and logs; sign-in
#   vorlune_interface  shell/ ui/                  the window and platform; the app and its pages
#
# The includer defines, before including this file:
#   vorlune_system_deps  an INTERFACE target with Boost (headers, JSON, URL),
#                        OpenSSL and threads: the system's libraries, or Boost
#                        compiled from source for the fuzz build
#   imgui_lib            Dear ImGui with GLFW and OpenGL (only when VORLUNE_INTERFACE)
# and may set VORLUNE_INTERFACE to OFF to make every layer but the interface.
include_guard(GLOBAL)

set(vorlune_src ${CMAKE_CURRENT_LIST_DIR}/../src)
cmake_path(NORMAL_PATH vorlune_src)
if(NOT DEFINED VORLUNE_INTERFACE)
  set(VORLUNE_INTERFACE ON)
endif()

# The include root of TARGET: a folder of links named after FOLDERS, made anew
# so that no link to a folder since renamed stays in it. TARGET becomes a layer
# of the table below.
function(vorlune_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    file(CREATE_LINK ${vorlune_src}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
  set_property(TARGET ${target} PROPERTY VORLUNE_FOLDERS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VORLUNE_LAYERS ${target})
endfunction()

# Writes ${CMAKE_BINARY_DIR}/layers.txt, the table tests/layers/layers_test.sh
# checks the sources against: for each layer, from the bottom up, lines of
#   layer NAME      its library
#   folder F        a folder of src/ it holds
#   root DIR        its include root
#   links NAME      a layer whose include root it is compiled with
#   include DIR     another include directory it is compiled with
#   define D        a definition it is compiled with
# read from the targets when the build is generated, so they are what its
# sources are compiled with (the compiler's own include directories left out).
function(vorlune_write_layer_table)
  get_property(layers GLOBAL PROPERTY VORLUNE_LAYERS)
  set(known ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  foreach(layer ${layers})
    list(APPEND known ${CMAKE_BINARY_DIR}/include/${layer})
  endforeach()
  list(TRANSFORM known REPLACE "([][+.*?()^$|\\])" "\\\\\\1")
  list(JOIN known "|" known)
  set(table "")
  foreach(layer ${layers})
    set(dirs "$<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>")
    set(others "$<FILTER:${dirs},EXCLUDE,^(${known})$>")
    set(defines "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${layer},COMPILE_DEFINITIONS>>")
    string(APPEND table "layer ${layer}\n")
    get_target_property(folders ${layer} VORLUNE_FOLDERS)
    foreach(folder ${folders})
      string(APPEND table "folder ${folder}\n")
    endforeach()
    string(APPEND table "root ${CMAKE_BINARY_DIR}/include/${layer}\n")
    foreach(other ${layers})
      if(NOT other STREQUAL layer)
        string(APPEND table "$<$<IN_LIST:${CMAKE_BINARY_DIR}/include/${other},${dirs}>:links ${other}\n>")
      endif()
    endforeach()
    string(APPEND table "$<$<BOOL:${others}>:include $<JOIN:${others},\ninclude >\n>")
    string(APPEND table "$<$<BOOL:${defines}>:define $<JOIN:${defines},\ndefine >\n>")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${table}")
endfunction()

# Sources of FOLDER/, given relative to it.
function(vorlune_sources target folder)
  list(TRANSFORM ARGN PREPEND ${vorlune_src}/${folder}/)
  target_sources(${target} PRIVATE ${ARGN})
endfunction()

add_library(vorlune_text STATIC)
vorlune_include_root(vorlune_text text)
vorlune_sources(vorlune_text text escape.cpp)

add_library(vorlune_net STATIC)
vorlune_include_root(vorlune_net net)
target_compile_definitions(vorlune_net PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vorlune_net PUBLIC vorlune_text vorlune_system_deps)
vorlune_sources(vorlune_net net resolve.cpp system_roots.cpp)

add_library(vorlune_registry STATIC)
vorlune_include_root(vorlune_registry registry)
target_compile_definitions(vorlune_registry PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vorlune_registry PUBLIC vorlune_net)
vorlune_sources(vorlune_registry registry answer.cpp)
vorlune_sources(vorlune_registry registry reference.cpp)
vorlune_sources(vorlune_registry registry proxy.cpp headers.cpp tokens.cpp status.cpp http.cpp listing.cpp)
vorlune_sources(vorlune_registry registry manifest.cpp card.cpp)

add_library(vorlune_docker STATIC)
vorlune_include_root(vorlune_docker process docker)
target_compile_definitions(vorlune_docker PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vorlune_docker PUBLIC vorlune_net)
vorlune_sources(vorlune_docker docker
  types.cpp encoding.cpp endpoint.cpp pool.cpp transport.cpp transport_tls.cpp exchange.cpp version.cpp
  line_stream.cpp pull.cpp client.cpp image_list_decoder.cpp pull_line_decoder.cpp
  log_frames.cpp log_stream.cpp)
if(WIN32)
  vorlune_sources(vorlune_docker process child_process_windows.cpp open_link_windows.cpp)
  vorlune_sources(vorlune_docker docker transport_windows.cpp)
  # ShellExecuteW opens links.
  target_link_libraries(vorlune_docker PRIVATE shell32)
else()
  vorlune_sources(vorlune_docker process child_process.cpp open_link.cpp)
  # Unix sockets and ssh.
  vorlune_sources(vorlune_docker docker transport_local.cpp)
endif()

add_library(vorlune_tasks STATIC)
vorlune_include_root(vorlune_tasks messages daemon images containers signin)
target_link_libraries(vorlune_tasks PUBLIC vorlune_docker vorlune_registry)
vorlune_sources(vorlune_tasks messages runtime.cpp output.cpp)
vorlune_sources(vorlune_tasks daemon bootstrap.cpp lists.cpp events.cpp keep_alive.cpp)
vorlune_sources(vorlune_tasks images download.cpp run.cpp run_options.cpp run_with_options.cpp remove.cpp store.cpp)
vorlune_sources(vorlune_tasks containers actions.cpp logs.cpp)
vorlune_sources(vorlune_tasks signin metadata.cpp state.cpp)
if(WIN32)
  vorlune_sources(vorlune_tasks signin https_get_windows.cpp)
else()
  vorlune_sources(vorlune_tasks signin https_get.cpp)
endif()

if(VORLUNE_INTERFACE)
  add_library(vorlune_interface STATIC)
  vorlune_include_root(vorlune_interface shell ui)
  target_compile_definitions(vorlune_interface PUBLIC
    VORLUNE_SIGNIN_BASE_URL="${SIGNIN_BASE_URL}"
    VORLUNE_SIGNIN_PROVIDER_NAME="${SIGNIN_PROVIDER_NAME}")
  target_link_libraries(vorlune_interface PUBLIC vorlune_tasks imgui_lib)
  vorlune_sources(vorlune_interface shell window.cpp)
  if(WIN32)
    vorlune_sources(vorlune_interface shell platform_windows.cpp)
  else()
    vorlune_sources(vorlune_interface shell platform.cpp)
    find_package(X11 REQUIRED)
    target_link_libraries(vorlune_interface PRIVATE X11::X11)
  endif()
  vorlune_sources(vorlune_interface ui
    app.cpp widgets.cpp units.cpp link_opener.cpp port_links.cpp navigation_panel.cpp store_page.cpp
    store_browser.cpp installed_page.cpp instances_page.cpp network_page.cpp status_line.cpp run_form.cpp
    log_lines.cpp log_windows.cpp)

  # DejaVu Sans compiled into the program, so that it needs no font file beside it.
  set(VORLUNE_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH
      "The TrueType font embedded in the program (Debian: fonts-dejavu-core)")
  set(font_source ${CMAKE_BINARY_DIR}/embedded_font.cpp)
  add_custom_command(OUTPUT ${font_source}
    COMMAND xxd -i -n embedded_font ${VORLUNE_FONT} ${font_source}
    DEPENDS ${VORLUNE_FONT}
    COMMENT "Embedding ${VORLUNE_FONT}"
    VERBATIM)
  add_library(vorlune_font OBJECT ${font_source})
  target_link_libraries(vorlune_interface PRIVATE vorlune_font)
endif()

vorlune_write_layer_table()
