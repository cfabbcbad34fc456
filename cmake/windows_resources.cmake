# valdren_add_windows_resources(target DESCRIPTION): the version resource, icon 32512 and the application
# manifest (common controls 6, per-monitor DPI awareness, long paths) compiled into a Windows executable.
function(valdren_add_windows_resources target description)
  set(VALDREN_FILE_DESCRIPTION "${description}")
  set(VALDREN_INTERNAL_NAME "${target}")
  set(VALDREN_ICON_FILE "${PROJECT_SOURCE_DIR}/resources/windows/valdren.ico")
  set(VALDREN_MANIFEST_FILE "${PROJECT_SOURCE_DIR}/resources/windows/valdren.manifest")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/version.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${VALDREN_ICON_FILE};${VALDREN_MANIFEST_FILE}")
  target_sources(${target} PRIVATE ${rc})
endfunction()

# valdren_authenticode_sign(target): with VALDREN_SIGN, the executable is signed each time it is linked.
function(valdren_authenticode_sign target)
  if(VALDREN_SIGN)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${VALDREN_SIGN_COMMAND} --remove-on-failure $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
