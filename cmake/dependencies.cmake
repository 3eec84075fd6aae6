# System libraries come from Debian packages (scripts/debian-packages.txt);
# the prebuilt engine libraries and the SQLite sources from the npm cache that
# scripts/fetch-deps.sh fills.
set(VELTRANE_DEPS_DIR "$ENV{HOME}/.cache/veltrane-deps/current" CACHE PATH
    "Folder of the fetched prebuilt libraries and sources")
if(DEFINED ENV{VELTRANE_DEPS_CACHE})
  set(VELTRANE_DEPS_DIR "$ENV{VELTRANE_DEPS_CACHE}/current")
endif()
foreach(f libduckdb.so duckdb.h sqlite3.c sqlite3.h libchdb.so vector0.so vss0.so)
  if(NOT EXISTS ${VELTRANE_DEPS_DIR}/${f})
    message(FATAL_ERROR "${f} is missing from ${VELTRANE_DEPS_DIR}: run scripts/setup.sh")
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)

add_library(veltrane_boost INTERFACE)
target_link_libraries(veltrane_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(veltrane_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(SSH2 REQUIRED IMPORTED_TARGET libssh2)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)

# SQLite, compiled in with the options the app relies on. Hidden visibility so
# that WebKitGTK keeps using the system's own copy and options.
add_library(veltrane_sqlite3 STATIC ${VELTRANE_DEPS_DIR}/sqlite3.c)
target_include_directories(veltrane_sqlite3 SYSTEM PUBLIC ${VELTRANE_DEPS_DIR})
target_compile_definitions(veltrane_sqlite3
  PUBLIC SQLITE_API=__attribute__\(\(visibility\(\"hidden\"\)\)\)
  PRIVATE
    SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS
    SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE
    SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_STAT4 SQLITE_USE_URI=1
    SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_ENABLE_MATH_FUNCTIONS
    SQLITE_ENABLE_COLUMN_METADATA)
target_compile_options(veltrane_sqlite3 PRIVATE -w -O2)
# Third-party code, fuzzed upstream: instrumenting it made it the slowest file of
# the sanitizer build, and our calls into it are still checked on our side.
if(VELTRANE_SANITIZE)
  target_compile_options(veltrane_sqlite3 PRIVATE -fno-sanitize=all)
endif()
target_link_libraries(veltrane_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# DuckDB's C API: linked by tests and benchmarks as the Parquet oracle, and
# loaded by the Python worker through ctypes.
add_library(veltrane_duckdb SHARED IMPORTED GLOBAL)
set_target_properties(veltrane_duckdb PROPERTIES
  IMPORTED_LOCATION ${VELTRANE_DEPS_DIR}/libduckdb.so
  IMPORTED_NO_SONAME TRUE)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/deps-include/duckdb)
file(CREATE_LINK ${VELTRANE_DEPS_DIR}/duckdb.h ${CMAKE_BINARY_DIR}/deps-include/duckdb/duckdb.h SYMBOLIC)
target_include_directories(veltrane_duckdb SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/deps-include/duckdb)
