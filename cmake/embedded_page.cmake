# The page's build output and the window icons, each packed as a ZIP and linked into the launcher
# (either window host) by valdren_embed_page(target).
# Test builds may start the launcher on a test page instead of the real one; a release never does.
if(DEFINED VALDREN_BUILD_TESTS)
  set(hooks_default ${VALDREN_BUILD_TESTS})
else()
  set(hooks_default OFF)
endif()
option(VALDREN_TEST_HOOKS "Let tests start the launcher on a built-in test page" ${hooks_default})

set(ui_dir ${PROJECT_SOURCE_DIR}/ui)
set(page_dir ${CMAKE_BINARY_DIR}/page/root)
set(page_zip ${CMAKE_BINARY_DIR}/page/page.zip)
set(test_page_dir ${PROJECT_SOURCE_DIR}/tests/gui/page)

if(EXISTS ${ui_dir}/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
    ${ui_dir}/src/* ${ui_dir}/public/* ${ui_dir}/build/*)
  foreach(f index.html package.json package-lock.json vite.config.js .env)
    if(EXISTS ${ui_dir}/${f})
      list(APPEND page_sources ${ui_dir}/${f})
    endif()
  endforeach()
  # The page is built into this build folder, not ui/dist, so builds of several configurations (and
  # the page engineers' own builds) never overwrite each other.
  set(build_page
    COMMAND ${CMAKE_COMMAND} -E chdir ${ui_dir} ${CMAKE_COMMAND} -E env
      VITE_API_BASE=${VALDREN_API_BASE}
      VITE_DOWNLOAD_BASE=${VALDREN_DOWNLOAD_BASE}
      VITE_DOCS_BASE=${VALDREN_DOCS_BASE}
      VITE_DISCORD_URL=${VALDREN_DISCORD_URL}
      VITE_WEBSITE_URL=${VALDREN_WEBSITE_URL}
      ${NPM_EXECUTABLE} run build -- --outDir ${page_dir} --emptyOutDir --logLevel warn)
else()
  set(page_sources ${PROJECT_SOURCE_DIR}/src/host/placeholder/index.html)
  set(build_page
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${page_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/src/host/placeholder ${page_dir})
endif()

set(add_test_page)
if(VALDREN_TEST_HOOKS)
  file(GLOB test_page_sources CONFIGURE_DEPENDS ${test_page_dir}/*)
  list(APPEND page_sources ${test_page_sources})
  set(add_test_page COMMAND ${CMAKE_COMMAND} -E copy_directory ${test_page_dir} ${page_dir}/__test__)
endif()

add_custom_command(
  OUTPUT ${page_zip}
  ${build_page}
  ${add_test_page}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${page_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${page_dir}
    ${CMAKE_COMMAND} -E tar cf ${page_zip} --format=zip --mtime=2000-01-01 -- .
  DEPENDS ${page_sources}
  COMMENT "Building and packing the page"
  VERBATIM)

set(icon_dir ${PROJECT_SOURCE_DIR}/resources/icons)
set(icons_zip ${CMAKE_BINARY_DIR}/page/icons.zip)
file(GLOB icon_files CONFIGURE_DEPENDS ${icon_dir}/*.png)
add_custom_command(
  OUTPUT ${icons_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${icons_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${icon_dir}
    ${CMAKE_COMMAND} -E tar cf ${icons_zip} --format=zip --mtime=2000-01-01 -- .
  DEPENDS ${icon_files}
  COMMENT "Packing the icons"
  VERBATIM)

add_custom_target(valdren_page_zips DEPENDS ${page_zip} ${icons_zip})

function(valdren_embed_page target)
  set(PAGE_ZIP ${page_zip})
  set(ICONS_ZIP ${icons_zip})
  set(generated ${CMAKE_BINARY_DIR}/page/embedded.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/host/embedded.cpp.in ${generated} @ONLY)
  set_source_files_properties(${generated} PROPERTIES OBJECT_DEPENDS "${page_zip};${icons_zip}")
  target_sources(${target} PRIVATE ${generated})
  add_dependencies(${target} valdren_page_zips)
endfunction()
