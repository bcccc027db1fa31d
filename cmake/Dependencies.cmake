# Every third-party library the native side links, found once for all targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(simdjson REQUIRED)  # fast validation of stored documents on load
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(GTest REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample libavdevice)
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
pkg_check_modules(FONTS REQUIRED IMPORTED_TARGET fontconfig freetype2)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# Loopback HTTP servers in tests and benchmarks (Debian ships cpp-httplib compiled).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

if(TESSALINE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(TESSALINE_BUILD_SHELL)
  pkg_check_modules(SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
endif()

# ONNX Runtime: the runtime library and C API header are fetched by
# scripts/fetch-deps.sh into third_party/ (no Debian 12 package exists).
set(TESSALINE_THIRD_PARTY ${CMAKE_SOURCE_DIR}/third_party CACHE PATH "Fetched dependencies")
set(ORT_ROOT ${TESSALINE_THIRD_PARTY}/onnxruntime)
if(EXISTS ${ORT_ROOT}/lib/libonnxruntime.so.1 AND EXISTS ${ORT_ROOT}/include/onnxruntime_c_api.h)
  add_library(onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION ${ORT_ROOT}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${ORT_ROOT}/include)
  set(TESSALINE_HAVE_ORT ON)
else()
  message(FATAL_ERROR "ONNX Runtime not found in ${ORT_ROOT}: run scripts/fetch-deps.sh")
endif()
