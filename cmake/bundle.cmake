# Fill the bundle folder: engine libraries beside the executables (links into
# the dependency cache, so the 566 MB engine is not copied on every build) and
# the Python worker's resources.
file(MAKE_DIRECTORY ${VELTRANE_BUNDLE_DIR})
foreach(lib libchdb.so vector0.so vss0.so libduckdb.so)
  file(CREATE_LINK ${VELTRANE_DEPS_DIR}/${lib} ${VELTRANE_BUNDLE_DIR}/${lib} SYMBOLIC)
endforeach()

if(EXISTS ${CMAKE_SOURCE_DIR}/resources)
  file(GLOB_RECURSE VELTRANE_RESOURCE_FILES CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_SOURCE_DIR}/resources ${CMAKE_SOURCE_DIR}/resources/*)
  list(FILTER VELTRANE_RESOURCE_FILES EXCLUDE REGEX "__pycache__|\\.pyc$")
  set(copied)
  foreach(f IN LISTS VELTRANE_RESOURCE_FILES)
    add_custom_command(OUTPUT ${VELTRANE_BUNDLE_DIR}/resources/${f}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/resources/${f} ${VELTRANE_BUNDLE_DIR}/resources/${f}
      DEPENDS ${CMAKE_SOURCE_DIR}/resources/${f})
    list(APPEND copied ${VELTRANE_BUNDLE_DIR}/resources/${f})
  endforeach()
  # The worker runs under the system's Python (its program's first line).
  # Its modules are compiled once here, so no start compiles them again where
  # the bundle is read-only or writing byte code is turned off; a copied
  # module newer than its compiled form is compiled again by Python itself.
  set(VELTRANE_WORKER_PYTHON /usr/bin/python3)
  if(EXISTS ${VELTRANE_WORKER_PYTHON})
    set(modules ${copied})
    list(FILTER modules INCLUDE REGEX "\\.py$")
    set(stamp ${CMAKE_BINARY_DIR}/veltrane-python-path.compiled)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${VELTRANE_WORKER_PYTHON} -m compileall -q ${VELTRANE_BUNDLE_DIR}/resources/veltrane-python-path
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${modules})
    list(APPEND copied ${stamp})
  endif()
  add_custom_target(veltrane_resources ALL DEPENDS ${copied})
endif()

# The application executable. Components append their libraries with
# veltrane_app_link(); main.cpp comes from the shell.
if(NOT VELTRANE_UNIT_ONLY)
  add_executable(veltrane ${CMAKE_SOURCE_DIR}/src/main.cpp)
  get_property(app_libs GLOBAL PROPERTY VELTRANE_APP_LIBS)
  target_link_libraries(veltrane PRIVATE ${app_libs})
  target_compile_definitions(veltrane PRIVATE VELTRANE_VERSION="${PROJECT_VERSION}")
  if(TARGET veltrane_resources)
    add_dependencies(veltrane veltrane_resources)
  endif()
  veltrane_split_debug(veltrane)
endif()
