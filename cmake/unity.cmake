# Batched compilation for the scripts' builds (the application's and the
# test command's sanitizer build): each target's sources
# go through a few translation units of up to VELTRANE_UNITY_BATCH files, so
# the headers they share (nlohmann/json through core/error.hpp, asio, gtest)
# are parsed and their templates instantiated once per batch, not per file.
# The batch files include their sources by paths relative to themselves:
# the compiler's line markers then name the same paths in every clone and
# ccache (CCACHE_BASEDIR) still hits across clones, which the absolute paths
# of CMake's own UNITY_BUILD would defeat. File names and lines in
# diagnostics stay those of the sources.
option(VELTRANE_UNITY "Compile each target's sources in batches (the scripts' builds)" OFF)
set(VELTRANE_UNITY_BATCH 8 CACHE STRING "Sources per batch of a VELTRANE_UNITY build")
# Sources whose file-local names clash with a neighbour's are compiled
# alone; in the targets skipped most files name their own log target.
set(VELTRANE_UNITY_ALONE
  src/jupyter_client_manager/notebook_commands.cpp
  src/ssh_tunnel/host_key_check.cpp)
set(VELTRANE_UNITY_SKIP_TARGETS veltrane_database veltrane_etl veltrane_jupyter_client veltrane_mysql_connection)

function(veltrane_unity_target target)
  get_target_property(type ${target} TYPE)
  if(target IN_LIST VELTRANE_UNITY_SKIP_TARGETS OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batchable)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    # Generated sources and those with flags of their own stay alone too.
    file(RELATIVE_PATH in_tree ${CMAKE_SOURCE_DIR} ${path})
    set(own)
    if(in_tree IN_LIST VELTRANE_UNITY_ALONE)
      set(own TRUE)
    endif()
    foreach(property GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND batchable ${path})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  set(batch_dir ${binary_dir}/unity)
  set(index 0)
  set(content "")
  set(in_batch 0)
  set(batches)
  foreach(path IN LISTS batchable)
    file(RELATIVE_PATH relative ${batch_dir} ${path})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL VELTRANE_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${batch_dir}/${target}_${index}.cpp CONTENT "${content}")
      list(APPEND batches ${batch_dir}/${target}_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${batch_dir}/${target}_${index}.cpp CONTENT "${content}")
    list(APPEND batches ${batch_dir}/${target}_${index}.cpp)
  endif()
  set_source_files_properties(${batchable} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # An included source counts as a header to g++, whose anonymous-namespace
  # types inside coroutine frames it then warns about.
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Every target defined in `dir` and below it.
function(veltrane_unity_directory dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    veltrane_unity_target(${target})
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    veltrane_unity_directory(${subdirectory})
  endforeach()
endfunction()
